/*
 * Checks FAT12 and FAT16 layouts against two outside judges: mkfs.fat makes the images, and
 * fsck.fat's printed figures, parsed into a map, say what the layout should hold. Other tests
 * overwrite a few bytes of a good image, or write a partition table around a volume, and expect a
 * refusal whose reason names the trouble. Nearly everything goes through layout_of, which opens
 * the image and hands it to read_fat_layout. Images live in a temporary directory for each test,
 * and the one test that needs no tools is NoFloppyOfOtherShapes.
 */
#include "platform/posix/fat/fat_layout.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "platform/posix/fat/fat_test_tools.h"
#include "platform/posix/fat/floppy_formats.h"
#include "tests/support/temp_dir.h"

namespace {

// The layout of an image file: true, or false with *reason.
bool layout_of(const std::string& image, FatLayout* layout, const char** reason) {
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0)
    throw std::runtime_error("cannot open " + image);
  bool read = read_fat_layout(fd, stat_of(image).st_size, layout, reason);
  close(fd);
  return read;
}

// For images that must be readable: a refusal becomes an exception carrying the reason, which
// fails the test, so callers need not check a result.
FatLayout layout_of(const std::string& image) {
  FatLayout layout;
  const char* reason = nullptr;
  if (!layout_of(image, &layout, &reason))
    throw std::runtime_error(image + " " + reason);
  return layout;
}

// Overwrites bytes in place; the file is opened without O_TRUNC, so the rest stays as it was. A
// failed ASSERT leaves this function only, and the calling test goes on.
void patch(const std::string& file, long offset, const std::string& bytes) {
  int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The number that stands right before (or, with a text ending in a blank,
// right after) a phrase in fsck.fat's words, or -1.
int64_t figure(const std::string& words, const std::string& phrase) {
  size_t at = words.find(phrase);
  if (at == std::string::npos)
    return -1;
  size_t begin;
  // The blank at the phrase's end decides the side. In "2048 bytes per cluster" the phrase starts
  // at the blank after the 8, and begin walks back over four digits; after "Data area starts at
  // byte " it is already at the first digit.
  if (phrase.back() == ' ') {
    begin = at + phrase.size();
  } else {
    begin = at;
    while (begin > 0 && words[begin - 1] == ' ')
      --begin;
    while (begin > 0 && isdigit(static_cast<unsigned char>(words[begin - 1])))
      --begin;
  }
  size_t end = begin;
  while (end < words.size() && isdigit(static_cast<unsigned char>(words[end])))
    ++end;
  // Without a digit there is nothing to convert, and std::stoll would throw on the empty text.
  return end > begin ? std::stoll(words.substr(begin, end - begin)) : -1;
}

// What fsck.fat -v says of an image's layout: "cluster" -> 2048 ...
std::map<std::string, int64_t> fsck_figures(const std::string& image) {
  // With -n fsck.fat changes nothing on the image, so the same file can still be compared
  // afterwards.
  std::string words = run_tool("fsck.fat -n -v " + shell_quoted(image)).output;
  const std::pair<const char*, const char*> kFigures[] = {
      {"sector", " bytes per logical sector"},
      {"cluster", " bytes per cluster"},
      {"fat", "First FAT starts at byte "},
      {"fats", " FATs,"},
      {"width", " bit entries"},
      {"fat bytes", " bytes per FAT"},
      {"root", "Root directory starts at byte "},
      {"entries", " root directory entries"},
      {"data", "Data area starts at byte "},
      {"clusters", " data clusters"},
      {"sectors", " sectors total"},
  };
  std::map<std::string, int64_t> figures;
  // A phrase that is not found leaves its key out, so the size of the map tells whether all the
  // figures were there.
  for (const auto& [name, phrase] : kFigures)
    if (figure(words, phrase) >= 0)
      figures[name] = figure(words, phrase);
  return figures;
}

void expect_layout_as_fsck_reads_it(const FatLayout& layout, const std::string& image) {
  std::map<std::string, int64_t> figures = fsck_figures(image);
  // This has to come before the lookups: operator[] would quietly add a missing figure as 0 and
  // compare against that.
  ASSERT_EQ(figures.size(), 11u) << "fsck.fat -v did not say it all of " << image;
  EXPECT_EQ(layout.sector_bytes, figures["sector"]);
  EXPECT_EQ(layout.cluster_bytes, figures["cluster"]);
  // Offsets in a layout count from the start of the image, those of fsck.fat from the start of the
  // volume, so layout.offset is taken off here and for the root and the data area.
  EXPECT_EQ(layout.fat_offset(0) - layout.offset, figures["fat"]);
  EXPECT_EQ(layout.fat_count, figures["fats"]);
  EXPECT_EQ(layout.fat16 ? 16u : 12u, figures["width"]);
  EXPECT_EQ(layout.fat_bytes(), figures["fat bytes"]);
  EXPECT_EQ(layout.root_offset() - layout.offset, figures["root"]);
  EXPECT_EQ(layout.root_entries, figures["entries"]);
  EXPECT_EQ(layout.data_offset() - layout.offset, figures["data"]);
  EXPECT_EQ(layout.clusters, figures["clusters"]);
  EXPECT_EQ(layout.total_sectors, figures["sectors"]);
}

TEST(FatLayoutTest, ReadsWhatMkfsMakes) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  // Floppy sizes and a plain 32 MiB disk leave the choices to mkfs.fat; the rest force a FAT
  // width, larger sectors, a single FAT with a small root, or one sector per cluster. The last has
  // 20480 KiB / 512 = 40960 sectors, hence nearly as many clusters, far more than FAT12 can
  // number.
  const struct {
    long kib;
    const char* options;
  } kImages[] = {
      {360, ""},
      {720, ""},
      {1200, ""},
      {1440, ""},
      {2880, ""},
      {32768, ""},
      {4096, "-F 12"},
      {16384, "-S 2048"},
      {65536, "-S 4096"},
      {8192, "-f 1 -r 64"},
      {20480, "-F 16 -s 1"},
  };
  for (const auto& image : kImages) {
    SCOPED_TRACE(std::to_string(image.kib) + " " + image.options);
    std::string path = make_image(dir, "disk.img", image.kib, image.options);
    expect_layout_as_fsck_reads_it(layout_of(path), path);
    // The next round makes its image under the same name, so this one has to go first.
    unlink(path.c_str());
  }
}

TEST(FatLayoutTest, FreshFloppyIsWhatMkfsMakes) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  for (const FloppyFormat& format : kFloppyFormats) {
    SCOPED_TRACE(format.name);
    const FatFloppy& floppy = format.fat;
    FatLayout layout;
    // The layout is worked out from the format alone here, before there is any image; the one read
    // back from the written file is checked at the end of the round.
    ASSERT_TRUE(floppy_layout(floppy, &layout));
    EXPECT_EQ(layout.clusters, static_cast<uint32_t>(format.clusters));

    std::string theirs = make_image(dir, std::string("mkfs") + format.name + ".img", floppy.kib);
    std::string ours = dir / (std::string("ours") + format.name + ".img");
    int fd = open(ours.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fresh_floppy(fd, floppy, 0x12345678));
    close(fd);

    std::string mine = read_file(ours), reference = read_file(theirs);
    ASSERT_EQ(mine.size(), reference.size());
    // The jump, then the BPB field by field up to the serial number, then
    // the label and the type; the serial is ours.
    EXPECT_EQ(mine.substr(0, 3), reference.substr(0, 3));
    // Offsets and sizes in bytes within the boot sector. Bytes 3 to 10 and 62 to 509 are in no
    // comparison, so the two images may differ there.
    const struct {
      const char* field;
      size_t at, size;
    } kFields[] = {
        {"bytes per sector", 11, 2},
        {"sectors per cluster", 13, 1},
        {"reserved sectors", 14, 2},
        {"FATs", 16, 1},
        {"root entries", 17, 2},
        {"total sectors", 19, 2},
        {"media", 21, 1},
        {"sectors per FAT", 22, 2},
        {"sectors per track", 24, 2},
        {"heads", 26, 2},
        {"hidden sectors", 28, 4},
        {"large total", 32, 4},
        {"drive number", 36, 1},
        {"reserved", 37, 1},
        {"boot signature", 38, 1},
        {"volume label", 43, 11},
        {"file system type", 54, 8},
        {"signature", 510, 2},
    };
    for (const auto& field : kFields)
      EXPECT_EQ(mine.substr(field.at, field.size), reference.substr(field.at, field.size))
          << field.field;
    // The serial number 0x12345678 is stored low byte first, in the four bytes between the boot
    // signature and the volume label.
    EXPECT_EQ(mine.substr(39, 4), std::string("\x78\x56\x34\x12"));
    // FATs, root directory and data area as mkfs.fat leaves them.
    EXPECT_TRUE(mine.compare(kBootSectorBytes, std::string::npos, reference, kBootSectorBytes,
                             std::string::npos) == 0);
    ToolRun fsck = fsck_image(ours);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    expect_layout_as_fsck_reads_it(layout_of(ours), ours);
  }
}

TEST(FatLayoutTest, NoFloppyOfOtherShapes) {
  FatLayout layout;
  EXPECT_FALSE(floppy_layout({1000, 512, 224}, &layout));
  EXPECT_FALSE(floppy_layout({1440, 768, 224}, &layout));
  EXPECT_FALSE(floppy_layout({1440, 512, 0}, &layout));
  // 16384 entries of 32 bytes take 512 KiB, more than the 360 KiB of the whole disk.
  EXPECT_FALSE(floppy_layout({360, 1024, 16384}, &layout));  // a root past the disk
  // This root would take 2048 of the 2880 KiB, but 65536 is one more than the boot sector's
  // two-byte entry count can hold.
  EXPECT_FALSE(floppy_layout({2880, 1024, 65536}, &layout));
}

TEST(FatLayoutTest, RefusesBootSectorsThatLie) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  std::string fresh = read_file(make_image(dir, "fresh.img", 1440));
  // Each case writes bytes at offset at, words low byte first. 41 0B is 2881 sectors, one more
  // than the file has; 00 10 40 sets 4096-byte sectors and 64 of them per cluster, 256 KiB; 00 FF
  // is 65280 root entries, or 4080 sectors on a disk of 2880. Strings that begin with a zero byte
  // are given their length, as they would otherwise come out empty.
  const struct {
    const char* name;
    long at;
    std::string bytes;
    const char* reason;
  } kCases[] = {
      {"no jump", 0, std::string("\0\0\0", 3), "is not a FAT image"},
      {"sector size 0", 11, std::string("\0\0", 2), "sector size"},
      {"sector size 768", 11, std::string("\x00\x03", 2), "sector size"},
      {"sector size 8192", 11, std::string("\x00\x20", 2), "sector size"},
      {"0 sectors per cluster", 13, std::string("\0", 1), "cluster size"},
      {"3 sectors per cluster", 13, "\x03", "cluster size"},
      {"256 KiB clusters", 11, std::string("\x00\x10\x40", 3), "cluster size"},
      {"no reserved sector", 14, std::string("\0\0", 2), "no reserved sector"},
      {"no FAT", 16, std::string("\0", 1), "no FAT"},
      {"no root directory", 17, std::string("\0\0", 2), "no root directory"},
      {"FAT32's empty FAT size", 22, std::string("\0\0", 2), "FAT32"},
      {"more sectors than the file", 19, "\x41\x0B", "ends before"},
      {"no sectors", 19, std::string("\0\0", 2), "past its end"},
      {"FATs past the end", 22, std::string("\x00\x06", 2), "past its end"},
      {"root past the end", 17, std::string("\x00\xFF", 2), "past its end"},
      {"a FAT too small", 22, "\x01\x00", "disagrees"},
      {"a FAT16 label on FAT12", 54, "FAT16   ", "disagrees"},
  };
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.name);
    std::string image = dir / "lie.img";
    // The whole image is written anew, so that no earlier case's bytes remain and each refusal
    // comes from one lie alone.
    write_file(image, fresh);
    patch(image, lie.at, lie.bytes);
    FatLayout layout;
    const char* reason = nullptr;
    // An ASSERT, since reason may still be null after a successful read and strstr must not get
    // it.
    ASSERT_FALSE(layout_of(image, &layout, &reason));
    EXPECT_NE(strstr(reason, lie.reason), nullptr) << reason;
  }
}

TEST(FatLayoutTest, RefusesFat32AndShortImages) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  FatLayout layout;
  const char* reason = nullptr;
  EXPECT_FALSE(layout_of(make_image(dir, "fat32.img", 65536, "-F 32"), &layout, &reason));
  EXPECT_STREQ(reason, "is FAT32, which is not read");

  std::string image = make_image(dir, "short.img", 1440);
  std::string bytes = read_file(image);
  // One sector less than the boot sector claims: 1474560 - 512 = 1474048 bytes.
  write_file(image, bytes.substr(0, bytes.size() - 512));
  EXPECT_FALSE(layout_of(image, &layout, &reason));
  EXPECT_STREQ(reason, "ends before its last sector");
  write_file(image, bytes.substr(0, 100));
  EXPECT_FALSE(layout_of(image, &layout, &reason));
  EXPECT_STREQ(reason, "is too short for a boot sector");
}

// One 16-byte entry of an MBR partition table: the type at byte 4, the first sector at 8 and the
// sector count at 12, both low byte first, so that 2048 becomes 00 08 00 00. The other bytes, the
// cylinder-head-sector addresses among them, stay zero.
std::string partition_entry(uint8_t type, uint32_t start, uint32_t count) {
  std::string entry(16, '\0');
  entry[4] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<char>(start >> (8 * i));
    entry[12 + i] = static_cast<char>(count >> (8 * i));
  }
  return entry;
}

// An image of size MiB with a FAT volume made by mkfs.fat at sector 2048,
// and the MBR written here.
std::string partitioned_image(const TempDir& dir, long mib, const std::string& table) {
  std::string image = dir / "mbr.img";
  write_file(image, "");
  if (truncate(image.c_str(), mib << 20) != 0)
    throw std::runtime_error("cannot size " + image);
  // mkfs.fat takes the offset in sectors but the size in KiB. The 2048 sectors before the volume
  // are 1024 KiB, so a 40 MiB image gets a volume of 39936 KiB that ends with the file.
  ToolRun run = run_tool("mkfs.fat --offset 2048 " + shell_quoted(image) + " " +
                         std::to_string((mib << 10) - 1024));
  if (run.status != 0)
    throw std::runtime_error("mkfs.fat failed: " + run.output);
  std::string mbr(512, '\0');
  // The table starts at byte 446 and has room for four entries before the 55 AA mark at 510.
  // Replacing as many bytes as table holds keeps the sector at 512.
  mbr.replace(446, table.size(), table);
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  patch(image, 0, mbr);
  return image;
}

TEST(FatLayoutTest, ReadsTheFirstFatPartition) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  // A MiB is 2048 sectors, so this is 81920 - 2048 = 79872, just the size of the volume that
  // partitioned_image makes.
  const uint32_t kSectors = (40u << 11) - 2048;
  for (uint8_t type : {0x01, 0x04, 0x06, 0x0E}) {
    SCOPED_TRACE(type);
    // The first entry has a type that is not FAT and fills sectors 1 to 2047, so the reader must
    // pass over it to find the volume in the second.
    std::string table = partition_entry(0x83, 1, 2047) + partition_entry(type, 2048, kSectors);
    std::string image = partitioned_image(dir, 40, table);
    FatLayout layout = layout_of(image);
    EXPECT_EQ(layout.offset, 2048u * 512);
    // fsck.fat reads the volume on its own, cut out of the image.
    std::string volume = dir / "volume.img";
    write_file(volume, read_file(image).substr(2048 * 512));
    // The cut-out file starts with the volume itself, so the copy's offset is set to 0 to describe
    // it.
    FatLayout alone = layout;
    alone.offset = 0;
    expect_layout_as_fsck_reads_it(alone, volume);
  }
}

TEST(FatLayoutTest, RefusesPartitionTablesThatLie) {
  REQUIRE_FAT_TOOLS();
  TempDir dir;
  const uint32_t kSectors = (8u << 11) - 2048;
  // The image has 16384 sectors and its volume fills 2048 to 16383, so a count of kSectors + 1
  // ends one sector too far. The last two cases lie within the image: one gives 4096 sectors to a
  // volume of 14336, the other starts at sector 4096, inside the volume, where no boot sector
  // stands.
  const struct {
    const char* name;
    std::string table;
    const char* reason;
  } kCases[] = {
      {"past the end", partition_entry(0x06, 2048, kSectors + 1), "outside the image"},
      {"far past the end", partition_entry(0x06, 0xFFFFFFFF, 0xFFFFFFFF), "outside the image"},
      {"at sector 0", partition_entry(0x06, 0, kSectors), "outside the image"},
      {"no FAT partition", partition_entry(0x83, 2048, kSectors), "no FAT12 or FAT16 partition"},
      {"only FAT32", partition_entry(0x0C, 2048, kSectors), "no FAT12 or FAT16 partition"},
      {"shorter than its volume", partition_entry(0x06, 2048, 4096), "ends before"},
      {"a volume elsewhere", partition_entry(0x06, 4096, 4096), "is not a FAT image"},
  };
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.name);
    std::string image = partitioned_image(dir, 8, lie.table);
    FatLayout layout;
    const char* reason = nullptr;
    ASSERT_FALSE(layout_of(image, &layout, &reason));
    EXPECT_NE(strstr(reason, lie.reason), nullptr) << reason;
  }
}

}  // namespace
