#include "platform/posix/resolve.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/platform.h"
#include "platform/posix/dos_name.h"
#include "platform/posix/host.h"

namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int drive_number(char letter) { return (letter & ~0x20) - 'A' + 1; }

// "@:" or "1:" names no drive, rather than a file of that name here.
bool names_a_drive(const char* dos_path) { return dos_path[0] != '\0' && dos_path[1] == ':'; }

bool is_dot(const std::string& part) { return part == "."; }
bool is_dot_dot(const std::string& part) { return part == ".."; }

// "README." is "README"; "." and ".." keep their dots.
std::string without_trailing_dot(const std::string& part) {
  if (is_dot(part) || is_dot_dot(part) || part.empty() || part.back() != '.')
    return part;
  return part.substr(0, part.size() - 1);
}

// "/" is an ordinary character in DOS, so a name holding one is no host
// name either: it could only lead somewhere else; nor is one of dots alone
// ("..." less its trailing dot is the parent).
bool can_be_host_name(const std::string& name) {
  return name.find_first_not_of('.') != std::string::npos &&
         name.find('/') == std::string::npos;
}

// A host name that DOS does not see under this spelling (a long name) is no
// new name: making it would meet the file that holds it.
bool is_taken(const std::string& host_path) {
  struct stat st;
  return lstat(host_path.c_str(), &st) == 0;
}

bool is_directory(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a walk down a DOS path stands on the host.
class Walk {
 public:
  // Reads the drive and the root; the rest of the path is left in *rest.
  bool start(const char* dos_path, const char** rest);

  std::string host_path() const;
  Directory* directory() const { return directory_at(host_path()); }
  int drive() const { return drive_; }
  const std::string& base() const { return base_; }
  const std::vector<std::string>& names() const { return names_; }

  // Moves into one directory component; false when it names none.
  bool enter(const std::string& part);

 private:
  int drive_ = 0;
  std::string base_;
  bool clamped_ = false;  // ".." stops at base_, as at a DOS drive's root
  std::vector<std::string> names_;
};

bool Walk::start(const char* dos_path, const char** rest) {
  if (names_a_drive(dos_path)) {
    if (!is_drive_letter(dos_path[0]))
      return false;
    drive_ = drive_number(dos_path[0]);
    const char* root = drive_root(drive_);
    if (!root)
      return false;
    base_ = root;
    clamped_ = true;
    dos_path += 2;
    if (*dos_path == '\\')
      ++dos_path;
  } else if (dos_path[0] == '\\') {
    base_ = "/";
    clamped_ = true;
    ++dos_path;
  } else {
    base_ = drive_root(0);
    clamped_ = false;
  }
  *rest = dos_path;
  return true;
}

std::string Walk::host_path() const {
  std::string path = base_;
  for (const std::string& name : names_)
    path = join_path(path, name);
  return path;
}

bool Walk::enter(const std::string& part) {
  if (is_dot(part))
    return true;
  if (is_dot_dot(part)) {
    // "README.TXT\.." is no way back: a file has no parent to go up from.
    if (!names_.empty() && !is_directory(host_path()))
      return false;
    if (!clamped_)
      names_.push_back(part);  // the working directory's parent is the host's
    else if (!names_.empty())
      names_.pop_back();
    return true;
  }
  Directory* here = directory();
  const DirectoryEntry* entry = here ? here->find(dos_upper(without_trailing_dot(part))) : nullptr;
  if (!entry)
    return false;
  names_.push_back(here->host_name(*entry));
  return true;
}

// The components between the separators; the last one may be empty.
std::vector<std::string> split(const char* rest) {
  std::vector<std::string> parts;
  for (;;) {
    const char* separator = strchr(rest, '\\');
    if (!separator) {
      parts.emplace_back(rest);
      return parts;
    }
    parts.emplace_back(rest, separator);
    rest = separator + 1;
  }
}

// Walks every component but the last: 0, else the DOS error code of a drive
// that DOS does not know, or of a component that is not a directory.
int walk_to_last(const char* dos_path, Walk* walk, std::string* last) {
  const char* rest = nullptr;
  if (!dos_path || !walk->start(dos_path, &rest))
    return kErrorInvalidDrive;
  std::vector<std::string> parts = split(rest);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!walk->enter(parts[i]))
      return kErrorPathNotFound;
  *last = parts.back();
  return 0;
}

// Walks dos_path down the listings.
ResolvedPath walk_path(const char* dos_path) {
  ResolvedPath resolved;
  Walk walk;
  std::string last;
  if (walk_to_last(dos_path, &walk, &last) != 0) {
    if (dos_path)
      resolved.kind = PathKind::kNoDirectory;
    return resolved;
  }
  if (last.empty() || is_dot(last) || is_dot_dot(last)) {
    // "README.TXT\" names no directory.
    if (walk.enter(last.empty() ? "." : last) && is_directory(walk.host_path())) {
      resolved.kind = PathKind::kDirectory;
      resolved.host_path = walk.host_path();
    }
    return resolved;
  }
  Directory* directory = walk.directory();
  if (!directory) {
    resolved.kind = PathKind::kNoDirectory;
    return resolved;
  }
  std::string name = without_trailing_dot(last);
  resolved.directory = directory;
  resolved.entry = directory->find(dos_upper(name));
  if (!resolved.entry && !can_be_host_name(name))
    return resolved;
  std::string host_name = resolved.entry ? directory->host_name(*resolved.entry) : name;
  std::string host_path = join_path(directory->host_path(), host_name);
  if (!resolved.entry && is_taken(host_path))
    return resolved;
  resolved.kind = resolved.entry ? PathKind::kEntry : PathKind::kNew;
  resolved.name = host_name;
  resolved.host_path = host_path;
  resolved.drive = walk.drive();
  resolved.root = walk.base();
  resolved.directories = walk.names();
  return resolved;
}

// The last few resolutions, by DOS path: a copy resolves its source and its
// destination once for the same-file check, the opens, the date and a
// removal. Each holds while no listing changed and its directories would
// not be checked again yet.
struct Remembered {
  std::string dos_path;
  ResolvedPath resolved;
  unsigned long generation = 0;
  long long made_at = 0;
};

const int kRemembered = 2;

Remembered& remembered(int slot) {
  static Remembered last[kRemembered];
  return last[slot];
}

bool still_holds(const Remembered& last, const char* dos_path, long long now) {
  return last.generation == listing_generation() && now - last.made_at < kCheckInterval &&
         last.dos_path == dos_path;
}

// A path from the working directory is walked each time, as that may move.
bool is_from_working_directory(const char* dos_path) {
  return !names_a_drive(dos_path) && dos_path[0] != '\\';
}

}  // namespace

ResolvedPath resolve_path(const char* dos_path) {
  if (!dos_path || is_from_working_directory(dos_path))
    return walk_path(dos_path);
  long long now = checked_clock();
  for (int slot = 0; slot < kRemembered; ++slot)
    if (still_holds(remembered(slot), dos_path, now))
      return remembered(slot).resolved;
  ResolvedPath resolved = walk_path(dos_path);
  static int next = 0;
  Remembered& last = remembered(next);
  next = (next + 1) % kRemembered;
  last.dos_path = dos_path;
  last.resolved = resolved;
  last.generation = listing_generation();
  last.made_at = now;
  return resolved;
}

bool resolve_pattern(const char* dos_path, Directory** directory, std::string* last,
                     int* error) {
  Walk walk;
  int walked = walk_to_last(dos_path, &walk, last);
  *directory = walked == 0 ? walk.directory() : nullptr;
  if (!*directory && error)
    *error = walked != 0 ? walked : kErrorPathNotFound;
  return *directory != nullptr;
}
