#include "platform/posix/directory/resolve.h"

#include <vector>

#include "platform/posix/drive/dos_path.h"
#include "platform/posix/host/dos_name.h"
#include "platform/posix/host/host_path.h"

namespace {

// The entry that DOS finds name by (a component less its trailing dot): its
// DOS name or alias, upper-cased. No DOS name is as long as the key's room,
// so a longer name finds none.
uint32_t find_dos_name(const Directory& directory, std::string_view name) {
  char key[kDosNameSize];
  if (!dos_upper_into(name, key))
    return Directory::kNoEntry;
  return directory.find(std::string_view(key, name.size()));
}

// "/" is an ordinary character in DOS, so a name holding one is no host
// name either: it could only lead somewhere else.
bool can_be_host_name(std::string_view name) { return name.find('/') == std::string_view::npos; }

// Where a walk down a DOS path stands on the host: its host path, kept as
// it goes rather than joined again at each step, and the host names of the
// directories below the start, both in strings of the caller's.
class Walk : public DosPathWalker {
 public:
  // From where host_path and names stand: the start, or a directory that
  // an earlier walk reached.
  Walk(Listings& listings, const WalkStart& start, std::string* host_path,
       std::vector<std::string>* names)
      : listings_(listings), start_(start), host_path_(*host_path), names_(*names) {}

  void begin() {
    host_path_ = start_.base;
    names_.clear();
  }

  const std::string& host_path() const { return host_path_; }
  Directory* directory() const { return listings_.at(host_path_); }
  const std::string& base() const { return start_.base; }

  // A name is taken whether it is a directory or not: the listing that the
  // next step asks for, or the check at the end, tells.
  bool enter(std::string_view name) override;
  bool leave() override;

 private:
  void push(std::string_view name);
  void pop();

  Listings& listings_;
  const WalkStart& start_;
  std::string& host_path_;
  std::vector<std::string>& names_;
};

// path/name, with one slash between them.
void append_name(std::string* path, std::string_view name) {
  if (path->back() != '/')
    *path += '/';
  *path += name;
}

void Walk::push(std::string_view name) {
  names_.emplace_back(name);
  append_name(&host_path_, name);
}

// As joined again from the base and the names left.
void Walk::pop() {
  names_.pop_back();
  host_path_ = start_.base;
  for (const std::string& name : names_)
    append_name(&host_path_, name);
}

bool Walk::leave() {
  // "README.TXT\.." is no way back: a file has no parent to go up from.
  if (!names_.empty() && !is_directory(host_path_.c_str()))
    return false;
  if (!start_.clamped)
    push("..");  // the working directory's parent is the host's
  else if (!names_.empty())
    pop();
  return true;
}

bool Walk::enter(std::string_view name) {
  Directory* here = directory();
  uint32_t entry = here ? find_dos_name(*here, name) : Directory::kNoEntry;
  if (entry == Directory::kNoEntry)
    return false;
  push(here->host_name(entry));
  return true;
}

// Keeps nothing of an earlier walk but the host path, and the strings' room.
void keep_host_path(ResolvedPath* resolved, PathKind kind) {
  resolved->kind = kind;
  resolved->directory.clear();
  resolved->entry = Directory::kNoEntry;
  resolved->root.clear();
  resolved->directories.clear();
  resolved->name.clear();
}

// Names nothing.
void reset(ResolvedPath* resolved, PathKind kind) {
  resolved->host_path.clear();
  keep_host_path(resolved, kind);
}

// Walk after walk names the same directory and root: comparing is cheaper
// than copying.
void assign_if_other(std::string* to, const std::string& from) {
  if (*to != from)
    *to = from;
}

}  // namespace

namespace {

// The last name of a path in the directory at resolved's host path, which
// the walk reached.
void name_in(Directory* directory, const std::string& base, std::string_view name,
             ResolvedPath* resolved) {
  if (!directory)
    return reset(resolved, PathKind::kNoDirectory);
  uint32_t entry = find_dos_name(*directory, name);
  bool found = entry != Directory::kNoEntry;
  // A host name that DOS does not see under this spelling (a long name) is
  // no new name either: making it would meet the file that holds it.
  if (!found && (!can_be_host_name(name) || directory->has_host_name(name)))
    return reset(resolved, PathKind::kNone);
  resolved->kind = found ? PathKind::kEntry : PathKind::kNew;
  resolved->entry = entry;
  resolved->name = found ? directory->host_name_at(entry) : name;
  // The walk's host path is the directory's, the listing's key.
  assign_if_other(&resolved->directory, resolved->host_path);
  assign_if_other(&resolved->root, base);
  append_name(&resolved->host_path, resolved->name);
}

// The rest of a walk, from the directory that walk_to_last left it in.
void walk_last_into(Walk& walk, std::string_view last, ResolvedPath* resolved) {
  std::string_view name;
  switch (walk_last(last, &walk, &name)) {
    case DosPathEnd::kNoDirectory:
      return reset(resolved, PathKind::kNoDirectory);
    case DosPathEnd::kNothing:
      return reset(resolved, PathKind::kNone);
    case DosPathEnd::kDirectory:
      // "README.TXT\" names no directory.
      if (!is_directory(walk.host_path().c_str()))
        return reset(resolved, PathKind::kNone);
      return keep_host_path(resolved, PathKind::kDirectory);
    case DosPathEnd::kName:
      return name_in(walk.directory(), walk.base(), name, resolved);
  }
}

}  // namespace

void walk_path(Listings& listings, const WalkStart& start, const char* rest,
               ResolvedPath* resolved) {
  // The walk goes in the host path and the directories; each way out sets
  // the rest.
  Walk walk(listings, start, &resolved->host_path, &resolved->directories);
  walk.begin();
  std::string_view last;
  if (!walk_to_last(rest, &walk, &last))
    return reset(resolved, PathKind::kNoDirectory);
  walk_last_into(walk, last, resolved);
}

bool walk_directory(Listings& listings, const WalkStart& start, const char* rest,
                    WalkedDirectory* walked) {
  Walk walk(listings, start, &walked->host_path, &walked->directories);
  walk.begin();
  std::string_view last;
  return walk_to_last(rest, &walk, &last);
}

void walk_from(Listings& listings, const WalkStart& start, const WalkedDirectory& walked,
               std::string_view last, ResolvedPath* resolved) {
  resolved->host_path = walked.host_path;
  if (resolved->directories != walked.directories)
    resolved->directories = walked.directories;
  // The walk stands where the earlier one left off: a name is looked up
  // alone, as a copy's source and destination are.
  Walk walk(listings, start, &resolved->host_path, &resolved->directories);
  walk_last_into(walk, last, resolved);
}

Directory* walk_pattern(Listings& listings, const WalkStart& start, const char* rest,
                        std::string* last) {
  std::string host_path;
  std::vector<std::string> names;
  Walk walk(listings, start, &host_path, &names);
  walk.begin();
  std::string_view part;
  if (!walk_to_last(rest, &walk, &part))
    return nullptr;
  *last = part;
  return walk.directory();
}
