#include "platform/posix/directory.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/test_drive.h"

namespace {

using DirectoryTest = DriveTest;

// Host name -> DOS name, for every entry of the listing.
std::map<std::string, std::string> names_of(const std::string& host_path) {
  std::map<std::string, std::string> names;
  Directory* directory = directory_at(host_path);
  EXPECT_NE(directory, nullptr) << host_path;
  if (directory)
    for (const DirectoryEntry& entry : directory->entries())
      names[entry.host_name] = entry.dos_name;
  return names;
}

bool has_dos_name(const std::string& host_path, const std::string& dos_name) {
  Directory* directory = directory_at(host_path);
  return directory && directory->find(dos_name);
}

void touch(const std::string& path) { write_file(path, ""); }

// A directory time that is long past, so that the listing is trusted and
// a change shows only through the time.
const time_t kLongAgo = 1000000000;

TEST_F(DirectoryTest, NamesAndAliases) {
  const struct {
    const char* host_name;
    const char* dos_name;
  } kCases[] = {
      {"README.TXT", "README.TXT"},
      {"notes.txt", "NOTES.TXT"},
      {"HOLIDA~1.JPE", "HOLIDA~1.JPE"},   // a real 8.3 name keeps its own
      {"holiday.jpeg", "HOLIDA~2.JPE"},   // so the alias moves on
      {"holidays.jpeg", "HOLIDA~3.JPE"},
      {".profile", "PROFIL~1"},
      {"MAKEFILE", "MAKEFILE"},           // first of the case twins in byte order
      {"Makefile", "MAKEFI~1"},
      {"makefile", "MAKEFI~2"},
      {"a b", "AB~1"},
      {"Program Files", "PROGRA~1"},      // a directory
  };
  // Made in reverse, so that nothing hangs on the order of creation.
  for (size_t i = std::size(kCases); i-- > 0;) {
    if (std::string(kCases[i].host_name) == "Program Files")
      make_dir(kCases[i].host_name);
    else
      touch(host(kCases[i].host_name));
  }
  std::map<std::string, std::string> names = names_of(root_.path());
  EXPECT_EQ(names.size(), std::size(kCases));
  for (const auto& c : kCases)
    EXPECT_EQ(names[c.host_name], c.dos_name) << c.host_name;
}

TEST_F(DirectoryTest, NumbersOfTwoDigitsShortenTheBase) {
  touch(host("DOCUM~10.TXT"));
  for (int i = 1; i <= 11; ++i) {
    char name[32];
    snprintf(name, sizeof name, "document%02d.txt", i);
    touch(host(name));
  }
  std::map<std::string, std::string> names = names_of(root_.path());
  EXPECT_EQ(names["document01.txt"], "DOCUME~1.TXT");
  EXPECT_EQ(names["document09.txt"], "DOCUME~9.TXT");
  EXPECT_EQ(names["document10.txt"], "DOCUM~11.TXT");
  EXPECT_EQ(names["document11.txt"], "DOCUM~12.TXT");
  EXPECT_EQ(names["DOCUM~10.TXT"], "DOCUM~10.TXT");
}

TEST_F(DirectoryTest, ListsOnlyDirectories) {
  touch(host("FILE.TXT"));
  EXPECT_EQ(directory_at(host("FILE.TXT")), nullptr);
  EXPECT_EQ(directory_at(host("NOSUCH")), nullptr);
}

TEST_F(DirectoryTest, SeesChangesMadeOutside) {
  touch(host("OLD.TXT"));
  set_mtime(root_.path(), kLongAgo, 0);
  ASSERT_TRUE(has_dos_name(root_.path(), "OLD.TXT"));

  touch(host("NEW.TXT"));
  set_mtime(root_.path(), kLongAgo + 1, 0);
  EXPECT_TRUE(has_dos_name(root_.path(), "NEW.TXT"));
}

TEST_F(DirectoryTest, SeesAnotherDirectoryAtTheSamePath) {
  make_dir("one");
  touch(host("one/FIRST.TXT"));
  set_mtime(host("one"), kLongAgo, 0);
  ASSERT_TRUE(has_dos_name(host("one"), "FIRST.TXT"));

  ASSERT_EQ(rename(host("one").c_str(), host("two").c_str()), 0);
  make_dir("one");
  touch(host("one/SECOND.TXT"));
  set_mtime(host("one"), kLongAgo, 0);
  EXPECT_TRUE(has_dos_name(host("one"), "SECOND.TXT"));
  EXPECT_FALSE(has_dos_name(host("one"), "FIRST.TXT"));
}

// A name made within the file system's tick of the listing may leave the
// directory's time as it was; such a listing is not trusted. (A time of
// whole seconds stands for a file system that ticks in seconds.)
TEST_F(DirectoryTest, ReadsARecentListingAgain) {
  touch(host("FIRST.TXT"));
  time_t now = time(nullptr);
  set_mtime(root_.path(), now, 0);
  ASSERT_TRUE(has_dos_name(root_.path(), "FIRST.TXT"));

  touch(host("SECOND.TXT"));
  set_mtime(root_.path(), now, 0);
  EXPECT_TRUE(has_dos_name(root_.path(), "SECOND.TXT"));
}

}  // namespace
