// DOS paths resolved over a small real tree with links: no path on a
// lettered drive resolves above that drive's root, as the real path of what
// it names shows; a path whose drive is no letter, or a letter DOS does not
// know, names nothing; and a path of plain names, "." and ".." resolves
// where a walk written out here says.
//
// Input: one DOS path per line. Bytes below 20h stand for pieces of paths
// (drives, names of the tree, dots, separators), 7Fh for a long name.
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/directory/resolve.h"
#include "platform/posix/seam/drive_table.h"
#include "platform/posix/seam/host_state.h"
#include "tests/fuzz/alias_oracle.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/drive_hooks.h"
#include "tests/support/temp_dir.h"

namespace {

// Byte 0Ah ends a line, so it stands for nothing; the last piece is 7Fh's.
// clang-format off
const char* const kPieces[] = {
    "X:",          "x:",           "Y:",       "\\",            // 00h
    "..",          ".",            "...",      "SUB",           // 04h
    "sub",         "DEEP",         "",         "UP",            // 08h
    "SELF",        "FLINK",        "\\\\",     "README.TXT",    // 0Ch
    "readme.txt.", "LONGNA~1.TXT", "LOOP",     "DANGLE",        // 10h
    "TOSUB",       "NEW.TXT",      "FILE.DAT", "Q:",            // 14h
    "..\\",        "....",         ". .",      "/",             // 18h
    ":",           "X:\\",         "1:",       "\\..\\..\\..",  // 1Ch
    "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
};
// clang-format on

struct Tree {
  std::string top;
  std::string roots[2];       // host roots of X: and Y:, as the drive table has them
  std::string real_roots[2];  // and their real paths
};

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

void make(const std::string& path, bool directory) {
  if (directory ? mkdir(path.c_str(), 0700) != 0 : creat(path.c_str(), 0600) < 0)
    abort();
}

void link_to(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0)
    abort();
}

// X: is a link to drive/, Y: is drive/sub; every link stays inside the
// drive that holds it.
const Tree& tree() {
  static Tree made;
  if (!made.top.empty())
    return made;
  static TempDir top;
  made.top = top.path();
  std::string drive = made.top + "/drive";
  make(drive, true);
  make(drive + "/README.TXT", false);
  make(drive + "/Long Name.txt", false);
  make(drive + "/sub", true);
  make(drive + "/sub/deep", true);
  make(drive + "/sub/deep/FILE.DAT", false);
  link_to("..", drive + "/sub/deep/UP");
  link_to(".", drive + "/sub/SELF");
  link_to("deep/FILE.DAT", drive + "/sub/FLINK");
  link_to("LOOP", drive + "/LOOP");
  link_to("missing", drive + "/DANGLE");
  link_to("sub", drive + "/TOSUB");
  make(made.top + "/outside", true);
  make(made.top + "/outside/SECRET.TXT", false);
  link_to("drive", made.top + "/root");
  made.roots[0] = made.top + "/root";
  made.roots[1] = drive + "/sub";
  setenv("DOS_DRIVE_X", made.roots[0].c_str(), 1);
  setenv("DOS_DRIVE_Y", made.roots[1].c_str(), 1);
  reset_host_state();
  for (int i = 0; i < 2; ++i)
    made.real_roots[i] = real_path(made.roots[i]);
  return made;
}

std::string expanded(const std::string& line) {
  std::string path;
  for (unsigned char c : line) {
    if (c < sizeof kPieces / sizeof kPieces[0] - 1)
      path += kPieces[c];
    else if (c == 0x7F)
      path += kPieces[sizeof kPieces / sizeof kPieces[0] - 1];  // the long name
    else
      path += static_cast<char>(c);
  }
  return path;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// 0 for X:, 1 for Y:, -1 for any other drive letter or none.
int known_drive(const std::string& path) {
  if (path.size() < 2 || path[1] != ':')
    return -1;
  char letter = oracle_upper(path[0]);
  return letter == 'X' ? 0 : letter == 'Y' ? 1 : -1;
}

bool under(const std::string& path, const std::string& root) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string joined(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The kinds that name something to open or make; every other kind names
// nothing.
bool names_something(PathKind kind) {
  return kind == PathKind::kEntry || kind == PathKind::kNew || kind == PathKind::kDirectory;
}

std::string kind_name(PathKind kind) {
  switch (kind) {
    case PathKind::kEntry:
      return "an entry";
    case PathKind::kNew:
      return "a new name";
    case PathKind::kDirectory:
      return "a directory";
    default:
      return "nothing";
  }
}

// The listing that the drive of dos_path keeps at host_path, or null.
const Directory* listing_of(const std::string& dos_path, const std::string& host_path) {
  DrivePath path;
  int number = 0;
  if (!drive_for(dos_path.c_str(), &path, &number))
    return nullptr;
  DirectoryDrive* drive = directory_drive(number);
  return drive ? DriveTestHooks::listings(*drive).kept(host_path) : nullptr;
}

// What a path names must lie inside its drive: the real path of the name
// itself, or of its directory when the name leads nowhere (a new name, a
// broken link, a loop).
void check_inside(const std::string& dos_path, const ResolvedPath& resolved,
                  const std::string& real_root) {
  if (!names_something(resolved.kind))
    return;
  std::string where = shown(dos_path) + " gave " + shown(resolved.host_path);
  std::string real = real_path(resolved.host_path);
  if (real.empty())
    real = real_path(parent_of(resolved.host_path));
  FUZZ_CHECK(!real.empty(), where + ", whose directory does not exist");
  FUZZ_CHECK(under(real, real_root), where + ", really " + real + ", outside " + real_root);
  if (resolved.kind == PathKind::kDirectory) {
    FUZZ_CHECK(is_directory(resolved.host_path), where + ", no directory");
    return;
  }
  FUZZ_CHECK(!resolved.directory.empty(), where + ", without its directory");
  std::string name = resolved.host_path.substr(resolved.host_path.rfind('/') + 1);
  FUZZ_CHECK(resolved.host_path == joined(resolved.directory, name),
             where + ", not in its directory");
  FUZZ_CHECK(under(real_path(resolved.directory), real_root),
             where + ", in a directory outside the drive");
  if (resolved.kind == PathKind::kEntry) {
    const Directory* listing = listing_of(dos_path, resolved.directory);
    FUZZ_CHECK(listing && resolved.entry != Directory::kNoEntry &&
                   listing->host_name(resolved.entry) == name,
               where + ", not its entry");
    FUZZ_CHECK(exists(resolved.host_path), where + ", which does not exist");
    return;
  }
  FUZZ_CHECK(!name.empty() && name != "." && name != "..", where + ", a new name " + shown(name));
  FUZZ_CHECK(!exists(resolved.host_path), where + ", new yet there");
}

// A component that the plain walk below understands.
bool is_plain(const std::string& part) {
  if (part == "." || part == "..")
    return true;
  std::string name = !part.empty() && part.back() == '.' ? part.substr(0, part.size() - 1) : part;
  return oracle_short_name(name);
}

std::vector<std::string> components(const std::string& rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t separator = rest.find('\\', start);
    parts.push_back(rest.substr(start, separator - start));
    if (separator == std::string::npos)
      return parts;
    start = separator + 1;
  }
}

// The host name in directory whose DOS name is part, in any case and
// without one trailing dot; the tree's one long name has its first alias.
std::string host_name_in(const std::string& directory, const std::string& part) {
  std::string wanted = oracle_upper(part.back() == '.' ? part.substr(0, part.size() - 1) : part);
  const char* const names[] = {"README.TXT", "Long Name.txt", "sub",  "deep",   "FILE.DAT", "UP",
                               "SELF",       "FLINK",         "LOOP", "DANGLE", "TOSUB"};
  for (const char* name : names) {
    std::string dos_name = std::string(name) == "Long Name.txt" ? "LONGNA~1.TXT" : name;
    if (oracle_upper(dos_name) == wanted && exists(joined(directory, name)))
      return name;
  }
  return std::string();
}

// Walks a path of plain components as the host layer promises: "." stays,
// ".." goes up but never above the drive's root, a name is found by its DOS
// name. Gives false when the walk cannot say (a component not plain).
bool plain_walk(const std::string& dos_path, const std::string& root, PathKind* kind,
                std::string* host_path) {
  std::string rest = dos_path.substr(2);
  if (!rest.empty() && rest[0] == '\\')
    rest.erase(0, 1);
  std::vector<std::string> parts = components(rest);
  std::vector<std::string> names;
  auto here = [&] {
    std::string path = root;
    for (const std::string& name : names)
      path = joined(path, name);
    return path;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (last && part.empty())
      break;
    if (!is_plain(part))
      return false;
    if (part == ".")
      continue;
    if (part == "..") {
      if (!names.empty())
        names.pop_back();
      continue;
    }
    std::string name = host_name_in(here(), part);
    if (last) {
      *kind = name.empty() ? PathKind::kNew : PathKind::kEntry;
      *host_path =
          joined(here(), name.empty() ? part.substr(0, part.find_last_not_of('.') + 1) : name);
      return true;
    }
    if (name.empty() || !is_directory(joined(here(), name))) {
      *kind = PathKind::kNone;
      return true;
    }
    names.push_back(name);
  }
  *kind = PathKind::kDirectory;
  *host_path = here();
  return true;
}

// Paths without a drive are host paths (the working directory's, or from
// the host's root), which no drive bounds: they are left alone here.
void check_path(const std::string& dos_path) {
  const Tree& made = tree();
  bool names_drive = dos_path.size() >= 2 && dos_path[1] == ':';
  if (!names_drive)
    return;
  ResolvedPath resolved = resolve_path(dos_path.c_str());
  ResolvedPath again = resolve_path(dos_path.c_str());
  FUZZ_CHECK(resolved.kind == again.kind && resolved.host_path == again.host_path,
             shown(dos_path) + " resolved two ways");
  int drive = known_drive(dos_path);
  if (drive < 0 || !is_letter(dos_path[0])) {
    FUZZ_CHECK(!names_something(resolved.kind),
               shown(dos_path) + " names no drive, yet gave " + shown(resolved.host_path));
    return;
  }
  check_inside(dos_path, resolved, made.real_roots[drive]);

  PathKind kind;
  std::string host_path;
  if (!plain_walk(dos_path, made.roots[drive], &kind, &host_path))
    return;
  FUZZ_CHECK(
      kind_name(resolved.kind) == kind_name(kind),
      shown(dos_path) + " gave " + kind_name(resolved.kind) + ", expected " + kind_name(kind));
  if (names_something(kind))
    FUZZ_CHECK(resolved.host_path == host_path,
               shown(dos_path) + " gave " + resolved.host_path + ", expected " + host_path);

  std::string last;
  if (Directory* directory = resolve_pattern(dos_path.c_str(), &last))
    FUZZ_CHECK(under(real_path(directory->host_path()), made.real_roots[drive]),
               shown(dos_path) + " searches " + directory->host_path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tree();
  for (const std::string& line : input_lines(data, size))
    check_path(expanded(line));
  return 0;
}
