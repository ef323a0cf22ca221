#include "platform/posix/directory.h"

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
#include "platform/posix/test_child.h"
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
      names[directory->host_name(entry)] = entry.dos_name;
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

// Past the file system's tick, after which a listing is checked again.
void wait_a_tick() { usleep(25000); }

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

// Another process's change shows within a tick, with no prompt between.
TEST_F(DirectoryTest, SeesChangesMadeOutside) {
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
TEST_F(DirectoryTest, ReadsOnlyWhenChanged) {
  touch(host("OLD.TXT"));
  set_mtime(root_.path(), kLongAgo, 0);
  Directory* directory = directory_at(root_.path());
  ASSERT_NE(directory, nullptr);
  for (int i = 0; i < 3; ++i) {
    wait_a_tick();
    ASSERT_EQ(directory_at(root_.path()), directory);
  }
  EXPECT_EQ(directory->reads(), 1u);

  touch(host("NEW.TXT"));
  set_mtime(root_.path(), kLongAgo + 1, 0);
  wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "NEW.TXT"));
  EXPECT_EQ(directory->reads(), 2u);
}

// The run's own names keep the listing, however many ticks they take, and
// a change made outside after them is still seen.
TEST_F(DirectoryTest, OwnChangesKeepTheListing) {
  Directory* directory = directory_at(root_.path());
  ASSERT_NE(directory, nullptr);
  wait_a_tick();
  directory_at(root_.path());  // past its tick: a fresh directory is read once more
  unsigned reads = directory->reads();
  for (int i = 0; i < 4; ++i) {
    std::string name = "MINE" + std::to_string(i) + ".TXT";
    touch(host(name));
    directory->added(name);
    wait_a_tick();
    ASSERT_EQ(directory_at(root_.path()), directory);
    EXPECT_TRUE(directory->find(name)) << name;
  }
  EXPECT_EQ(directory->reads(), reads);

  // Within the tick of the run's last change, so its time may not move.
  touch(host("THEIRS.TXT"));
  check_directories_again();
  EXPECT_TRUE(has_dos_name(root_.path(), "THEIRS.TXT"));
  EXPECT_EQ(directory->reads(), reads + 1);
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
  check_directories_again();  // as at a prompt
  EXPECT_TRUE(has_dos_name(host("one"), "SECOND.TXT"));
  EXPECT_FALSE(has_dos_name(host("one"), "FIRST.TXT"));
}

// A name made within the file system's tick of the listing may leave the
// directory's time as it was; such a listing is read again at its next
// check. (A time of whole seconds stands for a file system that ticks in
// seconds.)
TEST_F(DirectoryTest, ReadsARecentListingAgain) {
  touch(host("FIRST.TXT"));
  time_t now = time(nullptr);
  set_mtime(root_.path(), now, 0);
  ASSERT_TRUE(has_dos_name(root_.path(), "FIRST.TXT"));

  touch(host("SECOND.TXT"));
  set_mtime(root_.path(), now, 0);
  wait_a_tick();
  EXPECT_TRUE(has_dos_name(root_.path(), "SECOND.TXT"));
}

// The host name that a DOS name leads to, or "" for none.
std::string host_of(const std::string& host_path, const std::string& dos_name) {
  Directory* directory = directory_at(host_path);
  const DirectoryEntry* entry = directory ? directory->find(dos_name) : nullptr;
  return entry ? directory->host_name(*entry) : "";
}

// The directory as it is after a change made outside, under a time of its own.
class ChangingDirectoryTest : public DirectoryTest {
 protected:
  void changed() {
    set_mtime(root_.path(), kLongAgo + ++changes_, 0);
    check_directories_again();  // as at a prompt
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
  check_directories_again();
  EXPECT_EQ(host_of(host("one"), "LONGNA~2.TXT"), "long name two.txt");
  EXPECT_EQ(host_of(host("one"), "LONGNA~1.TXT"), "");
  EXPECT_EQ(host_of(host("one"), "LONGNA~3.TXT"), "long name new.txt");
}

// Runs a program with these arguments; what it wrote on standard output,
// and whether it ended well.
bool run_tool(const std::vector<std::string>& args, std::string* out) {
  test_child::Pipe pipe;
  pid_t child = test_child::fork_child([&] {
    dup2(pipe.write_end.get(), STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
  });
  pipe.write_end.reset();
  *out = test_child::read_to_end(pipe.read_end.get());
  return test_child::wait_child(child) == test_child::exited(0);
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
  if (!run_tool({"mcopy", "-V"}, &version))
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
  for (const DirectoryEntry& entry : directory_at(host("names"))->entries())
    aliases.push_back(entry.dos_name);
  std::string image = host("floppy.img");
  std::string ignored;
  ASSERT_TRUE(run_tool({"mkfs.fat", "-C", image, "1440"}, &ignored));
  std::vector<std::string> copy = {"mcopy", "-i", image};
  for (const std::string& name : names)
    copy.push_back(host("names/" + name));
  copy.push_back("::");
  ASSERT_TRUE(run_tool(copy, &ignored));
  std::string listing;
  ASSERT_TRUE(run_tool({"mdir", "-i", image, "::"}, &listing));
  EXPECT_EQ(aliases, short_names(listing)) << listing;
}

}  // namespace
