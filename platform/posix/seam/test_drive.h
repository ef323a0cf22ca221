// Test helpers: temporary directories as DOS drives, and a fresh host
// state for each test.
#ifndef DISKFILL_PLATFORM_POSIX_SEAM_TEST_DRIVE_H_
#define DISKFILL_PLATFORM_POSIX_SEAM_TEST_DRIVE_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/directory/listings.h"
#include "platform/posix/seam/drive_table.h"
#include "platform/posix/seam/host_state.h"
#include "tests/support/drive_hooks.h"
#include "tests/support/temp_dir.h"

// The names a search yields, in order.
inline std::vector<std::string> found(const char* pattern, unsigned char attributes = 0) {
  std::vector<std::string> names;
  for (const SearchRecord* record = find_first(pattern, attributes); record;
       record = find_next())
    names.push_back(record->name);
  return names;
}

// Until the clock that the listings read has moved on by more than a tick,
// after which a listing is looked at again at its next use.
inline void wait_a_tick() {
  long long past = listing_clock() + kListingTick;
  while (listing_clock() <= past)
    usleep(1000);
}

// Drive X: is a temporary directory; the working directory stays as it is
// unless a test moves into the drive with enter().
class DriveTest : public ::testing::Test {
 public:
  // The listings of drive X:.
  static Listings& listings() {
    return DriveTestHooks::listings(*directory_drive('X' - 'A' + 1));
  }

 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    set_variable("DOS_DRIVE_X", root_.path());
  }

  void TearDown() override {
    for (const std::string& name : variables_)
      unsetenv(name.c_str());
    reset_host_state();
    ASSERT_EQ(chdir(old_cwd_), 0);
  }

  // The variables are read at the first use of a drive after this.
  void set_variable(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    variables_.insert(name);
    reset_host_state();
  }



  void enter(const std::string& host_dir) { ASSERT_EQ(chdir(host_dir.c_str()), 0); }

  std::string host(const std::string& name) const { return root_ / name; }

  void make_dir(const std::string& name) const {
    if (mkdir(host(name).c_str(), 0755) != 0)
      throw std::runtime_error("cannot make " + name);
  }

  void make_link(const std::string& target, const std::string& name) const {
    if (symlink(target.c_str(), host(name).c_str()) != 0)
      throw std::runtime_error("cannot link " + name);
  }

  TempDir root_;

 private:
  std::set<std::string> variables_;
  char old_cwd_[4096];
};

#endif  // DISKFILL_PLATFORM_POSIX_SEAM_TEST_DRIVE_H_
