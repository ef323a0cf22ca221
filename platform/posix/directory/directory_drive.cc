#include "platform/posix/directory/directory_drive.h"

#include <string.h>

#include "platform/posix/host/interrupt.h"

namespace {

const char kHostRoot[] = "/";
const char kWorkingDirectory[] = ".";

}  // namespace

DirectoryDrive::DirectoryDrive(const std::string& root, Capacity capacity,
                               const Geometry& geometry)
    : root_(root),
      start_(root),
      space_(root, capacity, geometry),
      listings_(space_.is_counted(), [this] { changed_outside(); }),
      root_walk_{root, {}} {}

DirectoryDrive::DirectoryDrive(const std::string& root, const std::string& start)
    : root_(root), start_(start), space_(start, Capacity::kNone, {}), root_walk_{root, {}} {}

std::unique_ptr<DirectoryDrive> DirectoryDrive::host_paths() {
  return std::unique_ptr<DirectoryDrive>(new DirectoryDrive(kHostRoot, kWorkingDirectory));
}

// Read when a disk may have been changed: what the run knows of the
// drive's directories is looked at at its next use.
FileSize DirectoryDrive::free_space(FileSize* unit) {
  listings_.check_all_again();
  return space_.free_bytes(unit);
}

// Only a floppy format limits a directory's entries. "A:\\SUB" names the
// directory as an entry of the root, "A:\\SUB\\" as a directory.
bool DirectoryDrive::directory_room(const DrivePath& path, DirectoryRoom* room) {
  if (!space_.is_counted())
    return false;
  const ResolvedPath& resolved = resolve(path);
  bool named = resolved.kind == PathKind::kDirectory || resolved.kind == PathKind::kEntry;
  return named && space_.room(resolved.host_path, room);
}

// A host directory makes the name that the core gave, whatever the
// source's name (open_write), and counts it as has_entry_for does; an
// existing file is written over in its own entry.
long DirectoryDrive::entries_needed(const DrivePath& path, const char* /*source_name*/) {
  const ResolvedPath& resolved = resolve(path);
  if (resolved.kind == PathKind::kEntry)
    return 0;
  return resolved.kind == PathKind::kNew ? space_.entries_of(resolved.name) : 1;
}

bool DirectoryDrive::source_name(const DrivePath& path, std::string* name) {
  const ResolvedPath& resolved = resolve(path);
  if (resolved.kind != PathKind::kEntry)
    return false;
  *name = resolved.name;
  return true;
}

DirectoryDrive::~DirectoryDrive() {
  drop(&writing_);
  drop(&reading_);
  drop_spare_reader();
}

// The user may change the disk until the answer comes: nothing goes
// through a directory opened before.
void DirectoryDrive::at_prompt() {
  listings_.check_all_again();
  drop(&writing_);
  drop(&reading_);
}

bool DirectoryDrive::still_kept(const KeptDirectory& kept, const std::string& host_path) {
  if (kept.fd < 0 || kept.host_path != host_path)
    return false;
  unsigned long look = listings_.looked_at(host_path);
  return look != 0 && look == kept.look;
}

// A file marked in it still needs it: the mark closes it then.
void DirectoryDrive::drop(KeptDirectory* kept) {
  close_directory(kept->fd);
  *kept = KeptDirectory();
}

// A change that someone else made: a counted drive counts its room again
// before the run's next write.
void DirectoryDrive::changed_outside() { space_.count_is_stale(); }

WalkStart DirectoryDrive::start_of(const DrivePath& path) const {
  if (path.start == PathStart::kRoot)
    return {root_, true};
  return {start_, false};
}

bool DirectoryDrive::still_holds(const Recent& recent, const char* rest, long long now) const {
  long long age = now - recent.made_at;
  return recent.generation == listings_.generation() && age >= 0 && age < kListingTick &&
         strcmp(recent.rest.c_str(), rest) == 0;
}

// Walked into the slot that it is kept in, whose strings keep their room.
const ResolvedPath& DirectoryDrive::resolve(const DrivePath& path) {
  WalkStart start = start_of(path);
  if (path.start == PathStart::kWorkingDirectory) {
    walk_path(listings_, start, path.rest, &walked_);
    return walked_;
  }
  long long now = listing_clock();
  for (const Recent& recent : recent_)
    if (still_holds(recent, path.rest, now))
      return recent.resolved;
  Recent& kept = recent_[next_recent_];
  next_recent_ = (next_recent_ + 1) % kRecent;
  const char* separator = strrchr(path.rest, '\\');
  size_t length = separator ? static_cast<size_t>(separator - path.rest) + 1 : 0;
  const WalkedDirectory* walked = walked_directory(start, path.rest, length);
  if (walked)
    walk_from(listings_, start, *walked, path.rest + length, &kept.resolved);
  else
    walk_path(listings_, start, path.rest, &kept.resolved);  // names no directory: says why
  kept.rest = path.rest;
  kept.generation = listings_.generation();
  kept.made_at = now;
  return kept.resolved;
}

Directory* DirectoryDrive::resolve_pattern(const DrivePath& pattern, std::string* last) {
  return walk_pattern(listings_, start_of(pattern), pattern.rest, last);
}

// Kept only while it leads somewhere: a directory missing now may be made.
const WalkedDirectory* DirectoryDrive::walked_directory(const WalkStart& start, const char* rest,
                                                        size_t length) {
  if (length == 0)
    return &root_walk_;
  std::string_view text(rest, length);
  for (const KeptWalk& kept : kept_walks_)
    if (kept.kept && kept.stamp == listings_.walk_stamp() && kept.text == text)
      return &kept.walked;
  KeptWalk& kept = kept_walks_[next_kept_walk_];
  next_kept_walk_ = (next_kept_walk_ + 1) % kKeptWalks;
  kept.kept = walk_directory(listings_, start, rest, &kept.walked);
  kept.text = text;
  kept.stamp = listings_.walk_stamp();
  return kept.kept ? &kept.walked : nullptr;
}
