#include "platform/posix/directory/resolve.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/seam/test_drive.h"

namespace {

// The drive is one level down, so that a path climbing out of it would find
// the decoy README.TXT above.
class ResolveTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    write_file(host("README.TXT"), "decoy above the drive");
    make_dir("drive");
    set_variable("DOS_DRIVE_X", host("drive"));
    write_file(in_drive("README.TXT"), "readme");
    write_file(in_drive("holiday.jpeg"), "jpeg");
    write_file(in_drive("Long Name.txt"), "long");
    make_dir("drive/Sub");
    write_file(in_drive("Sub/inner.txt"), "inner");
    write_file(in_drive("Sub/Long Name.txt"), "long inner");
    make_dir("drive/Sub/Deeper");
    write_file(in_drive("Sub/Deeper/FILE.DAT"), "deep");
    make_dir("drive/long directory name");
    write_file(in_drive("long directory name/X.TXT"), "x");
    make_link("Sub", "drive/linkdir");
  }

  std::string in_drive(const std::string& name) const { return host("drive/" + name); }
};

bool same_inode(const std::string& a, const std::string& b) {
  struct stat st_a;
  struct stat st_b;
  return stat(a.c_str(), &st_a) == 0 && stat(b.c_str(), &st_b) == 0 &&
         st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
}

struct Case {
  const char* dos_path;
  PathKind kind;
  const char* host;  // below the drive's root
};

const Case kCases[] = {
    {"X:README.TXT", PathKind::kEntry, "README.TXT"},
    {"X:\\README.TXT", PathKind::kEntry, "README.TXT"},
    {"x:readme.txt", PathKind::kEntry, "README.TXT"},
    {"X:README.TXT.", PathKind::kEntry, "README.TXT"},
    {"X:HOLIDA~1.JPE", PathKind::kEntry, "holiday.jpeg"},
    {"X:holida~1.jpe", PathKind::kEntry, "holiday.jpeg"},
    {"X:SUB\\INNER.TXT", PathKind::kEntry, "Sub/inner.txt"},
    {"X:\\sub.\\inner.txt", PathKind::kEntry, "Sub/inner.txt"},
    {"X:SUB\\DEEPER\\FILE.DAT", PathKind::kEntry, "Sub/Deeper/FILE.DAT"},
    {"X:.\\SUB\\.\\INNER.TXT", PathKind::kEntry, "Sub/inner.txt"},
    {"X:SUB\\..\\README.TXT", PathKind::kEntry, "README.TXT"},
    {"X:SUB\\DEEPER\\..\\..\\SUB\\INNER.TXT", PathKind::kEntry, "Sub/inner.txt"},
    {"X:LONGDI~1\\X.TXT", PathKind::kEntry, "long directory name/X.TXT"},
    {"X:LINKDIR\\INNER.TXT", PathKind::kEntry, "Sub/inner.txt"},
    {"X:SUB", PathKind::kEntry, "Sub"},
    // Never above the drive's root.
    {"X:..\\README.TXT", PathKind::kEntry, "README.TXT"},
    {"X:\\..\\..\\README.TXT", PathKind::kEntry, "README.TXT"},
    {"X:SUB\\..\\..\\README.TXT", PathKind::kEntry, "README.TXT"},
    {"X:LINKDIR\\..\\README.TXT", PathKind::kEntry, "README.TXT"},
    // Directories.
    {"X:", PathKind::kDirectory, ""},
    {"X:\\", PathKind::kDirectory, ""},
    {"X:..", PathKind::kDirectory, ""},
    {"X:SUB\\", PathKind::kDirectory, "Sub"},
    {"X:SUB\\DEEPER\\..", PathKind::kDirectory, "Sub"},
    // New names keep their spelling, less a trailing dot.
    {"X:NEW.TXT", PathKind::kNew, "NEW.TXT"},
    {"X:Sub\\New.Txt.", PathKind::kNew, "Sub/New.Txt"},
    {"X:README", PathKind::kNew, "README"},
    {"X:README.TXT..", PathKind::kNew, "README.TXT."},  // one dot goes, not two
    {"X:New Long Name.txt", PathKind::kNew, "New Long Name.txt"},
    // Nothing.
    {"X:README.TXT\\", PathKind::kNone, nullptr},
    {"X:SUB/INNER.TXT", PathKind::kNone, nullptr},  // "/" separates nothing
    {"X:../README.TXT", PathKind::kNone, nullptr},
    {"X:SUB\\../../README.TXT", PathKind::kNone, nullptr},
    {"X:...", PathKind::kNone, nullptr},  // less its trailing dot, the parent
    {"X:\\...", PathKind::kNone, nullptr},
    {"X:SUB\\...", PathKind::kNone, nullptr},
    {"X:....", PathKind::kNone, nullptr},
    // A long name is no DOS name, nor a new one while its host file is there.
    {"X:holiday.jpeg", PathKind::kNone, nullptr},
    {"X:holiday.jpeg.", PathKind::kNone, nullptr},
    {"X:Long Name.txt", PathKind::kNone, nullptr},
    {"X:Long Name.txt.", PathKind::kNone, nullptr},
    {"X:SUB\\Long Name.txt", PathKind::kNone, nullptr},
    {"X:long directory name", PathKind::kNone, nullptr},
    // No directory to hold the name.
    {"X:NOSUCH\\README.TXT", PathKind::kNoDirectory, nullptr},
    {"X:README.TXT\\X", PathKind::kNoDirectory, nullptr},  // a file is no directory
    {"X:SUB\\\\INNER.TXT", PathKind::kNoDirectory, nullptr},
    {"X:\\\\README.TXT", PathKind::kNoDirectory, nullptr},
    {"X:...\\README.TXT", PathKind::kNoDirectory, nullptr},
    {"X:long directory name\\X.TXT", PathKind::kNoDirectory, nullptr},
    {"Q:README.TXT", PathKind::kNoDirectory, nullptr},  // no such drive
    {"Q:", PathKind::kNoDirectory, nullptr},
};

TEST_F(ResolveTest, OnADrive) {
  for (const Case& c : kCases) {
    ResolvedPath resolved = resolve_path(c.dos_path);
    EXPECT_EQ(resolved.kind, c.kind) << c.dos_path;
    if (resolved.kind != c.kind || !c.host)
      continue;
    std::string expected = std::string(c.host).empty() ? host("drive") : in_drive(c.host);
    if (c.kind == PathKind::kNew) {
      EXPECT_EQ(resolved.host_path, expected) << c.dos_path;
    } else {
      EXPECT_TRUE(same_inode(resolved.host_path, expected))
          << c.dos_path << " gave " << resolved.host_path;
    }
  }
}

bool same_resolution(const ResolvedPath& a, const ResolvedPath& b) {
  return a.kind == b.kind && a.host_path == b.host_path && a.directory == b.directory &&
         a.entry == b.entry && a.root == b.root && a.directories == b.directories &&
         a.name == b.name;
}

// What follows "X:" or "X:\\" in each case on the drive.
std::vector<std::string> rests_on_x() {
  std::vector<std::string> rests;
  for (const Case& c : kCases)
    if (c.dos_path[0] == 'X')
      rests.push_back(c.dos_path + 2 + (c.dos_path[2] == '\\'));
  return rests;
}

// A walk into a path that held another walk keeps its strings' room and
// nothing else of it: after every case, every case comes out as it does
// into a fresh path.
TEST_F(ResolveTest, AWalkLeavesNothingOfTheOneBefore) {
  // A directory whose path is as long as Sub's.
  make_dir("drive/Bus");
  write_file(in_drive("Bus/inner.txt"), "inner");
  Listings listings;
  std::string base = host("drive");
  WalkStart start = {base, true};
  std::vector<std::string> rests = rests_on_x();
  rests.insert(rests.begin(), {"BUS\\INNER.TXT", "BUS\\NEW.TXT"});
  for (const std::string& before : rests) {
    for (const std::string& rest : rests) {
      ResolvedPath fresh;
      walk_path(listings, start, rest.c_str(), &fresh);
      ResolvedPath reused;
      walk_path(listings, start, before.c_str(), &reused);
      walk_path(listings, start, rest.c_str(), &reused);
      EXPECT_TRUE(same_resolution(reused, fresh)) << before << " then " << rest;
    }
  }
}

// A path in a directory that an earlier walk reached answers as the whole
// walk does, whatever path the kept directory and the result held before.
TEST_F(ResolveTest, AKeptDirectoryAnswersAsTheWholeWalk) {
  Listings listings;
  std::string base = host("drive");
  WalkStart start = {base, true};
  std::vector<std::string> rests = rests_on_x();
  WalkedDirectory walked;
  ResolvedPath reused;
  for (const std::string& before : rests) {
    for (const std::string& rest : rests) {
      ResolvedPath whole;
      walk_path(listings, start, rest.c_str(), &whole);
      size_t separator = rest.rfind('\\');
      size_t length = separator == std::string::npos ? 0 : separator + 1;
      walk_path(listings, start, before.c_str(), &reused);
      if (!walk_directory(listings, start, rest.c_str(), &walked)) {
        EXPECT_EQ(whole.kind, PathKind::kNoDirectory) << rest;
        continue;
      }
      walk_from(listings, start, walked, std::string_view(rest).substr(length), &reused);
      EXPECT_TRUE(same_resolution(reused, whole)) << before << " then " << rest;
    }
  }
}

// Without a drive letter, paths start at the working directory, and ".."
// leaves it as the host does.
TEST_F(ResolveTest, WithoutADrive) {
  enter(in_drive("Sub"));
  const Case kRelative[] = {
      {"INNER.TXT", PathKind::kEntry, "Sub/inner.txt"},
      {"deeper\\file.dat", PathKind::kEntry, "Sub/Deeper/FILE.DAT"},
      {"..\\README.TXT", PathKind::kEntry, "README.TXT"},
      {"..\\..\\README.TXT", PathKind::kEntry, "../README.TXT"},
      {"", PathKind::kDirectory, "Sub"},
      {".", PathKind::kDirectory, "Sub"},
      {"..", PathKind::kDirectory, ""},
      {"NEW.TXT", PathKind::kNew, nullptr},
      {"\\\\X", PathKind::kNoDirectory, nullptr},
      // A colon after anything but a letter names no drive, nor a file here.
      {"@:BIG.DAT", PathKind::kNoDirectory, nullptr},
      {"1:X", PathKind::kNoDirectory, nullptr},
      {"[:X", PathKind::kNoDirectory, nullptr},
      {"\xC4:X", PathKind::kNoDirectory, nullptr},
  };
  for (const Case& c : kRelative) {
    ResolvedPath resolved = resolve_path(c.dos_path);
    EXPECT_EQ(resolved.kind, c.kind) << c.dos_path;
    if (c.host) {
      EXPECT_TRUE(same_inode(resolved.host_path, in_drive(c.host)))
          << c.dos_path << " gave " << resolved.host_path;
    }
  }
  EXPECT_EQ(resolve_path("NEW.TXT").host_path, "./NEW.TXT");
}

// The host file under a long name is neither found nor made anew by that
// spelling: a copy to it is refused, and only that name is.
TEST_F(ResolveTest, ALongNameSpelledOutIsRefusedAlone) {
  for (const char* dos_path : {"X:Long Name.txt", "X:Long Name.txt."}) {
    bool whole_drive = true;
    EXPECT_EQ(open_write(dos_path, &whole_drive), nullptr) << dos_path;
    EXPECT_FALSE(whole_drive) << dos_path;
  }
  EXPECT_EQ(read_file(in_drive("Long Name.txt")), "long");
  bool whole_drive = true;
  FILE* stream = open_write("X:NEW.TXT", &whole_drive);
  ASSERT_NE(stream, nullptr);
  fclose(stream);
}

TEST_F(ResolveTest, FromTheHostRoot) {
  EXPECT_TRUE(same_inode(resolve_path("\\").host_path, "/"));
  EXPECT_TRUE(same_inode(resolve_path("\\..\\..").host_path, "/"));
  ResolvedPath proc = resolve_path("\\proc\\SELF");
  EXPECT_EQ(proc.kind, PathKind::kEntry);
  EXPECT_TRUE(same_inode(proc.host_path, "/proc/self"));
}

TEST_F(ResolveTest, PatternsNameTheirDirectory) {
  const struct {
    const char* pattern;
    const char* directory;  // below the drive's root; null: none
    const char* last;
  } kPatterns[] = {
      {"X:*.*", "", "*.*"},
      {"X:\\SUB\\*.TXT", "Sub", "*.TXT"},
      {"X:SUB\\..\\..\\R*", "", "R*"},
      {"X:SUB\\", "Sub", ""},
      {"X:NOSUCH\\*.*", nullptr, nullptr},
      {"X:README.TXT\\*.*", nullptr, nullptr},
      {"Q:*.*", nullptr, nullptr},
  };
  for (const auto& c : kPatterns) {
    std::string last;
    Directory* directory = resolve_pattern(c.pattern, &last);
    bool resolved = directory != nullptr;
    EXPECT_EQ(resolved, c.directory != nullptr) << c.pattern;
    if (!resolved || !c.directory)
      continue;
    std::string expected = *c.directory ? in_drive(c.directory) : host("drive");
    EXPECT_TRUE(same_inode(directory->host_path(), expected)) << c.pattern;
    EXPECT_EQ(last, c.last) << c.pattern;
  }
}

// Host paths as the host itself resolves them, links and all.
std::string real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

bool is_within(const std::string& path, const std::string& root) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// Every spelling made of these parts stays on the drive: what it names, or
// the directory a new name would be made in, is the root or below it.
TEST_F(ResolveTest, NoSpellingLeavesTheDrive) {
  const char* kParts[] = {"",     ".",          "..",   "...",      "....",
                          ". .",  "SUB",        "SUB.", "LINKDIR",  "DEEPER",
                          "..\\", "README.TXT", "NEW",  "LONGDI~1", "README.TXT."};
  std::string root = real_path(host("drive"));
  ASSERT_FALSE(root.empty());
  std::vector<std::string> paths = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& path : paths)
      for (const char* part : kParts)
        longer.push_back(path.empty() ? part : path + "\\" + part);
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  for (const std::string& path : paths) {
    for (const char* drive : {"X:", "X:\\"}) {
      std::string dos_path = drive + path;
      ResolvedPath resolved = resolve_path(dos_path.c_str());
      if (resolved.kind == PathKind::kNone || resolved.kind == PathKind::kNoDirectory)
        continue;
      std::string where = resolved.host_path;
      if (resolved.kind == PathKind::kNew) {
        EXPECT_NE(resolved.name, ".") << dos_path;
        EXPECT_NE(resolved.name, "..") << dos_path;
        where = where.substr(0, where.rfind('/'));
      }
      std::string real = real_path(where);
      EXPECT_TRUE(is_within(real, root)) << dos_path << " gave " << resolved.host_path;
    }
  }
}

}  // namespace
