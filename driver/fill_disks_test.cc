#include "driver/fill_disks.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "driver/diskfill.h"
#include "gtest/gtest.h"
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
  int status = fill_disks(source, destination, 0xE1, 1000, limited_realloc);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(status, kStatusDriveError);
  EXPECT_EQ(err, "Too many files!\n");
  EXPECT_EQ(out, "");
}

}  // namespace
