#include "platform/posix/directory/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/host/test_child.h"
#include "platform/posix/seam/test_drive.h"

namespace {

using DirectoryTest = DriveTest;

// Host name -> DOS name, for every entry of the listing.
std::map<std::string, std::string> names_of(const std::string& host_path) {
  std::map<std::string, std::string> names;
  Directory* directory = DriveTest::listings().at(host_path);
  EXPECT_NE(directory, nullptr) << host_path;
  if (directory)
    for (const DirectoryEntry& entry : directory->entries())
      names[directory->host_name(entry)] = entry.dos_name;
  return names;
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

// A first listing is in byte order of host names, however many bytes two
// names share and whatever their bytes' values.
TEST_F(DirectoryTest, AFirstListingIsInByteOrder) {
  std::vector<std::string> names = {
      "A", "AB", "ABCDEFG", "ABCDEFGH", "ABCDEFGH.TXT", "ABCDEFGHI", "ABCDEFGH~",
      "ABCDEFGG", "ABCDEFGI", "longname one.txt", "longname two.txt", "longname.txt",
      "longnamer", "longnam", "Z", "_", "a", "~", "\x7F", "\x80", "caf\xC3\xA9",
      "caf\xC3\xA9 au lait", "cafe", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\xFF",
      "same prefix a", "same prefix b", "same prefix", "1", "10", "2"};
  make_dir("order");
  // Made in reverse, so that nothing hangs on the order of creation.
  for (size_t i = names.size(); i-- > 0;)
    touch(host("order/" + names[i]));
  std::sort(names.begin(), names.end());
  std::vector<std::string> listed;
  for (const DirectoryEntry& entry : listings().at(host("order"))->entries())
    listed.push_back(listings().at(host("order"))->host_name(entry));
  EXPECT_EQ(listed, names);
}

// The host name that a DOS name leads to, or "" for none.
std::string host_of(const std::string& host_path, const std::string& dos_name) {
  Directory* directory = DriveTest::listings().at(host_path);
  uint32_t entry = directory ? directory->find(dos_name) : Directory::kNoEntry;
  return entry != Directory::kNoEntry ? directory->host_name(entry) : "";
}

// The directory as it is after a change made outside, under a time of its own.
class ChangingDirectoryTest : public DirectoryTest {
 protected:
  void changed() {
    set_mtime(root_.path(), kLongAgo + ++changes_, 0);
    drives_at_prompt();
  }

  std::map<std::string, std::string> names() { return names_of(root_.path()); }

 private:
  int changes_ = 0;
};

TEST_F(ChangingDirectoryTest, ANameThatComesLaterTakesANewNumber) {
  touch(host("holiday b.jpeg"));
  touch(host("holiday c.jpeg"));
  changed();
  ASSERT_EQ(names()["holiday b.jpeg"], "HOLIDA~1.JPE");
  ASSERT_EQ(names()["holiday c.jpeg"], "HOLIDA~2.JPE");

  // Sorted first, yet the names listed keep theirs.
  touch(host("holiday a.jpeg"));
  changed();
  std::map<std::string, std::string> now = names();
  EXPECT_EQ(now["holiday a.jpeg"], "HOLIDA~3.JPE");
  EXPECT_EQ(now["holiday b.jpeg"], "HOLIDA~1.JPE");
  EXPECT_EQ(now["holiday c.jpeg"], "HOLIDA~2.JPE");
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~1.JPE"), "holiday b.jpeg");
  EXPECT_EQ(found("X:HOLIDA~?.JPE"),
            (std::vector<std::string>{"HOLIDA~3.JPE", "HOLIDA~1.JPE", "HOLIDA~2.JPE"}));
}

TEST_F(ChangingDirectoryTest, ANameGoneLeavesTheOthersAndItsNumberUnused) {
  touch(host("holiday b.jpeg"));
  touch(host("holiday c.jpeg"));
  changed();
  ASSERT_EQ(names()["holiday c.jpeg"], "HOLIDA~2.JPE");

  ASSERT_EQ(unlink(host("holiday b.jpeg").c_str()), 0);
  changed();
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~2.JPE"), "holiday c.jpeg");
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~1.JPE"), "");
  EXPECT_EQ(found("X:*.*"), (std::vector<std::string>{"HOLIDA~2.JPE"}));

  touch(host("holiday d.jpeg"));
  changed();
  EXPECT_EQ(names()["holiday d.jpeg"], "HOLIDA~3.JPE");

  // A name that comes back is the file it was.
  touch(host("holiday b.jpeg"));
  changed();
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~1.JPE"), "holiday b.jpeg");
}

// An 8.3 host name that is an alias already given gets an alias of its
// own: the alias still leads to its file, and to nothing once that is gone.
TEST_F(ChangingDirectoryTest, AnAliasGivenIsNoOtherFilesName) {
  touch(host("holiday b.jpeg"));
  touch(host("MAKEFILE"));
  changed();
  ASSERT_EQ(names()["holiday b.jpeg"], "HOLIDA~1.JPE");

  touch(host("HOLIDA~1.JPE"));
  touch(host("makefile"));
  changed();
  std::map<std::string, std::string> now = names();
  EXPECT_EQ(now["HOLIDA~1.JPE"], "HOLIDA~2.JPE");
  EXPECT_EQ(now["makefile"], "MAKEFI~1");
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~1.JPE"), "holiday b.jpeg");

  ASSERT_EQ(unlink(host("holiday b.jpeg").c_str()), 0);
  ASSERT_EQ(unlink(host("MAKEFILE").c_str()), 0);
  changed();
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~1.JPE"), "");
  EXPECT_EQ(host_of(root_.path(), "MAKEFILE"), "");
  EXPECT_EQ(host_of(root_.path(), "HOLIDA~2.JPE"), "HOLIDA~1.JPE");
  EXPECT_EQ(host_of(root_.path(), "MAKEFI~1"), "makefile");
}

// The same path listed again after the directory was replaced keeps the
// names of the files it still holds.
TEST_F(ChangingDirectoryTest, ADirectoryReplacedKeepsItsNames) {
  make_dir("one");
  touch(host("one/long name one.txt"));
  touch(host("one/long name two.txt"));
  set_mtime(host("one"), kLongAgo, 0);
  ASSERT_EQ(host_of(host("one"), "LONGNA~2.TXT"), "long name two.txt");

  ASSERT_EQ(rename(host("one").c_str(), host("old").c_str()), 0);
  make_dir("one");
  touch(host("one/long name two.txt"));
  touch(host("one/long name new.txt"));
  set_mtime(host("one"), kLongAgo, 0);
  drives_at_prompt();
  EXPECT_EQ(host_of(host("one"), "LONGNA~2.TXT"), "long name two.txt");
  EXPECT_EQ(host_of(host("one"), "LONGNA~1.TXT"), "");
  EXPECT_EQ(host_of(host("one"), "LONGNA~3.TXT"), "long name new.txt");
}

// Reads the directory at host_path into directory; its answer, or false
// when it cannot be opened.
bool read_into(Directory* directory, const std::string& host_path) {
  DIR* dir = opendir(host_path.c_str());
  EXPECT_NE(dir, nullptr) << host_path;
  if (!dir)
    return false;
  bool changed = directory->read(dir);
  closedir(dir);
  return changed;
}

// The index by host name is made when first asked for: made while the
// directory was empty, it still holds the names that a later reading finds.
TEST_F(DirectoryTest, NamesFoundAfterAnEmptyReadingAreKnownByHostName) {
  make_dir("late");
  Directory directory(host("late"));
  EXPECT_FALSE(read_into(&directory, host("late")));
  EXPECT_FALSE(directory.has_host_name("a.txt"));
  touch(host("late/a.txt"));
  touch(host("late/long name.txt"));
  EXPECT_TRUE(read_into(&directory, host("late")));
  EXPECT_TRUE(directory.has_host_name("a.txt"));
  EXPECT_TRUE(directory.has_host_name("long name.txt"));
  EXPECT_FALSE(directory.has_host_name("A.TXT"));
  directory.added("a.txt");  // known already: no second entry
  EXPECT_EQ(directory.entries().size(), 2u);
  EXPECT_FALSE(read_into(&directory, host("late")));
}

// The short names of an image's root, in the order of its entries, from
// mdir's lines ("NAME     EXT  size date time  long name").
std::vector<std::string> short_names(const std::string& listing) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos)
      end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (line.size() < 12 || line[0] == ' ' || line.rfind("Directory for", 0) == 0)
      continue;
    auto trimmed = [](std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
    std::string base = trimmed(line.substr(0, 8));
    std::string ext = trimmed(line.substr(9, 3));
    names.push_back(ext.empty() ? base : base + "." + ext);
  }
  return names;
}

// The aliases are those that a long-name file system makes, as mtools
// makes them for its images. Left out: "'", which mtools makes "_" though
// DOS allows it, and blanks in an extension, which mtools drops only after
// taking three characters.
TEST_F(DirectoryTest, AliasesAsMtoolsMakesThem) {
  std::string version;
  if (!test_child::run_program({"mcopy", "-V"}, &version))
    GTEST_SKIP() << "mtools is not installed";
  std::vector<std::string> names = {
      // What only a long name holds.
      "a+b=c.dat", "[brackets].txt", "semi;colon.txt", "name,with,commas", "file.t+t", "x.[a]",
      "x.a,b", "x.a+", "big.[+]x", "=", "+.+", ".x+y",
      // Dots and blanks.
      ".profile", "..hidden.rc", "...three", "a..b", "a.b.c.txt", "abc.def.ghi", "archive.tar.gz",
      "trail dot.", "a b.txt", "sp .txt", " lead.txt", "UPPER CASE.TXT", "under_score long.txt",
      // Too long, and what DOS allows.
      "abcdefgh.ijkl", "ABCDEFGHI", "lower.longext", "holiday b.jpeg", "holiday c.jpeg",
      "a~b c.txt", "ver(1){2}.txt", "caret^@#!.txt", "back`tick.txt", "-dash file"};
  for (int i = 1; i <= 12; ++i)
    names.push_back("document" + std::to_string(100 + i).substr(1) + ".txt");
  make_dir("names");
  for (const std::string& name : names)
    touch(host("names/" + name));

  // Both in byte order of the host names.
  std::sort(names.begin(), names.end());
  std::vector<std::string> aliases;
  for (const DirectoryEntry& entry : listings().at(host("names"))->entries())
    aliases.push_back(entry.dos_name);
  std::string image = host("floppy.img");
  std::string ignored;
  ASSERT_TRUE(test_child::run_program({"mkfs.fat", "-C", image, "1440"}, &ignored));
  std::vector<std::string> copy = {"mcopy", "-i", image};
  for (const std::string& name : names)
    copy.push_back(host("names/" + name));
  copy.push_back("::");
  ASSERT_TRUE(test_child::run_program(copy, &ignored));
  std::string listing;
  ASSERT_TRUE(test_child::run_program({"mdir", "-i", image, "::"}, &listing));
  EXPECT_EQ(aliases, short_names(listing)) << listing;
}

}  // namespace
