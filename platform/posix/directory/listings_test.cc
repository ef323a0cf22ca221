#include "platform/posix/directory/listings.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/posix/seam/test_drive.h"

namespace {

using ListingsTest = DriveTest;

bool has_dos_name(const std::string& host_path, const std::string& dos_name) {
  Directory* directory = DriveTest::listings().at(host_path);
  return directory && directory->find(dos_name) != Directory::kNoEntry;
}

void touch(const std::string& path) { write_file(path, ""); }

// A directory time that is long past, so that the listing is trusted and
// a change shows only through the time.
const time_t kLongAgo = 1000000000;

TEST_F(ListingsTest, ListsOnlyDirectories) {
  touch(host("FILE.TXT"));
  EXPECT_EQ(listings().at(host("FILE.TXT")), nullptr);
  EXPECT_EQ(listings().at(host("NOSUCH")), nullptr);
}

// Another process's change shows within a tick, with no prompt between.
TEST_F(ListingsTest, SeesChangesMadeOutside) {
  touch(host("OLD.TXT"));
  set_mtime(root_.path(), kLongAgo, 0);
  ASSERT_TRUE(has_dos_name(root_.path(), "OLD.TXT"));

  touch(host("NEW.TXT"));
  set_mtime(root_.path(), kLongAgo + 1, 0);
  wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "NEW.TXT"));
}

// A listing is looked at no more than once a tick, and read again only
// when someone changed the directory.
TEST_F(ListingsTest, ReadsOnlyWhenChanged) {
  touch(host("OLD.TXT"));
  set_mtime(root_.path(), kLongAgo, 0);
  Directory* directory = listings().at(root_.path());
  ASSERT_NE(directory, nullptr);
  for (int i = 0; i < 3; ++i) {
    wait_a_tick();
    ASSERT_EQ(listings().at(root_.path()), directory);
  }
  EXPECT_EQ(listings().reads(root_.path()), 1u);

  touch(host("NEW.TXT"));
  set_mtime(root_.path(), kLongAgo + 1, 0);
  wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "NEW.TXT"));
  EXPECT_EQ(listings().reads(root_.path()), 2u);
}

// The run's own names keep the listing, however many ticks they take, and
// a change made outside after them is still seen.
TEST_F(ListingsTest, OwnChangesKeepTheListing) {
  Directory* directory = listings().at(root_.path());
  ASSERT_NE(directory, nullptr);
  wait_a_tick();
  listings().at(root_.path());  // past its tick: a fresh directory is read once more
  unsigned reads = listings().reads(root_.path());
  for (int i = 0; i < 4; ++i) {
    std::string name = "MINE" + std::to_string(i) + ".TXT";
    touch(host(name));
    listings().added(root_.path(), name);
    wait_a_tick();
    ASSERT_EQ(listings().at(root_.path()), directory);
    EXPECT_NE(directory->find(name), Directory::kNoEntry) << name;
  }
  EXPECT_EQ(listings().reads(root_.path()), reads);

  // Within the tick of the run's last change, so its time may not move.
  touch(host("THEIRS.TXT"));
  drives_at_prompt();
  EXPECT_TRUE(has_dos_name(root_.path(), "THEIRS.TXT"));
  EXPECT_EQ(listings().reads(root_.path()), reads + 1);
}

// A name that someone else makes in the tick of the run's own change may
// share its time. The listing keeps that time as the run's, yet reads the
// directory again at the next look that finds no change of the run's,
// however long after it comes.
TEST_F(ListingsTest, SeesAChangeInTheTickOfTheRunsOwn) {
  ASSERT_NE(listings().at(root_.path()), nullptr);
  touch(host("MINE.TXT"));
  listings().added(root_.path(), "MINE.TXT");
  touch(host("THEIRS.TXT"));
  wait_a_tick();
  listings().at(root_.path());
  for (int i = 0; i < 3; ++i)
    wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "THEIRS.TXT"));
}

TEST_F(ListingsTest, SeesAnotherDirectoryAtTheSamePath) {
  make_dir("one");
  touch(host("one/FIRST.TXT"));
  set_mtime(host("one"), kLongAgo, 0);
  ASSERT_TRUE(has_dos_name(host("one"), "FIRST.TXT"));

  ASSERT_EQ(rename(host("one").c_str(), host("two").c_str()), 0);
  make_dir("one");
  touch(host("one/SECOND.TXT"));
  set_mtime(host("one"), kLongAgo, 0);
  drives_at_prompt();
  EXPECT_TRUE(has_dos_name(host("one"), "SECOND.TXT"));
  EXPECT_FALSE(has_dos_name(host("one"), "FIRST.TXT"));
}

// A name made within the file system's tick of the listing may leave the
// directory's time as it was; such a listing is read again at its next
// look. (A time of whole seconds stands for a file system that ticks in
// seconds.)
TEST_F(ListingsTest, ReadsARecentListingAgain) {
  touch(host("FIRST.TXT"));
  time_t now = time(nullptr);
  set_mtime(root_.path(), now, 0);
  ASSERT_TRUE(has_dos_name(root_.path(), "FIRST.TXT"));

  touch(host("SECOND.TXT"));
  set_mtime(root_.path(), now, 0);
  wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "SECOND.TXT"));
}

// What a drive that counts its room hears: every change seen that was not
// the run's own, its own changes read again to find one hiding under them,
// and nothing for a change of the run's alone.
TEST(CountingListingsTest, TellTheChangesOthersMade) {
  TempDir dir;
  int told = 0;
  Listings listings(true, [&] { ++told; });
  write_file(dir / "OLD.TXT", "");
  set_mtime(dir.path(), kLongAgo, 0);
  ASSERT_NE(listings.at(dir.path()), nullptr);
  EXPECT_EQ(told, 0) << "a first reading";

  write_file(dir / "MINE.TXT", "");
  listings.added(dir.path(), "MINE.TXT");
  wait_a_tick();
  ASSERT_NE(listings.at(dir.path()), nullptr);
  EXPECT_EQ(told, 0) << "the run's own name";
  EXPECT_EQ(listings.reads(dir.path()), 2u) << "read again to see what its time may hide";

  write_file(dir / "MORE.TXT", "");
  listings.added(dir.path(), "MORE.TXT");
  write_file(dir / "THEIRS.TXT", "");
  wait_a_tick();
  ASSERT_NE(listings.at(dir.path()), nullptr);
  EXPECT_EQ(told, 1) << "a name made in the tick of the run's";

  write_file(dir / "LATER.TXT", "");
  set_mtime(dir.path(), kLongAgo + 1, 0);
  wait_a_tick();
  Directory* directory = listings.at(dir.path());
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(told, 2) << "a time the run does not explain";
  EXPECT_NE(directory->find("LATER.TXT"), Directory::kNoEntry);
}

}  // namespace
