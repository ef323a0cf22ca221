#include "driver/fill_disks.h"

#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "driver/exit_status.h"
#include "gtest/gtest.h"
#include "platform/posix/seam/test_drive.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(CompareSizeDescending, SortsLargestFirstBeyondThirtyTwoBits) {
  std::vector<FileEntry> entries;
  for (FileSize size : {FileSize{0}, FileSize{5000000000}, FileSize{1}, FileSize{2147483648},
                        FileSize{4294967295}, FileSize{1}})
    entries.push_back(FileEntry{"X", false, size, size});
  qsort(entries.data(), entries.size(), sizeof(FileEntry), compare_size_descending);
  std::vector<FileSize> sizes;
  for (const FileEntry& entry : entries)
    sizes.push_back(entry.size);
  EXPECT_EQ(sizes, (std::vector<FileSize>{5000000000, 4294967295, 2147483648, 1, 1, 0}));
}

TEST(CompareSizeDescending, GivesTheSignOfTheOrder) {
  FileEntry small{"S", false, 10, 10};
  FileEntry large{"L", false, 20, 20};
  EXPECT_EQ(compare_size_descending(&small, &large), 1);
  EXPECT_EQ(compare_size_descending(&large, &small), -1);
  EXPECT_EQ(compare_size_descending(&small, &small), 0);
}

TEST(FitsInUnits, CountsWholeUnitsWithoutOverflow) {
  const FileSize kMax = std::numeric_limits<FileSize>::max();
  const FileSize kMax32 = 0x7FFFFFFF;  // what DOS counts at most
  const struct {
    FileSize size;
    FileSize unit;
    FileSize free_bytes;
    bool fits;
    FileSize left;  // free_bytes once it was copied, when it fits
  } kCases[] = {
      {0, 512, 0, true, 0},  // an empty file takes no unit
      {0, 512, 512, true, 512},
      {1, 512, 511, false, 0},
      {1, 512, 512, true, 0},
      {512, 512, 512, true, 0},
      {513, 512, 1023, false, 0},  // fits by bytes, not by units
      {513, 512, 1024, true, 0},
      {513, 512, 1500, true, 476},
      {300, 1, 500, true, 200},
      {501, 1, 500, false, 0},
      {100, 800, 800, true, 0},  // one unit of the whole disk
      {100, 800, 799, false, 0},
      {1, 512, -1, false, 0},  // no drive
      {0, 512, -1, false, 0},
      {kMax32, 512, kMax32, false, 0},
      {kMax32 - 511, 512, kMax32, true, 511},
      {kMax - 1, 512, kMax, false, 0},  // rounded up, it would pass the largest count
      {kMax, kMax, kMax, true, 0},
      {1, kMax, kMax, true, 0},
      {1, kMax, kMax - 1, false, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(fits_in_units(c.size, c.unit, c.free_bytes), c.fits)
        << c.size << " in units of " << c.unit << " into " << c.free_bytes;
    if (c.fits) {
      EXPECT_EQ(less_allocation(c.free_bytes, c.size, c.unit), c.left)
          << c.size << " in units of " << c.unit << " from " << c.free_bytes;
    }
  }
}

TEST(LessAllocation, NeverFallsBelowZero) {
  // A source that grew past the room counted: the disk held more than that.
  EXPECT_EQ(less_allocation(1000, 1001, 1), 0);
  EXPECT_EQ(less_allocation(1000, 999, 512), 0);
  EXPECT_EQ(less_allocation(1024, 1000, 512), 0);
  EXPECT_EQ(less_allocation(0, std::numeric_limits<FileSize>::max(), 512), 0);
}

// Lets the list grow to a few records, then refuses.
int grants_left = 0;
void* limited_realloc(void* block, size_t size) {
  if (grants_left-- <= 0)
    return nullptr;
  return realloc(block, size);
}

TEST(FillDisks, ListThatCannotGrowEndsWithTooManyFiles) {
  TempDir dir;
  for (int i = 0; i < 40; ++i)
    write_file(dir / ("F" + std::to_string(i) + ".DAT"), std::string(i, 'x'));
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  PathName source("*.DAT");
  char destination[] = "A:";
  grants_left = 1;  // room for the first records only
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = fill_disks(source, "*.DAT", destination, 0xE1, {1000, 1, {-1, 0}}, limited_realloc);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(status, kStatusDriveError);
  EXPECT_EQ(err, "Too many files!\n");
  EXPECT_EQ(out, "");
}

using FillDisksSource = DriveTest;

// A source one character too long to compose names nothing, though its
// directory is there: it must say so, as a missing directory does.
TEST_F(FillDisksSource, TooLongToComposeIsAnError) {
  std::string dir;
  std::string dos_dir = "X:";
  for (int level = 0; level < 13; ++level) {
    dir += "DIRECT" + std::to_string(10 + level) + "/";
    dos_dir += "\\DIRECT" + std::to_string(10 + level);
    make_dir(dir);
  }
  write_file(host(dir + "DEEP.DA"), "deep");  // a source path of 127 characters
  const struct {
    const char* name;
    size_t length;  // of the source text
    int status;
    const char* out;
    bool error;
  } kCases[] = {
      {"DEEP.D?", 127, kStatusOk, "DEEP.DA      \t4\n", false},
      {"DEEP.D??", 128, kStatusDriveError, "", true},
  };
  for (const auto& c : kCases) {
    std::string text = dos_dir + "\\" + c.name;
    ASSERT_EQ(text.size(), c.length);
    PathName source(text.c_str());
    char destination[] = "X:\\";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = fill_disks(source, text.c_str(), destination, 0xE1, {1000, 1, {-1, 0}});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << text.size();
    EXPECT_EQ(out, c.out) << text.size();
    EXPECT_EQ(err, c.error ? "Error reading " + text + ".\n" : "") << text.size();
    EXPECT_EQ(exists(root_ / "DEEP.DA"), !c.error) << text.size();
    unlink((root_ / "DEEP.DA").c_str());
  }
}

}  // namespace
