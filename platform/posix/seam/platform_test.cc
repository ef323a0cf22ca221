// The services under allocations that fail: each call gives its failure,
// and nothing half made is left behind.
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "copy/copy_file.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/fat/fat_test_tools.h"
#include "platform/posix/seam/test_drive.h"

namespace {

// From the armed count on, every operator new of the binary fails.
long allocations_before_failure = -1;  // -1: none fails
bool failed_an_allocation = false;

}  // namespace

// Replaces the binary's own, every form of it alike (as the sanitizers
// check that each block goes back the way it came), so that the host
// layer's containers and strings run out of memory where a test says;
// unarmed, it is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (allocations_before_failure == 0) {
    failed_an_allocation = true;
    return nullptr;
  }
  if (allocations_before_failure > 0)
    --allocations_before_failure;
  return malloc(size ? size : 1);
}
void* operator new(size_t size) {
  if (void* block = operator new(size, std::nothrow))
    return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

namespace {

// Every allocation from the count-th on fails while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(long count) {
    failed_an_allocation = false;
    allocations_before_failure = count;
  }
  ~FailingAllocations() { allocations_before_failure = -1; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  bool failed() const { return failed_an_allocation; }
};

// More than any call here makes: a loop that gets this far never ends.
const long kMostAllocations = 100000;

// The bytes of a file by DOS path, or "(none)".
std::string dos_file(const char* path) {
  FILE* in = open_read(path);
  if (!in)
    return "(none)";
  std::string bytes;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0)
    bytes.append(buffer, got);
  fclose(in);
  return bytes;
}

class NoMemory : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    for (int i = 0; i < 40; ++i)
      write_file(host("FILE" + std::to_string(i) + ".DAT"), std::string(i, 'x'));
    write_file(host("long source name.dat"), std::string(5000, 's'));
  }

  // Drive Z: is a fresh 1440K image, kept apart from X:.
  void use_image() { set_variable("DOS_DRIVE_Z", make_image(images_, "z.img", 1440)); }

  TempDir images_;
};

// On a host directory and on an image that holds the same files.
TEST_F(NoMemory, ASearchCutShortSaysSo) {
  std::vector<const char*> patterns = {"X:\\*.*"};
  if (have_fat_tools()) {
    use_image();
    for (const std::string& name : found("X:\\*.*"))
      ASSERT_GE(copy_file(("X:\\" + name).c_str(), ("Z:\\" + name).c_str()), 0) << name;
    patterns.push_back("Z:\\*.*");
  }
  for (const char* pattern : patterns) {
    reset_host_state();
    std::vector<std::string> all = found(pattern);
    ASSERT_EQ(all.size(), 41u) << pattern;
    long count = 0;
    for (;; ++count) {
      ASSERT_LT(count, kMostAllocations) << pattern;
      reset_host_state();
      std::vector<std::string> names;
      names.reserve(all.size());  // the test's own allocations come first
      int first_error = 0;
      int next_error = 0;
      FailingAllocations failing(count);
      for (const SearchRecord* record = find_first(pattern, 0, &first_error); record;
           record = find_next(&next_error))
        names.push_back(record->name);
      if (!failing.failed()) {
        EXPECT_EQ(names, all) << pattern;
        break;
      }
      // The names it gave are the listing's first ones, and it ended by
      // saying it had no memory, not as if no more matched.
      EXPECT_TRUE(first_error == kErrorNotEnoughMemory || next_error == kErrorNotEnoughMemory)
          << pattern << " after " << count << " allocations: " << first_error << ", "
          << next_error;
      ASSERT_LE(names.size(), all.size()) << pattern;
      EXPECT_TRUE(std::equal(names.begin(), names.end(), all.begin())) << pattern << count;
    }
    EXPECT_GT(count, 0) << pattern;
  }
}

// A copy that runs out of memory anywhere, onto a host directory, one with
// a size, or an image: it is there whole, or it failed and is not there.
TEST_F(NoMemory, ACopyIsWholeOrFailedAndAbsent) {
  TempDir sized;
  set_variable("DOS_DRIVE_Y", sized.path());
  set_variable("DOS_DRIVE_Y_SIZE", "1M");
  bool images = have_fat_tools();
  if (images)
    use_image();
  const std::string source(5000, 's');
  for (const char* destination : {"X:\\COPY.DAT", "Y:\\COPY.DAT", "Z:\\COPY.DAT"}) {
    if (destination[0] == 'Z' && !images)
      continue;
    long count = 0;
    for (;; ++count) {
      ASSERT_LT(count, kMostAllocations) << destination;
      reset_host_state();
      remove_file(destination);
      reset_host_state();
      FileSize result;
      bool failed;
      {
        FailingAllocations failing(count);
        result = copy_file("X:\\LONGSO~1.DAT", destination);
        failed = failing.failed();
      }
      reset_host_state();  // an image is written out and closed
      std::string copy = dos_file(destination);
      if (!failed) {
        EXPECT_EQ(result, static_cast<FileSize>(source.size())) << destination;
        EXPECT_EQ(copy, source) << destination;
        break;
      }
      if (result >= 0)
        EXPECT_EQ(copy, source) << destination << " after " << count << " allocations";
      else
        EXPECT_EQ(copy, "(none)") << destination << " after " << count << " allocations";
    }
    EXPECT_GT(count, 0) << destination;
  }
}

// Short of memory, what a directory can take and what a copy needs are
// told right or on the safe side: no room that is known, the most entries.
TEST_F(NoMemory, RoomAndEntriesErrOnTheSafeSide) {
  TempDir floppy;
  set_variable("DOS_DRIVE_Y", floppy.path());
  set_variable("DOS_DRIVE_Y_FORMAT", "1440");
  std::vector<const char*> drives = {"Y:\\"};
  if (have_fat_tools()) {
    use_image();
    drives.push_back("Z:\\");
  }
  for (const char* directory : drives) {
    std::string destination = std::string(directory) + "LONGSO~1.DAT";
    reset_host_state();
    ASSERT_GE(disk_free_space(directory[0] - 'A' + 1), 0);
    DirectoryRoom all = {-2, -2};
    ASSERT_TRUE(directory_room(directory, &all)) << directory;
    long needed = entries_needed("X:\\LONGSO~1.DAT", destination.c_str());
    EXPECT_EQ(needed, directory[0] == 'Z' ? 3 : 1) << directory;
    long count = 0;
    for (;; ++count) {
      ASSERT_LT(count, kMostAllocations) << directory;
      reset_host_state();
      DirectoryRoom room = {-2, -2};
      bool known;
      long asked;
      bool failed;
      {
        FailingAllocations failing(count);
        disk_free_space(directory[0] - 'A' + 1);
        known = directory_room(directory, &room);
        asked = entries_needed("X:\\LONGSO~1.DAT", destination.c_str());
        failed = failing.failed();
      }
      if (known) {
        EXPECT_EQ(room.free_entries, all.free_entries) << directory << count;
        EXPECT_EQ(room.unit_entries, all.unit_entries) << directory << count;
      }
      EXPECT_TRUE(asked == needed || asked == 21) << directory << count << ": " << asked;
      if (!failed) {
        EXPECT_TRUE(known) << directory;
        EXPECT_EQ(asked, needed) << directory;
        break;
      }
    }
    EXPECT_GT(count, 0) << directory;
  }
}

}  // namespace
