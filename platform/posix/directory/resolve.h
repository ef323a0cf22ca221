// DOS paths to host paths over a drive's listings: "\" separates, and each
// name is looked up by its DOS name or alias, in any case.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_RESOLVE_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_RESOLVE_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/directory/directory.h"
#include "platform/posix/directory/listings.h"

enum class PathKind {
  kNone,         // names nothing that could be opened or made
  kNoDirectory,  // no such drive, or a directory on the way is missing
  kEntry,        // a name in its directory (of any type)
  kNew,          // no such name yet: host_path is where it would be made
  kDirectory,    // ends on a directory: "A:", "DIR\", "." or ".."
};

// What a path names, by keys into the listings rather than pointers, so
// that it stays good however the listings grow.
struct ResolvedPath {
  PathKind kind = PathKind::kNone;
  std::string host_path;
  // kEntry and kNew: the host path of the directory that holds the name,
  // which is its listing's key, and for kEntry the name's entry there.
  std::string directory;
  uint32_t entry = Directory::kNoEntry;
  // kEntry and kNew: host_path in parts, for a walk that follows no link
  // below the root: the root (a drive's, the working directory or "/"),
  // the host names of the directories below it, and the last host name.
  std::string root;
  std::vector<std::string> directories;
  std::string name;
};

// Where a walk starts: base, the host directory of the drive's root or the
// working directory, which outlives the walk; clamped keeps ".." from
// leaving base, as at a DOS drive's root.
struct WalkStart {
  const std::string& base;
  bool clamped;
};

// Walks rest (the components below the start, "\"-separated) down the
// listings into *resolved, whose strings keep their room from walk to walk.
void walk_path(Listings& listings, const WalkStart& start, const char* rest,
               ResolvedPath* resolved);

// Where the components of a path but its last lead: the host path of that
// directory (or file: a name is taken before it is known to be a
// directory), and the host names of the directories below the start.
struct WalkedDirectory {
  std::string host_path;
  std::vector<std::string> directories;
};

// Walks every component of rest but the last into *walked, whose strings
// keep their room; false when one names no directory.
bool walk_directory(Listings& listings, const WalkStart& start, const char* rest,
                    WalkedDirectory* walked);

// As walk_path, for a path whose components but the last walked to walked:
// only last is looked at.
void walk_from(Listings& listings, const WalkStart& start, const WalkedDirectory& walked,
               std::string_view last, ResolvedPath* resolved);

// For a search: the listing of the directory named by all but the last
// component, and the last component as given; null when that directory
// does not exist or cannot be listed, or a component is a file.
Directory* walk_pattern(Listings& listings, const WalkStart& start, const char* rest,
                        std::string* last);

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_RESOLVE_H_
