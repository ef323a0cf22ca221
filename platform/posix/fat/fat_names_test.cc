#include "platform/posix/fat/fat_names.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/host/dos_name.h"
#include "platform/posix/host/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

// One 32-byte directory entry.
typedef std::string Entry;

const size_t kCaseOffset = 12;

std::string hex(const std::vector<Entry>& entries) {
  std::string text;
  char byte[4];
  for (const Entry& entry : entries) {
    for (unsigned char c : entry) {
      snprintf(byte, sizeof byte, "%02x ", c);
      text += byte;
    }
    text += "\n";
  }
  return text;
}


bool have_tools() {
  std::string ignored;
  return test_child::run_program({"mcopy", "-V"}, &ignored) && test_child::run_program({"mkfs.fat", "--help"}, &ignored);
}

unsigned word_at(const std::string& bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// Where the root directory begins, from the boot sector: past the reserved
// sectors and the FATs.
size_t root_offset(const std::string& image) {
  unsigned sector = word_at(image, 11);
  unsigned reserved = word_at(image, 14);
  unsigned fats = static_cast<unsigned char>(image[16]);
  unsigned fat_sectors = word_at(image, 22);
  return (reserved + fats * fat_sectors) * sector;
}

// The root's entries up to its first free one.
std::vector<Entry> root_entries(const std::string& image) {
  std::vector<Entry> entries;
  for (size_t at = root_offset(image); at + kFatEntryBytes <= image.size(); at += kFatEntryBytes) {
    if (image[at] == '\0')
      break;
    entries.push_back(image.substr(at, kFatEntryBytes));
  }
  return entries;
}

std::string fresh_image(const TempDir& dir) {
  std::string image = dir / "floppy.img";
  std::string ignored;
  EXPECT_TRUE(test_child::run_program({"mkfs.fat", "-C", image, "1440"}, &ignored));
  return image;
}

// The entries that mcopy writes for one file named host_name on a fresh
// image: its long-name entries, then its short entry.
std::vector<Entry> mcopy_entries(const std::string& host_name) {
  TempDir dir;
  write_file(dir / host_name, "data");
  std::string image = fresh_image(dir);
  std::string ignored;
  EXPECT_TRUE(test_child::run_program({"mcopy", "-m", "-i", image, dir / host_name, "::"}, &ignored)) << host_name;
  return root_entries(read_file(image));
}

std::string text_of(const unsigned char* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

// The names in what make_fat_name gives: the long-name entries whole, and
// of the short entry its name and case bits, the rest being the engine's.
std::vector<Entry> name_entries(const FatName& name) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < name.long_count; ++i)
    entries.push_back(text_of(name.long_entries[i], kFatEntryBytes));
  Entry short_entry(kFatEntryBytes, '\0');
  short_entry.replace(0, kShortNameBytes, text_of(name.short_name, kShortNameBytes));
  short_entry[kCaseOffset] = static_cast<char>(name.case_bits);
  entries.push_back(short_entry);
  return entries;
}

// The same fields of entries read from an image.
std::vector<Entry> names_only(std::vector<Entry> entries) {
  if (entries.empty())
    return entries;
  Entry& short_entry = entries.back();
  Entry kept(kFatEntryBytes, '\0');
  kept.replace(0, kShortNameBytes, short_entry.substr(0, kShortNameBytes));
  kept[kCaseOffset] = short_entry[kCaseOffset];
  short_entry = kept;
  return entries;
}

// "NAME.EXT" from the 11 bytes of a short entry.
std::string alias_of(const Entry& short_entry) {
  auto trimmed = [](std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
  std::string base = trimmed(short_entry.substr(0, 8));
  std::string ext = trimmed(short_entry.substr(8, 3));
  return ext.empty() ? base : base + "." + ext;
}

// The alias that the host layer gives a name alone in its directory.
std::string own_alias(const std::string& host_name) {
  return is_short_name(host_name) ? dos_upper(host_name) : alias_name(alias_parts(host_name), 1);
}

std::string read_back(const std::vector<Entry>& entries) {
  std::string bytes;
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    bytes += entries[i];
  std::string name;
  const unsigned char* short_name = reinterpret_cast<const unsigned char*>(entries.back().data());
  if (!read_long_name(reinterpret_cast<const unsigned char*>(bytes.data()), entries.size() - 1,
                      short_name, &name))
    return "(none)";
  return name;
}

std::vector<Entry> entries_of(const std::string& host_name, const std::string& alias) {
  FatName name;
  EXPECT_TRUE(make_fat_name(host_name, alias, &name)) << alias;
  return name_entries(name);
}

// Where mcopy's short name is in code page 850, which no alias is: the
// long-name entries but for their checksum, which follows the short name.
void mask_short_name(std::vector<Entry>* entries) {
  for (size_t i = 0; i + 1 < entries->size(); ++i)
    (*entries)[i][13] = '\0';
  entries->back() = Entry(kFatEntryBytes, '\0');
}

// The host names of every kind, as mcopy stores them. Left out here, as
// mcopy cannot hold them (see the next tests): names beyond the BMP, bytes
// that are not UTF-8, and names that it refuses.
TEST(FatNamesTest, EntriesAsMcopyWritesThem) {
  if (!have_tools())
    GTEST_SKIP() << "mtools or dosfstools is not installed";
  std::vector<std::string> names = {
      // One case in each half: the short entry alone, with its case bits.
      "readme.txt", "README.TXT", "readme.TXT", "README.txt", "abc", "123.txt", "a!#$%&.()",
      "{x}.txt", "-x",
      // Mixed case.
      "ReadMe.txt", "Readme.TXT", "Abc", "makefile.Am",
      // Long: 13 units fill an entry without a terminator.
      "abcdefghijklm", "abcdefghijklmn", "abcdefghijklmnopqrstuvwxyz",
      "abcdefghijklmnopqrstuvwxyz0", "long file name 1.txt", "lower.longext", "archive.tar.gz",
      "ABCDEFGHI", std::string(255, 'a'),
      // Blanks and what only a long name holds.
      "a b", " lead", "a b.txt", "UPPER CASE.TXT", "a+b=c.dat", "[brackets].txt",
      "semi;colon.txt", "name,with,commas", "x.a,b", "a\177b",
      // Dots.
      ".profile", "..hidden.rc", "a..b", "a.b.c", "Ab.", "x.txt.", "trail. .", "a b.",
      // Blanks at the end are not kept.
      "a b ", "abcdefghi ", "a b. ", "Ab ",
      // Beyond ASCII; the last is 255 bytes, the host's longest name.
      "\u03c9.txt", "\u65e5\u672c\u8a9e.txt", "Gr\u00fc\u00dfe aus K\u00f6ln.txt",
      "ab\u00e9cdefghijkl.txt", "na\u00efve r\u00e9sum\u00e9.doc",
      std::string(253, 'b') + "\u00e9"};

  for (const std::string& host_name : names) {
    std::vector<Entry> written = mcopy_entries(host_name);
    ASSERT_FALSE(written.empty()) << host_name;
    std::vector<Entry> expected = names_only(written);
    std::string alias = alias_of(expected.back());
    std::vector<Entry> ours;
    if (is_short_name(alias)) {
      ours = entries_of(host_name, alias);
    } else {
      const unsigned char* short_name =
          reinterpret_cast<const unsigned char*>(written.back().data());
      for (size_t i = 0; i + 1 < written.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(written[i][13]), short_name_checksum(short_name))
            << host_name;
      }
      ours = entries_of(host_name, own_alias(host_name));
      mask_short_name(&ours);
      mask_short_name(&expected);
    }
    EXPECT_EQ(hex(ours), hex(expected)) << host_name << " as " << alias;
    EXPECT_EQ(fat_entry_count(host_name), static_cast<long>(written.size())) << host_name;
    if (written.size() > 1) {
      EXPECT_EQ(read_back(written), host_name.substr(0, host_name.find_last_not_of(' ') + 1));
    }
  }
}

// Where no entry that mcopy would write holds the host name under the
// alias: the long name keeps it, or the alias stands alone.
TEST(FatNamesTest, NamesUnderAliasesMcopyWouldNotGive) {
  const struct {
    const char* host_name;
    const char* alias;
    const char* long_name;  // nullptr: the short entry alone
    unsigned char case_bits;
  } kCases[] = {
      // A case twin's alias.
      {"readme.txt", "README~1.TXT", "readme.txt", 0},
      {"ABC", "ABC~1", "ABC", 0},
      // mcopy holds these in a short name, dropping the dot or the blank.
      {"a.", "A~1", "a.", 0},
      {"a ", "A~1", "a", 0},
      {"x.txt ", "X~1.TXT", "x.txt", 0},
      {"caf\u00e9.txt", "CAF~1.TXT", "caf\u00e9.txt", 0},  // a code page 850 short name
      // Beyond the BMP, in surrogate pairs (mcopy keeps the low 16 bits).
      {"x\U0001F600y.txt", "XY~1.TXT", "x\U0001F600y.txt", 0},
      {"\U0010FFFF", "~1", "\U0010FFFF", 0},
      // The alias shows the name, blanks at its end aside.
      {"abcdef~1 ", "ABCDEF~1", nullptr, kLowerCaseBase},
      // What no long name holds, where mcopy refuses or mangles the name.
      {"a*b", "AB~1", nullptr, 0},
      {"a:b", "AB~1", nullptr, 0},
      {"a\"b<c>d?e\\f|g", "ABCDEF~1", nullptr, 0},
      {"tab\there", "TABHER~1", nullptr, 0},
      {"a\377b.txt", "AB~1.TXT", nullptr, 0},      // not UTF-8
      {"\xc3(.txt", "~1.TXT", nullptr, 0},
      {"\xc0\xaf.txt", "~1.TXT", nullptr, 0},      // "/" in an overlong form
      {"\xe0\x81\x81.txt", "~1.TXT", nullptr, 0},  // "A" in an overlong form
      {"\xed\xa0\x80.txt", "~1.TXT", nullptr, 0},  // a surrogate in UTF-8
      {"\xf4\x90\x80\x80", "~1", nullptr, 0},      // past 10FFFFh
      {"\xe2\x82", "~1", nullptr, 0},              // cut short
      {"   ", "~1", nullptr, 0},
      {".", "~1", nullptr, 0},
      {"...", "~1", nullptr, 0},
      {". ", "~1", nullptr, 0},
      {"", "~1", nullptr, 0},
  };
  for (const auto& c : kCases) {
    FatName name;
    ASSERT_TRUE(make_fat_name(c.host_name, c.alias, &name)) << c.host_name;
    EXPECT_EQ(name.case_bits, c.case_bits) << c.host_name;
    std::vector<Entry> entries = name_entries(name);
    EXPECT_EQ(read_back(entries), c.long_name ? c.long_name : "(none)") << c.host_name;
    EXPECT_EQ(name.long_count == 0, c.long_name == nullptr) << c.host_name;
  }
  std::string too_long(256, 'a');
  FatName name;
  ASSERT_TRUE(make_fat_name(too_long, "AAAAAA~1", &name));
  EXPECT_EQ(name.long_count, 0u);
  EXPECT_EQ(fat_entry_count(too_long), 1);
  ASSERT_TRUE(make_fat_name(std::string(254, 'a') + "\U0001F600", "AAAAAA~1", &name));
  EXPECT_EQ(name.long_count, 0u) << "256 units";
  EXPECT_EQ(fat_entry_count(std::string(253, 'a') + "\U0001F600"), 21) << "255 units";
}

TEST(FatNamesTest, SurrogatePairs) {
  std::vector<Entry> entries = entries_of("x\U0001F600y.txt", "XY~1.TXT");
  ASSERT_EQ(entries.size(), 2u);
  const unsigned char kUnits[] = {'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 'y', 0, '.', 0};
  EXPECT_EQ(entries[0].substr(1, 10), text_of(kUnits, sizeof kUnits));
  EXPECT_EQ(entries[0].substr(14, 8), std::string("t\0x\0t\0\0\0", 8));
}

TEST(FatNamesTest, RefusesAliasesThatAreNoShortNames) {
  const char* kAliases[] = {"",       "readme.txt", "ReadMe~1", "ABCDEFGHI",   "A.B.C",
                            "A.TEXT", "A B",        ".PROFILE", "CAF\u00c9", "A+B"};
  for (const char* alias : kAliases) {
    FatName name;
    EXPECT_FALSE(make_fat_name("long name.txt", alias, &name)) << alias;
  }
}

// Our entries on an image, as mtools lists them and fsck.fat checks them.
TEST(FatNamesTest, ToolsReadTheEntries) {
  if (!have_tools())
    GTEST_SKIP() << "mtools or dosfstools is not installed";
  const struct {
    const char* host_name;
    const char* alias;
    const char* listed;
  } kCases[] = {
      {"readme.txt", "README.TXT", "readme.txt"},
      {"Read Me.txt", "README~1.TXT", "Read Me.txt"},
      {"readme.TXT", "README~2.TXT", "readme.TXT"},
      {"caf\u00e9.txt", "CAF~1.TXT", "caf\u00e9.txt"},
      {"x.txt ", "X~1.TXT", "x.txt"},
      {"a*b", "AB~1", "AB~1"},
      {"\u65e5\u672c\u8a9e \u306e\u30d5\u30a1\u30a4\u30eb.txt", "~1.TXT",
       "\u65e5\u672c\u8a9e \u306e\u30d5\u30a1\u30a4\u30eb.txt"},
  };
  TempDir dir;
  std::string image_path = fresh_image(dir);
  std::string image = read_file(image_path);
  size_t at = root_offset(image);
  std::string expected;
  for (const auto& c : kCases) {
    FatName name;
    ASSERT_TRUE(make_fat_name(c.host_name, c.alias, &name)) << c.host_name;
    std::vector<Entry> entries = name_entries(name);
    Entry& short_entry = entries.back();
    short_entry[11] = 0x20;  // archive
    short_entry[24] = 0x21;  // 1 January 2020
    short_entry[25] = 0x50;
    for (const Entry& entry : entries) {
      image.replace(at, kFatEntryBytes, entry);
      at += kFatEntryBytes;
    }
    expected += std::string("::/") + c.listed + "\n";
  }
  write_file(image_path, image);

  std::string listing;
  ASSERT_TRUE(test_child::run_program({"mdir", "-b", "-i", image_path, "::"}, &listing));
  EXPECT_EQ(listing, expected);
  std::string report;
  ASSERT_TRUE(test_child::run_program({"fsck.fat", "-n", image_path}, &report)) << report;
  EXPECT_EQ(report.find("long"), std::string::npos) << report;
}

// Entries from a hostile image: a name only when all of them hold.
class HostileEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_fat_name("abcdefghijklmnopq.txt", "ABCDEF~1.TXT", &name_));
    ASSERT_EQ(name_.long_count, 2u);
  }

  std::string read(const unsigned char* entries, size_t count) {
    std::string long_name;
    if (!read_long_name(entries, count, name_.short_name, &long_name))
      return "(none)";
    return long_name;
  }
  std::string read() { return read(name_.long_entries[0], name_.long_count); }

  // Sets unit slot (0 to 12) of entry to unit.
  void set_unit(size_t entry, size_t slot, unsigned unit) {
    static const size_t kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    name_.long_entries[entry][kOffsets[slot]] = static_cast<unsigned char>(unit);
    name_.long_entries[entry][kOffsets[slot] + 1] = static_cast<unsigned char>(unit >> 8);
  }

  FatName name_;
};

TEST_F(HostileEntriesTest, Sound) { EXPECT_EQ(read(), "abcdefghijklmnopq.txt"); }

TEST_F(HostileEntriesTest, BrokenSequences) {
  struct Case {
    const char* what;
    void (*spoil)(FatName*);
  };
  const Case kCases[] = {
      {"checksum of one", [](FatName* n) { n->long_entries[1][13] ^= 1; }},
      {"no last mark", [](FatName* n) { n->long_entries[0][0] = 2; }},
      {"two last marks", [](FatName* n) { n->long_entries[1][0] = 0x41; }},
      {"deleted", [](FatName* n) { n->long_entries[0][0] = 0xE5; }},
      {"wrong number", [](FatName* n) { n->long_entries[1][0] = 3; }},
      {"not a long entry", [](FatName* n) { n->long_entries[1][11] = 0x20; }},
      {"swapped",
       [](FatName* n) {
         unsigned char first[kFatEntryBytes];
         memcpy(first, n->long_entries[0], kFatEntryBytes);
         memcpy(n->long_entries[0], n->long_entries[1], kFatEntryBytes);
         memcpy(n->long_entries[1], first, kFatEntryBytes);
       }},
  };
  for (const Case& c : kCases) {
    FatName saved = name_;
    c.spoil(&name_);
    EXPECT_EQ(read(), "(none)") << c.what;
    name_ = saved;
  }
  EXPECT_EQ(read(name_.long_entries[0], 1), "(none)") << "one part of two";
  EXPECT_EQ(read(name_.long_entries[1], 1), "(none)") << "the first part alone";
  EXPECT_EQ(read(name_.long_entries[0], 0), "(none)") << "none at all";
  unsigned char other[kShortNameBytes];
  memcpy(other, "ABCDEF~2TXT", kShortNameBytes);
  std::string ignored;
  EXPECT_FALSE(read_long_name(name_.long_entries[0], 2, other, &ignored)) << "another short name";
}

TEST_F(HostileEntriesTest, BadUnits) {
  const struct {
    const char* what;
    size_t entry;
    size_t slot;
    unsigned unit;
  } kCases[] = {
      {"a terminator in the first part", 1, 5, 0x0000},
      {"a lone high surrogate", 1, 0, 0xD800},
      {"a lone low surrogate", 1, 0, 0xDC00},
      {"a high surrogate at the end", 0, 7, 0xDBFF},
      {"a slash", 1, 3, '/'},
      {"a backslash", 0, 0, '\\'},
      {"a control character", 1, 12, 0x0001},
      {"a question mark", 0, 1, '?'},
  };
  for (const auto& c : kCases) {
    FatName saved = name_;
    set_unit(c.entry, c.slot, c.unit);
    EXPECT_EQ(read(), "(none)") << c.what;
    name_ = saved;
  }
  // Past the terminator, readers look no further.
  set_unit(0, 12, 'z');
  EXPECT_EQ(read(), "abcdefghijklmnopq.txt");
  // A pair split between two entries.
  set_unit(1, 12, 0xD83D);
  set_unit(0, 0, 0xDE00);
  EXPECT_EQ(read(), "abcdefghijkl\U0001F600opq.txt");
}

// Entries written by the layout alone, so that they can spell what no copy
// could have: count parts of units, padded as a copy pads them.
std::string long_entries(const std::u16string& units, size_t count, unsigned char checksum) {
  static const size_t kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::string entries;
  for (size_t i = 0; i < count; ++i) {
    size_t part = count - i;  // numbered from 1
    Entry entry(kFatEntryBytes, '\0');
    entry[0] = static_cast<char>(part | (i == 0 ? 0x40 : 0));
    entry[11] = 0x0F;
    entry[13] = static_cast<char>(checksum);
    for (size_t slot = 0; slot < 13; ++slot) {
      size_t at = (part - 1) * 13 + slot;
      char16_t unit = at < units.size() ? units[at] : at == units.size() ? 0 : 0xFFFF;
      entry[kOffsets[slot]] = static_cast<char>(unit & 0xFF);
      entry[kOffsets[slot] + 1] = static_cast<char>(unit >> 8);
    }
    entries += entry;
  }
  return entries;
}

TEST(FatNamesTest, ReadsNoNameThatNoCopyHas) {
  const unsigned char* short_name = reinterpret_cast<const unsigned char*>("ABCDEF~1   ");
  unsigned char checksum = short_name_checksum(short_name);
  const struct {
    const char* what;
    std::u16string units;
    size_t count;
    std::string long_name;
  } kCases[] = {
      {"the longest", std::u16string(255, u'a'), 20, std::string(255, 'a')},
      {"empty", u"", 1, "(none)"},
      {"a dot", u".", 1, "(none)"},
      {"two dots", u"..", 1, "(none)"},
      {"an empty last part", u"abcdefghijklm", 2, "(none)"},
      {"256 units", std::u16string(256, u'a'), 20, "(none)"},
      {"260 units, no terminator", std::u16string(260, u'a'), 20, "(none)"},
      {"21 parts", std::u16string(270, u'a'), 21, "(none)"},
  };
  for (const auto& c : kCases) {
    std::string entries = long_entries(c.units, c.count, checksum);
    std::string name;
    bool found = read_long_name(reinterpret_cast<const unsigned char*>(entries.data()), c.count,
                                short_name, &name);
    EXPECT_EQ(found ? name : "(none)", c.long_name) << c.what;
  }
}

}  // namespace
