/*
 * Checks what a drive's variables make of it, asking through platform.h for free space, root and
 * files. The tests use drive X, whose root is the fixture's directory, and set up Y and Z where
 * they need a second drive. A drive's variables are read at its first use and the result stays in
 * the shared host state, so loops that clear variables with unsetenv call reset_host_state()
 * before asking again. Messages about bad settings are caught from standard error and compared
 * whole, which also shows how often they are printed.
 */
#include "platform/posix/seam/drive_table.h"

#include <limits.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/fat/floppy_formats.h"
#include "platform/posix/seam/test_drive.h"

namespace {

using DrivesTest = DriveTest;

// A: is 1, so X: is 24 and Y: is 25; Z: at 26 is the last number that can name a drive.
const int kDriveX = 24;
const int kDriveY = 25;

// The host's own figure moves while tests run beside this one.
const long kSlack = 64L << 20;

// Block counts from statvfs are in units of f_frsize, not f_bsize, and f_bavail leaves out the
// blocks reserved for root.
long host_free(const std::string& path) {
  struct statvfs fs;
  EXPECT_EQ(statvfs(path.c_str(), &fs), 0);
  return static_cast<long>(fs.f_bavail * fs.f_frsize);
}

// The limits assume a 64-bit long: 8589934591G is (2^33 - 1) * 2^30 = 2^63 - 2^30 and still fits,
// while one G more is exactly 2^63 and does not. Blanks and signs, which strtol would accept, are
// refused, as is anything after the one suffix letter.
TEST(ParseSizeTest, Sizes) {
  const struct {
    const char* text;
    bool valid;
    long size;
  } kCases[] = {
      {"0", true, 0},
      {"1457664", true, 1457664},
      {"1440K", true, 1440L * 1024},
      {"720k", true, 720L * 1024},
      {"1M", true, 1L << 20},
      {"4G", true, 4L << 30},
      {"4g", true, 4L << 30},
      {"007", true, 7},
      {"9223372036854775807", true, LONG_MAX},
      {"9223372036854775808", false, 0},
      {"8589934591G", true, 8589934591L << 30},
      {"8589934592G", false, 0},
      {"", false, 0},
      {"K", false, 0},
      {"12Q", false, 0},
      {"1.5M", false, 0},
      {"1KB", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1T", false, 0},
  };
  for (const auto& c : kCases) {
    // No valid case expects -1, so a call that reports success without storing a size fails here.
    // What a refused text leaves in size is not checked.
    long size = -1;
    EXPECT_EQ(parse_size(c.text, &size), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(size, c.size) << c.text;
    }
  }
}

TEST_F(DrivesTest, WithoutCapacityTheHostsFreeSpace) {
  EXPECT_NEAR(disk_free_space(kDriveX), host_free(root_.path()), kSlack);
  EXPECT_NEAR(disk_free_space(0), host_free("."), kSlack);
  EXPECT_STREQ(drive_root(0), ".");
  EXPECT_EQ(drive_root(kDriveX), root_.path());
}

TEST_F(DrivesTest, UnknownDrives) {
  // An empty root variable means no drive, just as an unset one does.
  set_variable("DOS_DRIVE_Y", "");
  EXPECT_EQ(disk_free_space(kDriveY), -1);
  EXPECT_EQ(drive_root(kDriveY), nullptr);
  EXPECT_EQ(disk_free_space(3), -1);  // C:, never set here
  // The table has slots 0 to 26, so 27 and -1 lie just outside it and must be refused before they
  // index anything.
  EXPECT_EQ(disk_free_space(27), -1);
  EXPECT_EQ(disk_free_space(-1), -1);

  set_variable("DOS_DRIVE_Y", host("missing"));
  EXPECT_EQ(disk_free_space(kDriveY), -1);
  // A root may also name an image file, but these 15 bytes of text are not one, so the drive stays
  // unknown.
  write_file(host("file"), "not a directory");
  set_variable("DOS_DRIVE_Y", host("file"));
  EXPECT_EQ(disk_free_space(kDriveY), -1);
}

TEST_F(DrivesTest, CapacityLessTheFilesUnderTheRoot) {
  TempDir outside;
  write_file(outside / "big", std::string(100000, 'b'));
  write_file(host("A.DAT"), std::string(1000, 'a'));
  make_dir("sub");
  make_dir("sub/deeper");
  write_file(host("sub/B.DAT"), std::string(2000, 'b'));
  write_file(host("sub/deeper/.hidden"), std::string(300, 'c'));
  make_link(outside.path(), "linked");  // not followed
  make_link(outside / "big", "sub/BIG.LNK");
  set_variable("DOS_DRIVE_X_SIZE", "10k");
  // This leaves 6940: hidden files and files at any depth count, directories themselves do not.
  // Following either link would add the 100000 bytes of big and bring the answer down to 0.
  EXPECT_EQ(disk_free_space(kDriveX), 10240 - 1000 - 2000 - 300);
  // A root reached through a link counts what it links to.
  ASSERT_EQ(symlink(root_.path().c_str(), (outside / "drive").c_str()), 0);
  set_variable("DOS_DRIVE_Y", outside / "drive");
  set_variable("DOS_DRIVE_Y_SIZE", "10k");
  EXPECT_EQ(disk_free_space(kDriveY), 10240 - 1000 - 2000 - 300);

  // Read anew at each call.
  write_file(host("sub/deeper/C.DAT"), std::string(40, 'c'));
  // The new file was written past the drive, straight to the host, so a sum kept from an earlier
  // call would still give 6940 instead of 6900.
  EXPECT_EQ(disk_free_space(kDriveX), 10240 - 1000 - 2000 - 300 - 40);
}

TEST_F(DrivesTest, CapacityBoundedByZeroAndTheHost) {
  write_file(host("A.DAT"), std::string(5000, 'a'));
  set_variable("DOS_DRIVE_X_SIZE", "4K");
  // 4096 - 5000 is negative, and a plain subtraction would return -904; a full drive has to answer
  // 0, since -1 means an unknown drive.
  EXPECT_EQ(disk_free_space(kDriveX), 0);
  // About 8.6e15 bytes: it fits in a long but is more than the host is expected to have free, so
  // the host's figure is the smaller and wins.
  set_variable("DOS_DRIVE_X_SIZE", "8000000G");
  EXPECT_NEAR(disk_free_space(kDriveX), host_free(root_.path()), kSlack);
}

TEST_F(DrivesTest, TheAllocationUnitComesWithTheFreeSpace) {
  struct statfs fs;
  ASSERT_EQ(statfs(root_.path().c_str(), &fs), 0);
  // The first two cases expect a unit of 1, which is not claimed for a root that itself lies on
  // FAT.
  if (fs.f_type == MSDOS_SUPER_MAGIC)
    GTEST_SKIP() << "the temporary directory is on a FAT file system";
  struct Case {
    const char* setting;  // null: a plain directory
    const char* value;
    long unit;
  };
  std::vector<Case> cases = {{nullptr, nullptr, 1}, {"DOS_DRIVE_X_SIZE", "1440K", 1}};
  for (const FloppyFormat& format : kFloppyFormats)
    cases.push_back({"DOS_DRIVE_X_FORMAT", format.name, format.fat.cluster_bytes});
  for (const Case& c : cases) {
    // Both go before each case, because a size left beside a format would make the drive unknown.
    unsetenv("DOS_DRIVE_X_SIZE");
    unsetenv("DOS_DRIVE_X_FORMAT");
    if (c.setting)
      set_variable(c.setting, c.value);
    reset_host_state();
    // Zero is no case's unit, so a call that leaves unit alone is noticed.
    FileSize unit = 0;
    EXPECT_GT(disk_free_space(kDriveX, &unit), 0) << (c.value ? c.value : "plain");
    EXPECT_EQ(unit, c.unit) << (c.value ? c.value : "plain");
  }
  FileSize unit = 0;
  EXPECT_GT(disk_free_space(0, &unit), 0);
  EXPECT_GE(unit, 1);
  // An unknown drive has no unit to give.
  unit = 77;
  EXPECT_EQ(disk_free_space(kDriveY, &unit), -1);
  EXPECT_EQ(unit, 77);
}

// Only the first fault found is reported, and the cases fix the order: a format beside a size is
// refused before the size is parsed (12Q with 1440), and a bad size comes before a bad names
// setting (12Q with long). An empty value counts as set, and so as wrong.
TEST_F(DrivesTest, BadSettingsMakeTheDriveUnknown) {
  const struct {
    const char* size;    // null: unset
    const char* format;  // null: unset
    const char* names;   // null: unset
    const char* message;
  } kCases[] = {
      {"12Q", nullptr, nullptr, "DOS_DRIVE_X_SIZE: not a size: 12Q\n"},
      {"", nullptr, nullptr, "DOS_DRIVE_X_SIZE: not a size: \n"},
      {nullptr, "1.44M", nullptr, "DOS_DRIVE_X_FORMAT: not a format: 1.44M\n"},
      {nullptr, "1440K", nullptr, "DOS_DRIVE_X_FORMAT: not a format: 1440K\n"},
      {nullptr, "1441", nullptr, "DOS_DRIVE_X_FORMAT: not a format: 1441\n"},
      {nullptr, "", nullptr, "DOS_DRIVE_X_FORMAT: not a format: \n"},
      {"1440K", "1440", nullptr, "DOS_DRIVE_X_FORMAT: not with DOS_DRIVE_X_SIZE: 1440\n"},
      {"12Q", "1440", nullptr, "DOS_DRIVE_X_FORMAT: not with DOS_DRIVE_X_SIZE: 1440\n"},
      {nullptr, "1440", "long", "DOS_DRIVE_X_NAMES: not a names setting: long\n"},
      {nullptr, "1440", "SHORT", "DOS_DRIVE_X_NAMES: not a names setting: SHORT\n"},
      {nullptr, "1440", "", "DOS_DRIVE_X_NAMES: not a names setting: \n"},
      {nullptr, nullptr, "short",
       "DOS_DRIVE_X_NAMES: only with an image or DOS_DRIVE_X_FORMAT: short\n"},
      {"1440K", nullptr, "short",
       "DOS_DRIVE_X_NAMES: only with an image or DOS_DRIVE_X_FORMAT: short\n"},
      {"12Q", nullptr, "long", "DOS_DRIVE_X_SIZE: not a size: 12Q\n"},
  };
  for (const auto& c : kCases) {
    unsetenv("DOS_DRIVE_X_SIZE");
    unsetenv("DOS_DRIVE_X_FORMAT");
    unsetenv("DOS_DRIVE_X_NAMES");
    if (c.size)
      set_variable("DOS_DRIVE_X_SIZE", c.size);
    if (c.format)
      set_variable("DOS_DRIVE_X_FORMAT", c.format);
    if (c.names)
      set_variable("DOS_DRIVE_X_NAMES", c.names);
    // Forgets the drive made for the case before; otherwise its settings would stand and its
    // message would not be printed again.
    reset_host_state();
    testing::internal::CaptureStderr();
    EXPECT_EQ(disk_free_space(kDriveX), -1) << c.message;
    EXPECT_EQ(disk_free_space(kDriveX), -1) << c.message;
    EXPECT_EQ(drive_root(kDriveX), nullptr) << c.message;
    EXPECT_EQ(open_write("X:NEW.TXT"), nullptr) << c.message;
    // Once, however often the drive is used.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST_F(DrivesTest, ABadSettingIsReportedOnlyForTheDriveUsed) {
  TempDir other;
  set_variable("DOS_DRIVE_Y", other.path());
  set_variable("DOS_DRIVE_Y_SIZE", "lots");
  set_variable("DOS_DRIVE_Z", other.path());
  set_variable("DOS_DRIVE_Z_FORMAT", "1.2M");
  set_variable("DOS_DRIVE_X_FORMAT", "720");
  testing::internal::CaptureStderr();
  // An empty 720 disk offers less than its 720 * 1024 = 737280 bytes: 7168 of them are not
  // available to files.
  EXPECT_EQ(disk_free_space(kDriveX), 730112);
  EXPECT_EQ(open_read("X:NOSUCH.TXT"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(disk_free_space(kDriveY), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DOS_DRIVE_Y_SIZE: not a size: lots\n");
  testing::internal::CaptureStderr();
  // Here the first use is an open, not a question about space: whichever service comes first reads
  // the settings and reports them.
  EXPECT_EQ(open_read("Z:ANY.TXT"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DOS_DRIVE_Z_FORMAT: not a format: 1.2M\n");
}

}  // namespace
