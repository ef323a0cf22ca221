#include "platform/posix/directory/drive_space.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "copy/copy_file.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/fat/floppy_formats.h"
#include "platform/posix/seam/test_drive.h"

namespace {

const int kDriveX = 24;
constexpr long k1440Free = floppy_format("1440")->free_bytes();
constexpr long k360Free = floppy_format("360")->free_bytes();

class DriveSpaceTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    descriptors_ = open_descriptors();
  }
  void TearDown() override {
    // The file last written is forgotten, as after each of the core's copies,
    // and the drives go with the directories they keep open.
    output_finished();
    reset_host_state();
    EXPECT_EQ(open_descriptors(), descriptors_) << "a stream was left open";
    DriveTest::TearDown();
  }

  // True when every byte reached the file, the last flush and close included.
  static bool write_dos(const char* path, size_t size) {
    FILE* stream = open_write(path);
    if (!stream)
      return false;
    std::string bytes = pattern_bytes(size);
    bool written = fwrite(bytes.data(), 1, size, stream) == size && fflush(stream) == 0;
    return fclose(stream) == 0 && written;
  }

  static bool creates(const char* path, bool* whole_drive) {
    FILE* stream = open_write(path, whole_drive);
    return stream && fclose(stream) == 0;
  }

  void lay_down(const std::string& name, size_t size) const {
    write_file(host(name), std::string(size, 'x'));
  }

  int descriptors_ = 0;
};

// The free space of a fresh image of each format, as mtools reads it.
long fresh_image_free_space(const std::string& format, const TempDir& dir) {
  std::string image = dir / ("fresh" + format + ".img");
  std::string command = "mkfs.fat -C " + image + " " + format + " >/dev/null 2>&1 && mdir -i " +
                        image + " :: 2>/dev/null";
  FILE* listing = popen(command.c_str(), "r");
  if (!listing)
    return -1;
  long free_bytes = -1;
  char line[256];
  while (fgets(line, sizeof line, listing)) {
    std::string text(line);
    if (text.find("bytes free") == std::string::npos)
      continue;
    std::string digits;
    for (char c : text.substr(0, text.find("bytes free")))
      if (c >= '0' && c <= '9')
        digits += c;
    free_bytes = std::stol(digits);
  }
  return pclose(listing) == 0 ? free_bytes : -1;
}

TEST_F(DriveSpaceTest, EachFormatIsAFreshImage) {
  if (system("command -v mkfs.fat >/dev/null && command -v mdir >/dev/null") != 0)
    GTEST_SKIP() << "needs mkfs.fat and mtools";
  TempDir images;
  for (const FloppyFormat& format : kFloppyFormats) {
    set_variable("DOS_DRIVE_X_FORMAT", format.name);
    long expected = fresh_image_free_space(format.name, images);
    ASSERT_GT(expected, 0) << format.name;
    EXPECT_EQ(disk_free_space(kDriveX), expected) << format.name;
  }
}

TEST_F(DriveSpaceTest, AWritePastTheCapacityFallsShort) {
  const struct {
    const char* setting;
    const char* value;
    size_t laid_down;  // one file already on the drive
    size_t written;
    bool fits;
  } kCases[] = {
      {"DOS_DRIVE_X_SIZE", "10000", 3000, 7000, true},
      {"DOS_DRIVE_X_SIZE", "10000", 3000, 7001, false},
      {"DOS_DRIVE_X_SIZE", "10000", 0, 200000, false},  // past the stream's buffer
      {"DOS_DRIVE_X_SIZE", "0", 0, 1, false},
      {"DOS_DRIVE_X_SIZE", "0", 0, 0, true},
      // One cluster left: 512 bytes fit, 513 need a second.
      {"DOS_DRIVE_X_FORMAT", "1440", k1440Free - 512, 512, true},
      {"DOS_DRIVE_X_FORMAT", "1440", k1440Free - 512, 513, false},
      {"DOS_DRIVE_X_FORMAT", "1440", k1440Free - 1023, 513, false},
      {"DOS_DRIVE_X_FORMAT", "360", 0, k360Free, true},
      {"DOS_DRIVE_X_FORMAT", "360", 0, k360Free + 1, false},
  };
  for (const auto& c : kCases) {
    std::string label = std::string(c.value) + " " + std::to_string(c.laid_down) + "+" +
                        std::to_string(c.written);
    set_variable(c.setting, c.value);
    lay_down("OLD.DAT", c.laid_down);
    disk_free_space(kDriveX);
    EXPECT_EQ(write_dos("X:NEW.DAT", c.written), c.fits) << label;
    EXPECT_EQ(remove_file("X:NEW.DAT"), 0) << label;
    unsetenv(c.setting);
  }
}

// A source that grew after it was listed is copied only if it still fits.
TEST_F(DriveSpaceTest, ACopyThatOutgrowsTheDriveIsRemoved) {
  TempDir source;
  set_variable("DOS_DRIVE_Y", source.path());
  set_variable("DOS_DRIVE_X_SIZE", "10000");
  write_file(source / "GROWS.DAT", pattern_bytes(6000));
  ASSERT_EQ(disk_free_space(kDriveX), 10000);
  write_file(source / "GROWS.DAT", pattern_bytes(12000));
  EXPECT_EQ(copy_file("Y:GROWS.DAT", "X:GROWS.DAT"), kCopyWriteFailed);
  EXPECT_FALSE(exists(host("GROWS.DAT")));
  EXPECT_EQ(disk_free_space(kDriveX), 10000);

  // Exactly the room, with the source's time.
  write_file(source / "GROWS.DAT", pattern_bytes(10000));
  set_mtime(source / "GROWS.DAT", 1000000000, 0);
  EXPECT_EQ(copy_file("Y:GROWS.DAT", "X:GROWS.DAT"), 10000);
  EXPECT_EQ(read_file(host("GROWS.DAT")), pattern_bytes(10000));
  EXPECT_EQ(stat_of(host("GROWS.DAT")).st_mtime, 1000000000);
  EXPECT_EQ(disk_free_space(kDriveX), 0);
}

// Between readings of the free space the drive follows what the run did.
TEST_F(DriveSpaceTest, TheCountFollowsWritesAndRemovals) {
  for (const char* format : {"", "1440"}) {
    if (*format)
      set_variable("DOS_DRIVE_X_FORMAT", format);
    else
      set_variable("DOS_DRIVE_X_SIZE", "1457664");
    ASSERT_EQ(disk_free_space(kDriveX), k1440Free);
    EXPECT_TRUE(write_dos("X:FIRST.DAT", 1000000)) << format;
    EXPECT_FALSE(write_dos("X:SECOND.DAT", 500000)) << format;
    EXPECT_EQ(remove_file("X:SECOND.DAT"), 0);
    EXPECT_EQ(remove_file("X:FIRST.DAT"), 0);
    EXPECT_TRUE(write_dos("X:SECOND.DAT", k1440Free)) << format;
    EXPECT_FALSE(write_dos("X:THIRD.DAT", 1)) << format;
    EXPECT_EQ(remove_file("X:THIRD.DAT"), 0);
    EXPECT_EQ(remove_file("X:SECOND.DAT"), 0);
    EXPECT_EQ(disk_free_space(kDriveX), k1440Free) << format;
    unsetenv("DOS_DRIVE_X_SIZE");
    unsetenv("DOS_DRIVE_X_FORMAT");
  }
}

// Someone else writes 400,000 bytes onto the drive once the run has made
// ONE.BIN: at once, within the tick of the run's create, or a tick later.
// The drive is counted again before the run's next write, which cannot
// take it past its room: TWO.BIN no longer fits and is not left behind.
TEST_F(DriveSpaceTest, AnotherProcesssWriteIsCountedBeforeTheNextWrite) {
  TempDir source;
  set_variable("DOS_DRIVE_Y", source.path());
  write_file(source / "TWO.BIN", pattern_bytes(690000));
  const struct {
    const char* setting;
    const char* value;
    bool tick_after_create;
  } kCases[] = {
      {"DOS_DRIVE_X_FORMAT", "1440", false},
      {"DOS_DRIVE_X_FORMAT", "1440", true},
      {"DOS_DRIVE_X_SIZE", "1457664", false},
  };
  for (const auto& c : kCases) {
    std::string label = std::string(c.value) + (c.tick_after_create ? ", a tick after" : "");
    set_variable(c.setting, c.value);
    ASSERT_EQ(disk_free_space(kDriveX), k1440Free) << label;
    FILE* one = open_write("X:ONE.BIN");
    ASSERT_NE(one, nullptr) << label;
    if (c.tick_after_create)
      wait_a_tick();
    lay_down("OTHER.BIN", 400000);
    std::string bytes = pattern_bytes(700000);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), one), bytes.size()) << label;
    ASSERT_EQ(fclose(one), 0) << label;
    output_finished();
    wait_a_tick();  // the next use looks at the listing
    EXPECT_EQ(copy_file("Y:TWO.BIN", "X:TWO.BIN"), kCopyWriteFailed) << label;
    EXPECT_FALSE(exists(host("TWO.BIN"))) << label;
    for (const char* name : {"ONE.BIN", "OTHER.BIN"})
      ASSERT_EQ(unlink(host(name).c_str()), 0) << label;
    unsetenv(c.setting);
  }
}

// Whoever writes the file asks by its descriptor; a closed file counts at
// what it holds.
TEST_F(DriveSpaceTest, TheDescriptorAnswersForAnyWriter) {
  set_variable("DOS_DRIVE_X_SIZE", "10000");
  FILE* stream = open_write("X:FIRST.DAT");
  ASSERT_NE(stream, nullptr);
  int fd = fileno(stream);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(may_grow_to(fd, 10001));
  EXPECT_TRUE(may_grow_to(fd, 10000));
  ASSERT_EQ(write(fd, "1234", 4), 4);
  FILE* second = open_write("X:SECOND.DAT");
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(may_grow_to(fileno(second), 1)) << "the first may take all of it";
  ASSERT_EQ(fclose(stream), 0);
  EXPECT_TRUE(may_grow_to(fileno(second), 9996));
  EXPECT_FALSE(may_grow_to(fileno(second), 9997));
  ASSERT_EQ(fclose(second), 0);
  EXPECT_TRUE(may_grow_to(-1, 1L << 40)) << "no file of a drive with a capacity";
}

// open_write empties an existing file, and the drive gets its bytes back.
TEST_F(DriveSpaceTest, RewritingAFileGivesBackItsBytes) {
  for (bool counted_first : {true, false}) {
    set_variable("DOS_DRIVE_X_SIZE", "10000");
    lay_down("OLD.DAT", 8000);
    if (counted_first) {
      ASSERT_EQ(disk_free_space(kDriveX), 2000);
    }
    EXPECT_TRUE(write_dos("X:OLD.DAT", 10000)) << counted_first;
    EXPECT_FALSE(write_dos("X:NEW.DAT", 1)) << counted_first;
    EXPECT_EQ(remove_file("X:NEW.DAT"), 0);
  }
}

TEST_F(DriveSpaceTest, FilesTakeWholeClusters) {
  set_variable("DOS_DRIVE_X_FORMAT", "1440");
  const struct {
    size_t size;
    long clusters;
  } kCases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {1024, 2}, {1025, 3}, {100000, 196}};
  for (const auto& c : kCases) {
    lay_down("LAID.DAT", c.size);
    EXPECT_EQ(disk_free_space(kDriveX), k1440Free - c.clusters * 512) << c.size;
    EXPECT_EQ(remove_file("X:LAID.DAT"), 0);
    // The same, written by the run and counted without a walk.
    ASSERT_TRUE(write_dos("X:RUN.DAT", c.size));
    ASSERT_TRUE(write_dos("X:REST.DAT", k1440Free - c.clusters * 512)) << c.size;
    EXPECT_FALSE(write_dos("X:MORE.DAT", 1)) << c.size;
    for (const char* name : {"X:RUN.DAT", "X:REST.DAT", "X:MORE.DAT"})
      EXPECT_EQ(remove_file(name), 0) << name;
  }
}

TEST_F(DriveSpaceTest, AFullRootRefusesEveryNewName) {
  for (bool laid_down : {true, false}) {
    set_variable("DOS_DRIVE_X_FORMAT", "1440");
    for (int i = 0; i < 224; ++i) {
      char name[16];
      snprintf(name, sizeof name, "F%03d", i);
      if (laid_down)
        lay_down(name, 0);
      else
        ASSERT_TRUE(write_dos(("X:" + std::string(name)).c_str(), 0)) << name;
    }
    // Files of length zero take no cluster.
    EXPECT_EQ(disk_free_space(kDriveX), k1440Free);
    bool whole_drive = false;
    EXPECT_FALSE(creates("X:NEW.DAT", &whole_drive)) << laid_down;
    EXPECT_TRUE(whole_drive);
    EXPECT_TRUE(creates("X:F000", &whole_drive)) << "a name already there";
    EXPECT_FALSE(whole_drive);
    ASSERT_EQ(remove_file("X:F000"), 0);
    EXPECT_TRUE(creates("X:NEW.DAT", &whole_drive)) << laid_down;
    for (const SearchRecord* found = find_first("X:*.*", 0); found; found = find_next())
      ASSERT_EQ(remove_file(("X:" + std::string(found->name)).c_str()), 0);
  }
}

TEST_F(DriveSpaceTest, LongNamesTakeMoreEntries) {
  // 74 such names fill 222 of the 224 entries, as mcopy shows.
  set_variable("DOS_DRIVE_X_FORMAT", "1440");
  for (int i = 1; i <= 74; ++i)
    lay_down("long file name " + std::to_string(i) + ".txt", 1);
  EXPECT_EQ(disk_free_space(kDriveX), k1440Free - 74 * 512);
  bool whole_drive = false;
  EXPECT_TRUE(creates("X:ONE", &whole_drive));
  EXPECT_TRUE(creates("X:TWO", &whole_drive));
  EXPECT_FALSE(creates("X:THREE", &whole_drive));
  EXPECT_TRUE(whole_drive);
  // Removing a long name frees all three of its entries.
  ASSERT_EQ(remove_file("X:LONGFI~1.TXT"), 0);
  EXPECT_TRUE(creates("X:THREE", &whole_drive));
  EXPECT_TRUE(creates("X:FOUR", &whole_drive));
  EXPECT_TRUE(creates("X:FIVE", &whole_drive));
  EXPECT_FALSE(creates("X:SIX", &whole_drive));
}

// As mcopy stores each name on a fresh image (see the floppy test).
TEST(DirectoryEntriesTest, ShortAndLongNames) {
  const struct {
    const char* name;
    long entries;
  } kCases[] = {
      {"README.TXT", 1},
      {"readme.txt", 1},
      {"UPPER.txt", 1},
      {"README", 1},
      {"ReadMe.txt", 2},
      {"a b", 2},
      {".profile", 2},
      {"a+b=c.dat", 2},
      {"ABCDEFGHIJ", 2},
      {"abcdefghijklm", 2},
      {"abcdefghijklmn", 3},
      {"long file name 1.txt", 3},
      {"caf\xc3\xa9.txt", 2},
      {"abcdefghijklmnopqrstuvwxyz", 3},
      {"abcdefghijklmnopqrstuvwxyz0", 4},
      {"abcdefghijklm ", 2},  // blanks at the end are not kept
      {"a*b", 1},             // no long name holds it
  };
  for (const auto& c : kCases)
    EXPECT_EQ(directory_entries(c.name), c.entries) << c.name;
}

// 16 entries to a 512-byte cluster, "." and ".." among them.
TEST_F(DriveSpaceTest, ASubdirectoryGrowsByClusters) {
  set_variable("DOS_DRIVE_X_FORMAT", "1440");
  make_dir("SUB");
  for (int i = 0; i < 14; ++i)
    lay_down("SUB/F" + std::to_string(i), 0);
  EXPECT_EQ(disk_free_space(kDriveX), k1440Free - 512);
  ASSERT_TRUE(write_dos("X:SUB\\NEW", 0));
  ASSERT_TRUE(write_dos("X:REST.DAT", k1440Free - 2 * 512)) << "a cluster for the 17th entry";
  EXPECT_EQ(disk_free_space(kDriveX), 0);

  // No cluster left: a full subdirectory refuses a new name, the root does not.
  make_dir("FULL");
  for (int i = 0; i < 13; ++i)
    lay_down("FULL/F" + std::to_string(i), 0);
  drives_at_prompt();  // the disk changed outside the run
  ASSERT_EQ(remove_file("X:REST.DAT"), 0);
  ASSERT_TRUE(write_dos("X:REST.DAT", k1440Free - 3 * 512));
  bool whole_drive = false;
  EXPECT_TRUE(creates("X:FULL\\LAST", &whole_drive)) << "the 16th entry";
  EXPECT_FALSE(creates("X:FULL\\ONE.MOR", &whole_drive));
  EXPECT_TRUE(whole_drive);
  EXPECT_TRUE(creates("X:ROOT.TXT", &whole_drive));
  EXPECT_TRUE(creates("X:SUB\\ROOM", &whole_drive)) << "SUB's second cluster has room";
}

// The room a directory says is what its creates are held to: each name
// that it says fits is made, and the first that it says does not fit is
// refused, for the whole drive.
TEST_F(DriveSpaceTest, TheRootsRoomIsWhatItsCreatesTake) {
  const struct {
    const char* names;  // DOS_DRIVE_X_NAMES, or null
    long free_entries;  // once 37 long names lie in the root of 112
    long mixed_case;    // what "X:ReadMe.txt" takes
  } kCases[] = {
      {nullptr, 112 - 37 * 3, 2},
      {"short", 112 - 37, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.names ? c.names : "long names");
    unsetenv("DOS_DRIVE_X_NAMES");
    if (c.names)
      set_variable("DOS_DRIVE_X_NAMES", c.names);
    set_variable("DOS_DRIVE_X_FORMAT", "360");
    for (int i = 1; i <= 37; ++i)
      lay_down("long file name " + std::to_string(i) + ".txt", 1);
    ASSERT_GE(disk_free_space(kDriveX), 0);
    DirectoryRoom room = {-2, -2};
    ASSERT_TRUE(directory_room("X:", &room));
    EXPECT_EQ(room.free_entries, c.free_entries);
    EXPECT_EQ(room.unit_entries, 0);
    ASSERT_TRUE(directory_room("X:\\", &room));
    EXPECT_EQ(room.free_entries, c.free_entries);

    // A copy is made under the name the core gives, whatever its source's.
    const char* source = "X:\\LONGFI~1.TXT";
    EXPECT_EQ(entries_needed(source, "X:\\NEW.TXT"), 1);
    EXPECT_EQ(entries_needed(source, "X:\\ReadMe.txt"), c.mixed_case);
    EXPECT_EQ(entries_needed("X:\\NEW.TXT", "X:\\LONGFI~2.TXT"), 0) << "written over";
    bool whole_drive = false;
    long left = room.free_entries;
    for (int i = 0; left > 0; ++i, --left)
      ASSERT_TRUE(creates(("X:N" + std::to_string(i)).c_str(), &whole_drive)) << left;
    EXPECT_FALSE(creates("X:ONE.MOR", &whole_drive));
    EXPECT_TRUE(whole_drive);
    EXPECT_TRUE(creates("X:LONGFI~2.TXT", &whole_drive)) << "a file there takes no entry";
    ASSERT_GE(disk_free_space(kDriveX), 0);
    ASSERT_TRUE(directory_room("X:", &room));
    EXPECT_EQ(room.free_entries, 0);

    // One entry left: a name that takes two is refused as the room says.
    ASSERT_EQ(remove_file("X:N0"), 0);
    EXPECT_EQ(entries_needed(source, "X:\\ReadMe.txt") > 1,
              !creates("X:ReadMe.txt", &whole_drive));
    for (const SearchRecord* found = find_first("X:*.*", 0); found; found = find_next())
      ASSERT_EQ(remove_file(("X:" + std::string(found->name)).c_str()), 0);
  }
}

TEST_F(DriveSpaceTest, ASubdirectorysRoomGrowsByClusters) {
  set_variable("DOS_DRIVE_X_FORMAT", "1440");
  make_dir("SUB");
  // With "." and "..", 14 of the 16 entries of its first cluster.
  for (int i = 1; i <= 4; ++i)
    lay_down("SUB/long file name " + std::to_string(i) + ".txt", 0);
  FileSize free_bytes = disk_free_space(kDriveX);
  EXPECT_EQ(free_bytes, k1440Free - 512);
  DirectoryRoom room = {-2, -2};
  ASSERT_TRUE(directory_room("X:\\SUB\\", &room));
  EXPECT_EQ(room.free_entries, 2);
  EXPECT_EQ(room.unit_entries, 16);
  room = {-2, -2};
  ASSERT_TRUE(directory_room("X:\\SUB", &room)) << "as the core names it";
  EXPECT_EQ(room.free_entries, 2);
  EXPECT_FALSE(directory_room("X:\\SUB\\LONGFI~1.TXT", &room)) << "a file";
  ASSERT_TRUE(write_dos("X:SUB\\ONE", 0));
  ASSERT_TRUE(write_dos("X:SUB\\TWO", 0));
  EXPECT_EQ(disk_free_space(kDriveX), free_bytes);
  ASSERT_TRUE(directory_room("X:\\SUB\\", &room));
  EXPECT_EQ(room.free_entries, 0);
  ASSERT_TRUE(write_dos("X:SUB\\THREE", 0));
  EXPECT_EQ(disk_free_space(kDriveX), free_bytes - 512) << "a cluster for the 17th entry";
  ASSERT_TRUE(directory_room("X:\\SUB\\", &room));
  EXPECT_EQ(room.free_entries, 15);
  EXPECT_EQ(room.unit_entries, 16);
}

// Only a floppy format holds a directory to its entries.
TEST_F(DriveSpaceTest, NoRoomIsToldWhereNoneIsCounted) {
  make_dir("SUB");
  const struct {
    const char* variable;
    const char* value;
    const char* directory;
  } kCases[] = {
      {nullptr, nullptr, "X:\\"},
      {"DOS_DRIVE_X_SIZE", "1440K", "X:\\"},
      {"DOS_DRIVE_X_FORMAT", "1440", "X:\\NOSUCH\\"},
      {"DOS_DRIVE_X_FORMAT", "1440", "Q:\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    unsetenv("DOS_DRIVE_X_SIZE");
    unsetenv("DOS_DRIVE_X_FORMAT");
    if (c.variable)
      set_variable(c.variable, c.value);
    reset_host_state();
    DirectoryRoom room = {-2, -2};
    EXPECT_FALSE(directory_room(c.directory, &room));
    bool counted = c.variable && std::string(c.variable) == "DOS_DRIVE_X_FORMAT";
    EXPECT_EQ(directory_room("X:\\SUB\\", &room), counted);
  }
}

}  // namespace
