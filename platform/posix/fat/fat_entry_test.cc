/*
 * Tests short names in both directions, the long names gathered from a run of entries, and the
 * checks and UTF-8 conversion of long names. The long-name tests build entries with long_entries
 * for a short alias, then pass them through run_over, which feeds a LongNameRun in disk order and
 * takes the result. The damaged cases each start from a fresh copy of one good run, so a refusal
 * comes from the single change made to it.
 */
#include "platform/posix/fat/fat_entry.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/fat/fat_names.h"  // LongNameRun
#include "platform/posix/fat/fat_test_tools.h"

namespace {

// Makes a zeroed 32-byte entry with only its name and attributes set. field11 must have at least
// 11 bytes, blanks included, since exactly that many are copied.
Entry short_entry(const char* field11, uint8_t attributes = 0x20) {
  Entry entry(32, 0);
  memcpy(entry.data(), field11, 11);
  entry[11] = attributes;
  return entry;
}

// The result of a run. entries counts the long entries alone, without the short one after them: a
// one-unit name gives 1.
struct Named {
  bool found;
  std::u16string name;
  uint32_t entries;
};

// What a run over entries, then the short entry, names.
Named run_over(const std::vector<Entry>& entries, const Entry& short_one) {
  LongNameRun run;
  for (const Entry& entry : entries)
    run.add(entry.data());
  run.add(short_one.data());
  // Set beforehand, so that the fields are defined even when take finds no name.
  Named named{false, u"", 0};
  named.found = run.take(&named.name, &named.entries);
  return named;
}

TEST(FatEntryTest, ShortNamesAsDosYieldsThem) {
  // The literals are split after \x05 and \xE5 because B and C are hex digits and would be read as
  // part of the escape.
  const struct {
    const char* field;
    const char* text;
  } kCases[] = {
      {"README  TXT", "README.TXT"},
      {"MAKEFILE   ", "MAKEFILE"},
      {"A       B  ", "A.B"},
      {"A B     C D", "A B.C D"},
      {"\x05"
       "BC     TXT",
       "\xE5"
       "BC.TXT"},
      {"12345678123", "12345678.123"},
  };
  for (const auto& name : kCases) {
    char text[kShortNameText];
    short_name_text(reinterpret_cast<const uint8_t*>(name.field), text);
    EXPECT_STREQ(text, name.text);
  }
}

TEST(FatEntryTest, ShortNameFields) {
  const struct {
    const char* text;
    const char* field;  // null: no 8.3 name
  } kCases[] = {
      {"README.TXT", "README  TXT"},
      {"readme.txt", "README  TXT"},
      {"MAKEFILE", "MAKEFILE   "},
      {"A.B", "A       B  "},
      {"\xE5"
       "BC.TXT",
       "\xE5"
       "BC     TXT"},
      {"123456789", nullptr},
      {"A.1234", nullptr},
      {"", nullptr},
      {".TXT", nullptr},
      {"A.", nullptr},
      {"A.B.C", nullptr},
      {"A*B", nullptr},
      {"A+B", nullptr},
      {" A", nullptr},
      {"TAB\t", nullptr},
      {"A B", "A B        "},
      {"A.B C", "A       B C"},
      {"A. B", nullptr},
      {"12345678.123", "12345678123"},
      {"12345678.1234", nullptr},
      {"123456789.1", nullptr},
      {"\x80\xFF.\xA0", "\x80\xFF      \xA0  "},
      {"A\x7F", nullptr},
      {"A[1]", nullptr},
      {"~!#$%&'(.)-@", "~!#$%&'()-@"},
  };
  for (const auto& name : kCases) {
    SCOPED_TRACE(name.text);
    uint8_t field[kShortNameBytes];
    bool valid = short_name_field(name.text, field);
    ASSERT_EQ(valid, name.field != nullptr);
    if (valid) {
      // The field has no terminator, so its length is given.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 11), name.field);
    }
  }
}

TEST(FatEntryTest, LongNamesWhoseRunHolds) {
  Entry alias = short_entry("ALONGF~1TXT");
  for (const std::u16string& name :
       {std::u16string(u"a"), std::u16string(u"exactly13char"),
        std::u16string(u"a long file name.txt"), std::u16string(255, u'x'),
        std::u16string(u"\u00dcber \u6f22\u5b57 \U0001F600.txt")}) {
    Named named = run_over(long_entries(name, alias.data()), alias);
    ASSERT_TRUE(named.found);
    EXPECT_EQ(named.name, name);
    // An entry holds 13 UTF-16 units, so the count rounds up: 13 units give 25 / 13 = 1, 20 give
    // 32 / 13 = 2, and 255 give 267 / 13 = 20. A character outside the basic plane counts as two
    // units.
    EXPECT_EQ(named.entries, (name.size() + 12) / 13);
  }
}

TEST(FatEntryTest, LongNamesThatLieNameNothing) {
  Entry alias = short_entry("ALONGF~1TXT");
  const std::u16string name = u"a long file name that takes three entries";
  const std::vector<Entry> whole = long_entries(name, alias.data());
  // The name has 41 units, and (41 + 12) / 13 = 4. The cases index up to entry 3, so a shorter run
  // must stop the test here. The run is stored last part first: entry 0 carries the mark 40h and
  // the end of the name, entry 3 its first 13 units.
  ASSERT_EQ(whole.size(), 4u);
  const struct {
    const char* lie;
    // A plain function pointer, so the lambdas can capture nothing; they work on the entries and
    // the short entry passed in.
    void (*change)(std::vector<Entry>*, Entry*);
  } kCases[] = {
      {"a checksum", [](std::vector<Entry>* e, Entry*) { (*e)[2][13] ^= 1; }},
      {"the short name", [](std::vector<Entry>*, Entry* s) { (*s)[0] = 'B'; }},
      {"a gap", [](std::vector<Entry>* e, Entry*) { e->erase(e->begin() + 1); }},
      {"no first mark", [](std::vector<Entry>* e, Entry*) { (*e)[0][0] &= 0x3F; }},
      {"the first missing", [](std::vector<Entry>* e, Entry*) { e->erase(e->begin()); }},
      {"two in the wrong order",
       [](std::vector<Entry>* e, Entry*) { std::swap((*e)[1], (*e)[2]); }},
      {"a deleted one inside", [](std::vector<Entry>* e, Entry*) { (*e)[1][0] = 0xE5; }},
      {"a file between", [](std::vector<Entry>* e,
                            Entry*) { e->insert(e->begin() + 3, short_entry("OTHER   TXT")); }},
      {"a number past 20", [](std::vector<Entry>* e, Entry*) { (*e)[0][0] = 0x40 | 21; }},
      {"a cluster", [](std::vector<Entry>* e, Entry*) { (*e)[3][26] = 5; }},
      {"an empty last part",
       [](std::vector<Entry>* e, Entry*) {
         // Where the 13 two-byte units of a long entry start: five, then six, then two, with other
         // fields between them. Zeroing both bytes of each leaves a last part with no characters,
         // while its number and checksum stay as they were.
         for (size_t at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
           (*e)[0][at] = (*e)[0][at + 1] = 0;
       }},
      {"a label after it", [](std::vector<Entry>*, Entry* s) { (*s)[11] = 0x08; }},
      {"other attribute bits", [](std::vector<Entry>* e, Entry*) { (*e)[1][11] = 0x4F; }},
      {"a control character", [](std::vector<Entry>* e, Entry*) { (*e)[3][1] = 0x07; }},
      {"a colon", [](std::vector<Entry>* e, Entry*) { (*e)[3][1] = ':'; }},
      {"half a surrogate pair",
       [](std::vector<Entry>* e, Entry*) {
         (*e)[3][1] = 0x00;
         (*e)[3][2] = 0xD8;
       }},
  };
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.lie);
    // Copies, since a change may erase or insert entries and the next case needs the whole run
    // again.
    std::vector<Entry> entries = whole;
    Entry short_one = alias;
    lie.change(&entries, &short_one);
    EXPECT_FALSE(run_over(entries, short_one).found);
  }
  // A broken run before a whole one does not spoil it.
  std::vector<Entry> entries = {whole[2], whole[3]};
  // The two entries in front are the tail of a run without its marked start. The marked entry that
  // follows must begin a new run, and the name must come out as if they were not there.
  entries.insert(entries.end(), whole.begin(), whole.end());
  Named named = run_over(entries, alias);
  ASSERT_TRUE(named.found);
  EXPECT_EQ(named.name, name);
  // A run is for the short entry right after it only.
  LongNameRun run;
  for (const Entry& entry : whole)
    run.add(entry.data());
  // This entry completes the run, but take is not called until another short entry has been added,
  // and by then the name must be gone.
  run.add(alias.data());
  run.add(short_entry("NEXT    TXT").data());
  std::u16string none;
  uint32_t count;
  EXPECT_FALSE(run.take(&none, &count));
}

TEST(FatEntryTest, OnlyNamesThatAWriterStoresAreLongNames) {
  EXPECT_TRUE(is_storable_long_name(u"a.b"));
  EXPECT_TRUE(is_storable_long_name(u"\U0001F600"));
  EXPECT_TRUE(is_storable_long_name(std::u16string(255, u'x')));
  // The limit is 255 units, so 256 fails where 255 passed above. A lone low surrogate fails, as
  // does a high one followed by "x", though the full pair was accepted.
  for (const std::u16string& name :
       {std::u16string(), std::u16string(u".."), std::u16string(256, u'x'),
        std::u16string(u"a*b"), std::u16string(u"a\\b"), std::u16string(1, char16_t(0xDC00)),
        std::u16string(1, char16_t(0xD800)) + u"x"})
    EXPECT_FALSE(is_storable_long_name(name)) << utf8_from_utf16(name);
}

TEST(FatEntryTest, Utf8FromUtf16) {
  // Half a surrogate pair becomes U+FFFD, the bytes EF BF BD, and the unit after it is kept: D83Dh
  // then "x" gives the replacement and "x". A full pair such as D83Dh DE00h becomes one four-byte
  // sequence.
  const struct {
    std::u16string units;
    std::string utf8;
  } kCases[] = {
      {u"plain.txt", "plain.txt"},
      {u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
      {u"\u6f22", "\xE6\xBC\xA2"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"},  // a lone high surrogate
      {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},          // a lone low one
  };
  for (const auto& text : kCases)
    EXPECT_EQ(utf8_from_utf16(text.units), text.utf8);
}

}  // namespace
