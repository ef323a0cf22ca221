#include "platform/posix/resolve.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/letters.h"
#include "platform/posix/dos_name.h"

namespace {

bool is_dot(std::string_view part) { return part == "."; }
bool is_dot_dot(std::string_view part) { return part == ".."; }

// "README." is "README"; "." and ".." keep their dots.
std::string_view without_trailing_dot(std::string_view part) {
  if (is_dot(part) || is_dot_dot(part) || part.empty() || part.back() != '.')
    return part;
  return part.substr(0, part.size() - 1);
}

// What a name is found by among DOS names: upper-cased, less a trailing dot.
std::string dos_key(std::string_view part) {
  std::string key(without_trailing_dot(part));
  for (char& c : key)
    c = static_cast<char>(to_upper(c));
  return key;
}

// "/" is an ordinary character in DOS, so a name holding one is no host
// name either: it could only lead somewhere else; nor is one of dots alone
// ("..." less its trailing dot is the parent).
bool can_be_host_name(std::string_view name) {
  return name.find_first_not_of('.') != std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

bool is_directory(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a walk down a DOS path stands on the host: its host path, kept as
// it goes rather than joined again at each step.
class Walk {
 public:
  Walk(Listings& listings, const WalkStart& start)
      : listings_(listings), start_(start), host_path_(start.base) {}

  const std::string& host_path() const { return host_path_; }
  Directory* directory() const { return listings_.at(host_path_); }
  const std::string& base() const { return start_.base; }
  const std::vector<std::string>& names() const { return names_; }

  // Moves into one directory component; false when it names none.
  bool enter(std::string_view part);

 private:
  void push(std::string_view name);
  void pop();

  Listings& listings_;
  const WalkStart& start_;
  std::string host_path_;
  std::vector<std::string> names_;
};

void Walk::push(std::string_view name) {
  names_.emplace_back(name);
  if (host_path_.back() != '/')
    host_path_ += '/';
  host_path_ += name;
}

// As joined again from the base and the names left.
void Walk::pop() {
  names_.pop_back();
  host_path_ = start_.base;
  for (const std::string& name : names_)
    host_path_ = join_path(host_path_, name);
}

bool Walk::enter(std::string_view part) {
  if (is_dot(part))
    return true;
  if (is_dot_dot(part)) {
    // "README.TXT\.." is no way back: a file has no parent to go up from.
    if (!names_.empty() && !is_directory(host_path_))
      return false;
    if (!start_.clamped)
      push(part);  // the working directory's parent is the host's
    else if (!names_.empty())
      pop();
    return true;
  }
  Directory* here = directory();
  uint32_t entry = here ? here->find(dos_key(part)) : Directory::kNoEntry;
  if (entry == Directory::kNoEntry)
    return false;
  push(here->host_name(entry));
  return true;
}

// Walks every component but the last, which it gives; false when one is not
// a directory.
bool walk_to_last(const char* rest, Walk* walk, std::string_view* last) {
  for (const char* separator; (separator = strchr(rest, '\\')) != nullptr; rest = separator + 1)
    if (!walk->enter(std::string_view(rest, static_cast<size_t>(separator - rest))))
      return false;
  *last = rest;
  return true;
}

}  // namespace

ResolvedPath walk_path(Listings& listings, const WalkStart& start, const char* rest) {
  ResolvedPath resolved;
  Walk walk(listings, start);
  std::string_view last;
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
  std::string_view name = without_trailing_dot(last);
  resolved.entry = directory->find(dos_key(name));
  bool found = resolved.entry != Directory::kNoEntry;
  // A host name that DOS does not see under this spelling (a long name) is
  // no new name either: making it would meet the file that holds it.
  if (!found && (!can_be_host_name(name) || directory->has_host_name(std::string(name))))
    return resolved;
  resolved.kind = found ? PathKind::kEntry : PathKind::kNew;
  resolved.name = found ? std::string(directory->host_name(resolved.entry)) : std::string(name);
  resolved.directory = directory->host_path();
  resolved.host_path = join_path(resolved.directory, resolved.name);
  resolved.root = walk.base();
  resolved.directories = walk.names();
  return resolved;
}

Directory* walk_pattern(Listings& listings, const WalkStart& start, const char* rest,
                        std::string* last) {
  Walk walk(listings, start);
  std::string_view part;
  if (!walk_to_last(rest, &walk, &part))
    return nullptr;
  *last = part;
  return walk.directory();
}
