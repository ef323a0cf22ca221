#include "platform/posix/resolve.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/posix/dos_name.h"

namespace {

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

bool is_directory(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a walk down a DOS path stands on the host.
class Walk {
 public:
  Walk(Listings& listings, const WalkStart& start) : listings_(listings), start_(start) {}

  std::string host_path() const;
  Directory* directory() const { return listings_.at(host_path()); }
  const std::string& base() const { return start_.base; }
  const std::vector<std::string>& names() const { return names_; }

  // Moves into one directory component; false when it names none.
  bool enter(const std::string& part);

 private:
  Listings& listings_;
  const WalkStart& start_;
  std::vector<std::string> names_;
};

std::string Walk::host_path() const {
  std::string path = start_.base;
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
    if (!start_.clamped)
      names_.push_back(part);  // the working directory's parent is the host's
    else if (!names_.empty())
      names_.pop_back();
    return true;
  }
  Directory* here = directory();
  uint32_t entry =
      here ? here->find(dos_upper(without_trailing_dot(part))) : Directory::kNoEntry;
  if (entry == Directory::kNoEntry)
    return false;
  names_.push_back(here->host_name(entry));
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

// Walks every component but the last; false when one is not a directory.
bool walk_to_last(const char* rest, Walk* walk, std::string* last) {
  std::vector<std::string> parts = split(rest);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!walk->enter(parts[i]))
      return false;
  *last = parts.back();
  return true;
}

}  // namespace

ResolvedPath walk_path(Listings& listings, const WalkStart& start, const char* rest) {
  ResolvedPath resolved;
  Walk walk(listings, start);
  std::string last;
  if (!walk_to_last(rest, &walk, &last)) {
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
  resolved.entry = directory->find(dos_upper(name));
  bool found = resolved.entry != Directory::kNoEntry;
  // A host name that DOS does not see under this spelling (a long name) is
  // no new name either: making it would meet the file that holds it.
  if (!found && (!can_be_host_name(name) || directory->has_host_name(name)))
    return resolved;
  resolved.kind = found ? PathKind::kEntry : PathKind::kNew;
  resolved.name = found ? directory->host_name(resolved.entry) : name;
  resolved.directory = directory->host_path();
  resolved.host_path = join_path(resolved.directory, resolved.name);
  resolved.root = walk.base();
  resolved.directories = walk.names();
  return resolved;
}

Directory* walk_pattern(Listings& listings, const WalkStart& start, const char* rest,
                        std::string* last) {
  Walk walk(listings, start);
  if (!walk_to_last(rest, &walk, last))
    return nullptr;
  return walk.directory();
}
