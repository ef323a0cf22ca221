#include "platform/posix/image/image_drive.h"

#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "copy/copy_file.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/fat/fat_test_tools.h"
#include "platform/posix/seam/drive_table.h"
#include "platform/posix/seam/host_state.h"
#include "platform/posix/seam/test_drive.h"

namespace {

// While it lives, a write past limit bytes of any file fails with EFBIG,
// SIGXFSZ ignored as the run ignores it: a host write of the image that
// fails at a chosen offset.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = {limit, before_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit before_;
  sighandler_t handler_;
};

// Past a 1440 image's FATs and root, inside its data.
const rlim_t kLimitInTheData = 100000;

// Drive A: is an image from mkfs.fat, drive C: a host directory.
class ImageDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FAT_TOOLS();
    setenv("DOS_DRIVE_C", dir_.path().c_str(), 1);
    unsetenv("DOS_DRIVE_A_FORMAT");
  }
  void TearDown() override {
    unsetenv("DOS_DRIVE_A");
    unsetenv("DOS_DRIVE_A_NAMES");
    unsetenv("DOS_DRIVE_A_FORMAT");
    unsetenv("DOS_DRIVE_C");
    reset_host_state();
  }

  std::string use_image(long kib, const std::string& options = "") {
    unlink((dir_ / "a.img").c_str());
    image_ = make_image(dir_, "a.img", kib, options);
    setenv("DOS_DRIVE_A", image_.c_str(), 1);
    reset_host_state();
    return image_;
  }

  // Closes every image, as at the end of a run.
  static void close_drives() { reset_host_state(); }

  void expect_clean() {
    close_drives();
    ToolRun fsck = fsck_image(image_);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }

  static bool write_whole(const char* path, const std::string& bytes) {
    FILE* out = open_write(path);
    if (!out)
      return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && fflush(out) == 0;
    if (written)
      output_finished();
    return fclose(out) == 0 && written;
  }

  // Host files of these names, each alone in a folder of its own on C:,
  // and the DOS paths they are copied from, as the core finds them.
  std::vector<std::string> sources(const std::vector<std::string>& host_names, size_t size = 1) {
    std::vector<std::string> paths;
    for (const std::string& name : host_names) {
      std::string folder = "IN" + std::to_string(++folders_);
      mkdir((dir_ / folder).c_str(), 0777);
      write_file(dir_ / (folder + "/" + name), std::string(size, 'x'));
    }
    reset_host_state();
    for (size_t i = 0; i < host_names.size(); ++i) {
      std::string folder = "C:\\IN" + std::to_string(folders_ - host_names.size() + i + 1);
      const SearchRecord* record = find_first((folder + "\\*.*").c_str(), 0);
      paths.push_back(record ? folder + "\\" + record->name : "(none)");
    }
    return paths;
  }

  // The source's DOS name in directory (as "A:\\SUB\\").
  static std::string destination(const std::string& source, const std::string& directory) {
    return directory + source.substr(source.rfind('\\') + 1);
  }

  static DirectoryRoom room_of(const char* directory) {
    DirectoryRoom room = {-2, -2};
    EXPECT_TRUE(directory_room(directory, &room)) << directory;
    return room;
  }

  TempDir dir_;
  std::string image_;
  const char* reason_ = nullptr;
  int folders_ = 0;
};

TEST_F(ImageDriveTest, FreeSpaceIsFreeClustersInClusterUnits) {
  use_image(1440);
  FileSize unit = 0;
  EXPECT_EQ(disk_free_space(1, &unit), 1457664);
  EXPECT_EQ(unit, 512);
  use_image(720);
  EXPECT_EQ(disk_free_space(1, &unit), 730112);
  EXPECT_EQ(unit, 1024);
}

TEST_F(ImageDriveTest, SearchYieldsFilesByAttributeNeverLabelsOrDirectories) {
  use_image(1440, "-n LABEL");
  write_file(dir_ / "f", "x");
  for (const char* name : {"PLAIN.TXT", "RO.TXT", "HID.TXT", "SYS.TXT"})
    mtools_put(image_, dir_ / "f", std::string("::/") + name);
  mtools_mkdir(image_, "::/SUBDIR");
  ASSERT_EQ(run_tool("mattrib -i " + image_ + " +r ::/RO.TXT").status, 0);
  ASSERT_EQ(run_tool("mattrib -i " + image_ + " +h ::/HID.TXT").status, 0);
  ASSERT_EQ(run_tool("mattrib -i " + image_ + " +s ::/SYS.TXT").status, 0);
  reset_host_state();
  EXPECT_EQ(found("A:\\*.*"), (std::vector<std::string>{"PLAIN.TXT", "RO.TXT"}));
  EXPECT_EQ(found("A:\\*.*", kAttrHidden), (std::vector<std::string>{"PLAIN.TXT", "RO.TXT", "HID.TXT"}));
  EXPECT_EQ(found("A:\\*.*", kAttrHidden | kAttrSystem | kAttrDirectory | kAttrVolume),
            (std::vector<std::string>{"PLAIN.TXT", "RO.TXT", "HID.TXT", "SYS.TXT"}));
  const SearchRecord* record = find_first("A:\\RO.TXT", 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->attributes & kAttrReadOnly, kAttrReadOnly);
  EXPECT_EQ(search_size(record), 1);
  int error = 0;
  EXPECT_EQ(find_first("A:\\NONE.*", 0, &error), nullptr);
  EXPECT_EQ(error, kErrorNoMoreFiles);
  EXPECT_EQ(find_first("A:\\NOSUCH\\*.*", 0, &error), nullptr);
  EXPECT_EQ(error, kErrorPathNotFound);
  // A read-only file is not written over; the others stay as they were.
  EXPECT_EQ(open_write("A:\\RO.TXT"), nullptr);
  expect_clean();
}

// A path walks an image as it walks a host directory: "." and ".." as DOS
// takes them, and a name of dots alone names nothing, not the parent.
TEST_F(ImageDriveTest, PathsOfDotsAnswerAsOnADirectoryDrive) {
  use_image(1440);
  mtools_mkdir(image_, "::/SUB");
  write_file(dir_ / "R.TXT", "root");
  mtools_put(image_, dir_ / "R.TXT", "::/R.TXT");
  mkdir((dir_ / "SUB").c_str(), 0777);
  write_file(dir_ / "SUB/S.TXT", "sub");
  mtools_put(image_, dir_ / "SUB/S.TXT", "::/SUB/S.TXT");
  reset_host_state();
  for (const char* path : {"SUB\\..\\R.TXT", "SUB\\.\\S.TXT", "SUB.\\S.TXT", "SUB\\...\\R.TXT",
                           "SUB\\....\\R.TXT", "...\\R.TXT", "SUB\\...\\*.*"}) {
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
      int error = 0;
      const SearchRecord* record =
          find_first((std::string(i == 0 ? "C:\\" : "A:\\") + path).c_str(), 0, &error);
      answers[i] = record ? record->name : "error " + std::to_string(error);
    }
    EXPECT_EQ(answers[1], answers[0]) << path;
  }
  int error = 0;
  EXPECT_EQ(find_first("A:\\SUB\\...\\*.*", 0, &error), nullptr);
  EXPECT_EQ(error, kErrorPathNotFound);
}

TEST_F(ImageDriveTest, CopyKeepsBytesAndDateIntoSubdirectories) {
  use_image(1440);
  mtools_mkdir(image_, "::/SUB");
  std::string bytes = pattern_bytes(70000);
  write_file(dir_ / "SRC.BIN", bytes);
  set_mtime(dir_ / "SRC.BIN", 1700000000, 0);
  reset_host_state();
  EXPECT_EQ(copy_file("C:\\SRC.BIN", "A:\\SUB\\SRC.BIN", malloc), 70000);
  // Over an existing copy: the new chain replaces the old one.
  std::string shorter = pattern_bytes(1000, 7);
  write_file(dir_ / "SRC.BIN", shorter);
  set_mtime(dir_ / "SRC.BIN", 1700000100, 0);
  EXPECT_EQ(copy_file("C:\\SRC.BIN", "A:\\SUB\\SRC.BIN", malloc), 1000);
  EXPECT_EQ(mtools_read(image_, "::/SUB/SRC.BIN"), shorter);
  const SearchRecord* record = find_first("A:\\SUB\\SRC.BIN", 0);
  ASSERT_NE(record, nullptr);
  uint16_t date = 0;
  uint16_t time = 0;
  dos_words(1700000100, &date, &time);
  EXPECT_EQ(record->date[0] | record->date[1] << 8, date);
  EXPECT_EQ(record->time[0] | record->time[1] << 8, time);
  // Back out to the host, with the same words.
  EXPECT_EQ(copy_file("A:\\SUB\\SRC.BIN", "C:\\BACK.BIN", malloc), 1000);
  EXPECT_EQ(read_file(dir_ / "BACK.BIN"), shorter);
  EXPECT_LE(labs(stat_of(dir_ / "BACK.BIN").st_mtime - 1700000100L), 1);
  expect_clean();
}

// The names a copy gets from its source's host name under the alias it is
// written as: the short entry alone when the two are one name, case bits or
// a long name otherwise.
TEST_F(ImageDriveTest, ACopyIsNamedAfterItsSource) {
  const struct {
    const char* source;
    const char* alias;
    const char* field;
    uint8_t case_bits;
    const char16_t* long_name;
  } kCases[] = {
      {"README.TXT", "README.TXT", "README  TXT", 0, u""},
      {"README.TXT", "readme.txt", "README  TXT", 0, u""},
      {"readme.txt", "README.TXT", "README  TXT", 0x18, u""},
      {"readme.TXT", "README.TXT", "README  TXT", 0x08, u""},
      {"Readme.txt", "README.TXT", "README  TXT", 0, u"Readme.txt"},
      {"README.TXT", "OTHER.TXT", "OTHER   TXT", 0, u"README.TXT"},
      {"A+B.TXT", "A_B~1.TXT", "A_B~1   TXT", 0, u"A+B.TXT"},
  };
  use_image(1440);
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(std::string(c.source) + " as " + c.alias);
    std::string folder = "S" + std::to_string(i);
    mkdir((dir_ / folder).c_str(), 0777);
    write_file(dir_ / (folder + "/" + c.source), c.source);
    reset_host_state();
    const SearchRecord* record = find_first(("C:\\" + folder + "\\*.*").c_str(), 0);
    ASSERT_NE(record, nullptr);
    std::string from = "C:\\" + folder + "\\" + reinterpret_cast<const char*>(record->name);
    std::string to = std::string("A:\\") + c.alias;
    ASSERT_EQ(copy_file(from.c_str(), to.c_str(), malloc), long(strlen(c.source)));
    close_drives();
    const char* reason = nullptr;
    std::unique_ptr<FatImage> fat = FatImage::open(image_, &reason);
    ASSERT_TRUE(fat) << reason;
    FatEntry entry;
    ASSERT_EQ(fat->find(kRootDirectory, c.alias, &entry), FatStatus::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.short_name), 11), c.field);
    EXPECT_EQ(entry.case_bits, c.case_bits);
    EXPECT_TRUE(entry.long_name == c.long_name);
    ASSERT_EQ(fat->remove(entry), FatStatus::kOk);
  }
  expect_clean();
}

TEST_F(ImageDriveTest, WriteFallsShortOnAFullImageAndLeavesNoFile) {
  use_image(360);
  FileSize free = disk_free_space(1);
  FILE* out = open_write("A:\\BIG.DAT");
  ASSERT_NE(out, nullptr);
  std::string bytes = pattern_bytes(static_cast<size_t>(free) + 5000);
  size_t taken = fwrite(bytes.data(), 1, bytes.size(), out);
  bool flushed = fflush(out) == 0;
  EXPECT_FALSE(taken == bytes.size() && flushed);
  EXPECT_EQ(fclose(out), EOF);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{});
  EXPECT_EQ(disk_free_space(1), free);
  // copy_file says so and leaves nothing either.
  write_file(dir_ / "BIG.DAT", bytes);
  EXPECT_EQ(copy_file("C:\\BIG.DAT", "A:\\BIG.DAT", malloc), kCopyWriteFailed);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{});
  expect_clean();
}

// A write that the host refuses fails the stream, as stdio tells it, and
// its close, even once the copy was said to be complete; nothing appears.
TEST_F(ImageDriveTest, AFailedHostWriteFailsTheStreamAndItsClose) {
  use_image(1440);
  FileSize free = disk_free_space(1);
  std::string bytes = pattern_bytes(200000);
  FILE* out = open_write("A:\\BIG.DAT");
  ASSERT_NE(out, nullptr);
  {
    FileSizeLimit limit(kLimitInTheData);
    EXPECT_LT(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    EXPECT_TRUE(ferror(out));
    output_finished();
    EXPECT_EQ(fclose(out), EOF);
  }
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{});
  EXPECT_EQ(disk_free_space(1), free);
  expect_clean();
}

// The same through copy_file, whose bytes go in the kernel where the image
// is a series' fresh floppy, and through the buffer otherwise: the copy
// fails, and an old file of that name stays as it was.
TEST_F(ImageDriveTest, ACopyThatTheHostFailsToWriteLeavesTheOldFile) {
  const struct {
    const char* label;
    const char* series;  // the drive's series, else an image from mkfs.fat
    const char* old;     // a file on the image before, or null
    const char* destination;
  } kCases[] = {
      {"new file", nullptr, nullptr, "A:\\BIG.DAT"},
      {"over an old file", nullptr, "::/BIG.DAT", "A:\\BIG.DAT"},
      {"over an old file in a subdirectory", nullptr, "::/SUB/BIG.DAT", "A:\\SUB\\BIG.DAT"},
      {"into a fresh series image", "SET??.IMG", nullptr, "A:\\BIG.DAT"},
  };
  std::string bytes = pattern_bytes(200000);
  write_file(dir_ / "BIG.DAT", bytes);
  std::string old_bytes = pattern_bytes(3000, 9);
  write_file(dir_ / "old", old_bytes);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.series) {
      unlink((dir_ / "SET01.IMG").c_str());
      image_ = dir_ / "SET01.IMG";
      setenv("DOS_DRIVE_A", (dir_ / c.series).c_str(), 1);
      setenv("DOS_DRIVE_A_FORMAT", "1440", 1);
      reset_host_state();
    } else {
      use_image(1440);
      mtools_mkdir(image_, "::/SUB");
    }
    if (c.old)
      mtools_put(image_, dir_ / "old", c.old);
    reset_host_state();
    // Made, or read, before the limit: a series image is made whole, at
    // the first copy onto it.
    if (c.series) {
      ASSERT_TRUE(write_whole("A:\\FIRST.TXT", "first"));
    }
    FileSize free = disk_free_space(1);
    ASSERT_GT(free, 0);
    {
      FileSizeLimit limit(kLimitInTheData);
      EXPECT_EQ(copy_file("C:\\BIG.DAT", c.destination, malloc), kCopyWriteFailed);
    }
    EXPECT_EQ(disk_free_space(1), free);
    close_drives();
    if (c.old)
      EXPECT_EQ(mtools_read(image_, c.old), old_bytes);
    else
      EXPECT_EQ(run_tool("mdir -b -i " + image_ + " ::/BIG.DAT").status, 1);
    expect_clean();
    unsetenv("DOS_DRIVE_A_FORMAT");
  }
}

// The removal after a failed copy is its name's alone, and once: the next
// removal of any name takes that file.
TEST_F(ImageDriveTest, OnlyTheRemovalAfterAFailedCopyKeepsTheOldFile) {
  use_image(1440);
  reset_host_state();
  ASSERT_TRUE(write_whole("A:\\OLD.TXT", "old"));
  ASSERT_TRUE(write_whole("A:\\TWO.TXT", "two"));
  FILE* out = open_write("A:\\OLD.TXT");
  ASSERT_NE(out, nullptr);
  fputs("new", out);
  fclose(out);
  EXPECT_EQ(remove_file("A:\\TWO.TXT"), 0);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{"OLD.TXT"});
  out = open_write("A:\\OLD.TXT");
  ASSERT_NE(out, nullptr);
  fclose(out);
  EXPECT_EQ(remove_file("a:\\old.txt"), 0);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{"OLD.TXT"});
  EXPECT_EQ(remove_file("A:\\OLD.TXT"), 0);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{});
  expect_clean();
}

TEST_F(ImageDriveTest, AFileClosedUnfinishedNeverAppears) {
  use_image(1440);
  FILE* out = open_write("A:\\HALF.DAT");
  ASSERT_NE(out, nullptr);
  fputs("half of it", out);
  fclose(out);
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{});
  EXPECT_TRUE(write_whole("A:\\WHOLE.DAT", "all of it"));
  EXPECT_EQ(mtools_read(image_, "::/WHOLE.DAT"), "all of it");
  expect_clean();
}

TEST_F(ImageDriveTest, AFullRootRefusesTheWholeDrive) {
  use_image(360);
  for (int i = 0; i < 112; ++i) {
    char name[16];
    snprintf(name, sizeof name, "A:\\F%03d.TXT", i);
    ASSERT_TRUE(write_whole(name, "x")) << name;
  }
  bool whole_drive = false;
  EXPECT_EQ(open_write("A:\\ONE.MOR", &whole_drive), nullptr);
  EXPECT_TRUE(whole_drive);
  // A missing directory refuses every name too.
  whole_drive = false;
  EXPECT_EQ(open_write("A:\\NOSUCH\\X.TXT", &whole_drive), nullptr);
  EXPECT_TRUE(whole_drive);
  expect_clean();
}

// What the room says fits is what create takes, copy after copy in one
// run; the first name that it says does not fit is refused.
TEST_F(ImageDriveTest, TheRootsRoomIsWhatItsCreatesTake) {
  use_image(360);
  std::vector<std::string> names;
  for (int i = 1; i <= 38; ++i)
    names.push_back("long file name " + std::to_string(i) + ".txt");
  std::vector<std::string> from = sources(names);
  std::vector<std::string> short_one = sources({"short.txt"});
  ASSERT_GE(disk_free_space(1), 0);
  DirectoryRoom room = room_of("A:\\");
  EXPECT_EQ(room.free_entries, 112);
  EXPECT_EQ(room.unit_entries, 0);
  long left = room.free_entries;
  int copied = 0;
  for (const std::string& source : from) {
    std::string to = destination(source, "A:\\");
    long needed = entries_needed(source.c_str(), to.c_str());
    EXPECT_EQ(needed, 3) << source;
    if (needed > left) {
      EXPECT_EQ(copy_file(source.c_str(), to.c_str(), malloc), kCopyDriveRefused) << source;
      continue;
    }
    ASSERT_EQ(copy_file(source.c_str(), to.c_str(), malloc), 1) << source;
    left -= needed;
    ++copied;
  }
  EXPECT_EQ(copied, 37);
  EXPECT_EQ(room_of("A:").free_entries, 1);
  // A short name still fits in the entry left.
  std::string to = destination(short_one[0], "A:\\");
  EXPECT_EQ(entries_needed(short_one[0].c_str(), to.c_str()), 1);
  ASSERT_EQ(copy_file(short_one[0].c_str(), to.c_str(), malloc), 1);
  EXPECT_EQ(room_of("A:\\").free_entries, 0);
  // A copy over the file of its long name takes no entry.
  to = destination(from[0], "A:\\");
  EXPECT_EQ(entries_needed(from[0].c_str(), to.c_str()), 0);
  EXPECT_EQ(copy_file(from[0].c_str(), to.c_str(), malloc), 1);
  expect_clean();
}

// The entries a copy needs follow the image's rule for which file a name
// is: the file of its long name, else of its short name when the copy has
// no long name; a long name whose alias another long name holds is new.
TEST_F(ImageDriveTest, EntriesNeededAreWhatTheCopyTakes) {
  const struct {
    const char* on_image;  // put there by mcopy first, or null
    const char* source;    // its host name, alone in its folder
    long needed;
  } kCases[] = {
      {nullptr, "README.TXT", 1},
      {nullptr, "readme.txt", 1},  // case bits alone
      {nullptr, "ReadMe.txt", 2},
      {nullptr, "long file name 1.txt", 3},
      {nullptr, "a*b.txt", 1},  // no long name can hold it: its alias alone
      {"long file name 2.txt", "long file name 2.txt", 0},
      {"long file name 2.txt", "LONG FILE NAME 2.TXT", 0},  // one long name in any case
      {"long file name 2.txt", "long file name 1.txt", 3},  // LONGFI~1.TXT is taken
      {"long file name 2.txt", "LONGFI~1.TXT", 0},
      {"README.TXT", "readme.txt", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.on_image ? c.on_image : "(empty)") + " <- " + c.source);
    use_image(1440);
    if (c.on_image) {
      write_file(dir_ / "f", "old");
      mtools_put(image_, dir_ / "f", std::string("::/") + c.on_image);
    }
    std::vector<std::string> from = sources({c.source});
    std::string to = destination(from[0], "A:\\");
    long before = room_of("A:\\").free_entries;
    EXPECT_EQ(entries_needed(from[0].c_str(), to.c_str()), c.needed);
    ASSERT_EQ(copy_file(from[0].c_str(), to.c_str(), malloc), 1);
    if (c.needed > 0) {
      EXPECT_EQ(room_of("A:\\").free_entries, before - c.needed);
    }
    close_drives();
    ToolRun listing = run_tool("mdir -i " + shell_quoted(image_) + " -b ::/");
    size_t files = 0;
    for (char ch : listing.output)
      files += ch == '\n';
    EXPECT_EQ(files, (c.on_image ? 1u : 0u) + (c.needed > 0 ? 1u : 0u)) << listing.output;
  }
}

// Create puts a file's entries in one run of free ones: what is free
// between files counts only as long a run as it is.
TEST_F(ImageDriveTest, TheRoomIsTheLongestRunOfFreeEntries) {
  use_image(360);
  std::vector<std::string> from = sources({"ReadMe.txt"});
  for (int i = 0; i < 112; ++i) {
    char name[16];
    snprintf(name, sizeof name, "A:\\F%03d.TXT", i);
    ASSERT_TRUE(write_whole(name, "")) << name;
  }
  ASSERT_EQ(remove_file("A:\\F001.TXT"), 0);
  ASSERT_EQ(remove_file("A:\\F003.TXT"), 0);
  std::string to = destination(from[0], "A:\\");
  EXPECT_EQ(room_of("A:\\").free_entries, 1);
  EXPECT_EQ(entries_needed(from[0].c_str(), to.c_str()), 2);
  EXPECT_EQ(copy_file(from[0].c_str(), to.c_str(), malloc), kCopyDriveRefused);
  ASSERT_EQ(remove_file("A:\\F002.TXT"), 0);
  EXPECT_EQ(room_of("A:\\").free_entries, 3);
  EXPECT_EQ(copy_file(from[0].c_str(), to.c_str(), malloc), 1);
  EXPECT_EQ(room_of("A:\\").free_entries, 1);
  expect_clean();
}

// 16 entries to a 512-byte cluster. A cluster that the directory grows by
// continues its last run only where it follows the directory on disk: a
// file's entries lie together.
TEST_F(ImageDriveTest, ASubdirectorysRoomGrowsByClusters) {
  const struct {
    size_t size;      // of each file copied
    long after_growth;  // the longest run then
  } kCases[] = {
      {0, 2 + 16 - 3},  // no data between: the new cluster follows
      {1, 16 - 3},      // the files' data lies between
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    use_image(1440);
    mtools_mkdir(image_, "::/SUB");
    std::vector<std::string> from = sources(
        {"long file name 1.txt", "long file name 2.txt", "long file name 3.txt",
         "long file name 4.txt", "long file name 5.txt"},
        c.size);
    FileSize free_bytes = disk_free_space(1);
    DirectoryRoom room = room_of("A:\\SUB\\");
    EXPECT_EQ(room.free_entries, 14);
    EXPECT_EQ(room.unit_entries, 16);
    EXPECT_EQ(room_of("A:\\SUB").free_entries, 14);
    for (size_t i = 0; i < 4; ++i)
      ASSERT_EQ(copy_file(from[i].c_str(), destination(from[i], "A:\\SUB\\").c_str(), malloc),
                long(c.size));
    EXPECT_EQ(room_of("A:\\SUB\\").free_entries, 2);
    std::string to = destination(from[4], "A:\\SUB\\");
    EXPECT_EQ(entries_needed(from[4].c_str(), to.c_str()), 3);
    ASSERT_EQ(copy_file(from[4].c_str(), to.c_str(), malloc), long(c.size));
    long file_clusters = c.size ? 5 : 0;
    EXPECT_EQ(disk_free_space(1), free_bytes - (file_clusters + 1) * 512);
    room = room_of("A:\\SUB\\");
    EXPECT_EQ(room.free_entries, c.after_growth);
    EXPECT_EQ(room.unit_entries, 16);
    expect_clean();
  }
}

// DOS_DRIVE_A_NAMES=short: each copy is its alias alone, one entry, and
// writes over the file of that alias, whose long name goes.
TEST_F(ImageDriveTest, ShortNamesAloneTakeOneEntryEach) {
  use_image(1440);
  write_file(dir_ / "f", "old");
  mtools_put(image_, dir_ / "f", "::/long file name 2.txt");
  setenv("DOS_DRIVE_A_NAMES", "short", 1);
  std::vector<std::string> from = sources({"long file name 1.txt", "Readme.txt"});
  const long kNeeded[] = {0, 1};
  for (size_t i = 0; i < from.size(); ++i) {
    std::string to = destination(from[i], "A:\\");
    EXPECT_EQ(entries_needed(from[i].c_str(), to.c_str()), kNeeded[i]) << to;
    ASSERT_EQ(copy_file(from[i].c_str(), to.c_str(), malloc), 1) << to;
  }
  // The long name's two entries went: README.TXT took the first, and the
  // other is a run of one before the written-over file.
  EXPECT_EQ(room_of("A:\\").free_entries, 224 - 3);
  close_drives();
  std::unique_ptr<FatImage> fat = FatImage::open(image_, &reason_);
  ASSERT_TRUE(fat) << reason_;
  std::vector<FatEntry> entries;
  ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
  std::vector<std::string> listed;
  for (const FatEntry& entry : entries) {
    EXPECT_TRUE(entry.long_name.empty()) << entry.name;
    listed.push_back(entry.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"README.TXT", "LONGFI~1.TXT"}));
  fat.reset();
  expect_clean();
}

TEST_F(ImageDriveTest, RemoveAndSameFile) {
  use_image(1440);
  mtools_mkdir(image_, "::/SUB");
  reset_host_state();
  ASSERT_TRUE(write_whole("A:\\SUB\\ONE.TXT", "1"));
  ASSERT_TRUE(write_whole("A:\\TWO.TXT", "2"));
  EXPECT_TRUE(same_file("A:\\SUB\\ONE.TXT", "a:\\sub\\..\\SUB\\one.txt"));
  EXPECT_TRUE(same_file("A:\\SUB\\ONE.TXT", "A:SUB\\.\\ONE.TXT."));
  EXPECT_FALSE(same_file("A:\\SUB\\ONE.TXT", "A:\\TWO.TXT"));
  EXPECT_FALSE(same_file("A:\\TWO.TXT", "A:\\NONE.TXT"));
  EXPECT_EQ(copy_file("A:\\TWO.TXT", "A:\\.\\TWO.TXT", malloc), kCopySameFile);
  EXPECT_EQ(remove_file("A:\\SUB"), kErrorAccessDenied);
  EXPECT_EQ(remove_file("A:\\NONE.TXT"), kErrorFileNotFound);
  EXPECT_EQ(remove_file("A:\\NOSUCH\\ONE.TXT"), kErrorPathNotFound);
  EXPECT_EQ(remove_file("A:\\SUB\\ONE.TXT"), 0);
  EXPECT_EQ(found("A:\\SUB\\*.*"), std::vector<std::string>{});
  EXPECT_EQ(found("A:\\*.*"), std::vector<std::string>{"TWO.TXT"});
  expect_clean();
}

// copy_file removes its destination after a failure; on an image nothing
// of the copy is there, and the name may lead to the old file or to one
// whose long name is another's: each stays as it was.
TEST_F(ImageDriveTest, RemovalAfterAFailedCopyLeavesTheFileItsNameLeadsTo) {
  use_image(1440);
  write_file(dir_ / "Long name file.txt", "file");
  write_file(dir_ / "OLD.TXT", "old");
  mtools_put(image_, dir_ / "Long name file.txt", "::/Long name file.txt");
  mtools_put(image_, dir_ / "OLD.TXT", "::/OLD.TXT");
  unlink((dir_ / "Long name file.txt").c_str());
  write_file(dir_ / "Long name alpha.txt", "alpha");  // LONGNA~1.TXT, as the file on the image
  reset_host_state();
  for (const char* name : {"LONGNA~1.TXT", "OLD.TXT"}) {
    SCOPED_TRACE(name);
    std::string source = std::string("C:\\") + name;
    std::string destination = std::string("A:\\") + name;
    FILE* in = open_read(source.c_str());
    ASSERT_NE(in, nullptr);
    FILE* out = open_write(destination.c_str());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite("new", 1, 3, out), 3u);
    fclose(in);
    fclose(out);  // never finished: a failed copy
    EXPECT_EQ(remove_file(destination.c_str()), 0);
  }
  expect_clean();
  EXPECT_EQ(mtools_read(image_, "::/Long name file.txt"), "file");
  EXPECT_EQ(mtools_read(image_, "::/OLD.TXT"), "old");
}

// A series' image exists in memory, with the destination's directories
// counted in its free space, until the first create onto it; a prompt with
// nothing written offers the same number again, and the next disk takes
// the same directories.
TEST_F(ImageDriveTest, ASeriesImageIsMadeAtItsFirstCreateWithItsDestination) {
  const struct {
    const char* directory;  // as the drive sees "A:\\FILES\\"
    const char* file;
    const char* on_image;
    long levels;
  } kCases[] = {
      {"FILES\\", "A:\\FILES\\ONE.TXT", "::/FILES/ONE.TXT", 1},
      {"A\\B\\", "A:\\A\\B\\ONE.TXT", "::/A/B/ONE.TXT", 2},
      {"A\\.\\X\\..\\B\\", "A:\\A\\B\\ONE.TXT", "::/A/B/ONE.TXT", 2},
  };
  const FileSize kFresh = 1457664;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    unlink((dir_ / "SET01.IMG").c_str());
    unlink((dir_ / "SET02.IMG").c_str());
    setenv("DOS_DRIVE_A", (dir_ / "SET??.IMG").c_str(), 1);
    setenv("DOS_DRIVE_A_FORMAT", "1440", 1);
    reset_host_state();
    EXPECT_EQ(disk_free_space(1), kFresh);
    ImageDrive* drive = static_cast<ImageDrive*>(drive_table().drive(1));
    ASSERT_NE(drive, nullptr);
    drive->fresh_with({c.directory, PathStart::kRoot});
    const FileSize with_directories = kFresh - 512 * c.levels;
    EXPECT_EQ(disk_free_space(1), with_directories);
    drives_at_prompt();
    EXPECT_EQ(disk_free_space(1), with_directories);
    EXPECT_FALSE(exists(dir_ / "SET01.IMG"));
    EXPECT_EQ(drive->current_path(), dir_ / "SET01.IMG") << "nothing written: the same number";

    ASSERT_TRUE(write_whole(c.file, "one"));
    EXPECT_EQ(disk_free_space(1), with_directories - 512);
    drives_at_prompt();
    EXPECT_EQ(mtools_read(dir_ / "SET01.IMG", c.on_image), "one");
    image_ = dir_ / "SET01.IMG";
    ToolRun fsck = fsck_image(image_);
    EXPECT_EQ(fsck.status, 0) << fsck.output;

    EXPECT_EQ(disk_free_space(1), with_directories);
    EXPECT_FALSE(exists(dir_ / "SET02.IMG"));
    ASSERT_TRUE(write_whole(c.file, "two"));
    drives_at_prompt();
    EXPECT_EQ(mtools_read(dir_ / "SET02.IMG", c.on_image), "two");
    image_ = dir_ / "SET02.IMG";
    expect_clean();
  }
}

// A series image that cannot be made at its first create refuses the
// whole drive, with one line that names the variable, and nothing is left.
TEST_F(ImageDriveTest, ASeriesImageThatCannotBeMadeAtItsCreateRefusesTheDrive) {
  std::string out = dir_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  std::string series = out + "/SET??.IMG";
  setenv("DOS_DRIVE_A", series.c_str(), 1);
  setenv("DOS_DRIVE_A_FORMAT", "1440", 1);
  reset_host_state();
  ASSERT_EQ(disk_free_space(1), 1457664);
  ASSERT_EQ(rmdir(out.c_str()), 0);
  bool whole_drive = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_write("A:\\ONE.TXT", &whole_drive), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "DOS_DRIVE_A: " + out + "/SET01.IMG cannot be made\n");
  EXPECT_TRUE(whole_drive);
  EXPECT_FALSE(exists(out));
}

// Copy after copy into one directory walks to it once, and again once the
// disk may have changed: here another image, whose directory lies elsewhere.
TEST_F(ImageDriveTest, ADiskChangedAtThePromptIsWalkedAgain) {
  use_image(1440);
  mtools_mkdir(image_, "::/E1");
  mtools_mkdir(image_, "::/E1/E2");
  write_file(dir_ / "SRC.TXT", "copied");
  reset_host_state();
  EXPECT_EQ(copy_file("C:\\SRC.TXT", "A:\\E1\\E2\\ONE.TXT", malloc), 6);
  EXPECT_EQ(copy_file("C:\\SRC.TXT", "A:\\E1\\E2\\TWO.TXT", malloc), 6);
  drives_at_prompt();
  unlink(image_.c_str());
  make_image(dir_, "a.img", 1440);
  write_file(dir_ / "PAD.BIN", std::string(20000, 'p'));
  mtools_put(image_, dir_ / "PAD.BIN", "::/PAD.BIN");
  mtools_mkdir(image_, "::/E1");
  mtools_mkdir(image_, "::/E1/E2");
  EXPECT_EQ(copy_file("C:\\SRC.TXT", "A:\\E1\\E2\\THREE.TXT", malloc), 6);
  EXPECT_EQ(mtools_read(image_, "::/E1/E2/THREE.TXT"), "copied");
  expect_clean();
}

TEST_F(ImageDriveTest, TheImageIsLockedWhileOpenAndFreedAtThePrompt) {
  use_image(1440);
  ASSERT_GE(disk_free_space(1), 0);
  std::unique_ptr<FatImage> other = FatImage::open(image_, &reason_);
  EXPECT_EQ(other, nullptr);
  drives_at_prompt();
  other = FatImage::open(image_, &reason_);
  ASSERT_NE(other, nullptr);
  // Held by someone else now: the drive cannot be read.
  EXPECT_EQ(disk_free_space(1), -1);
  other->close();
  other.reset();
  EXPECT_EQ(disk_free_space(1), 1457664);
}

}  // namespace
