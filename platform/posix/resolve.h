// DOS paths to host paths: "\" separates, an optional "X:" picks the drive,
// and each name is looked up by its DOS name or alias, in any case.
#ifndef DISKFILL_PLATFORM_POSIX_RESOLVE_H_
#define DISKFILL_PLATFORM_POSIX_RESOLVE_H_

#include <string>
#include <vector>

#include "platform/posix/directory.h"

enum class PathKind {
  kNone,         // names nothing that could be opened or made
  kNoDirectory,  // no such drive, or a directory on the way is missing
  kEntry,        // a name in its directory (of any type)
  kNew,          // no such name yet: host_path is where it would be made
  kDirectory,    // ends on a directory: "A:", "DIR\", "." or ".."
};

struct ResolvedPath {
  PathKind kind = PathKind::kNone;
  int drive = 0;  // 1 A: .. 26 Z:; 0 for a host path, which has no capacity
  std::string host_path;
  Directory* directory = nullptr;         // holds the name (kEntry, kNew)
  const DirectoryEntry* entry = nullptr;  // kEntry
  // kEntry and kNew: host_path in parts, for a walk that follows no link
  // below the root: the root (a drive's, the working directory or "/"),
  // the host names of the directories below it, and the last host name.
  std::string root;
  std::vector<std::string> directories;
  std::string name;
};

ResolvedPath resolve_path(const char* dos_path);

// For a search: the directory named by all but the last component, and the
// last component as given. False when that directory cannot be listed, with
// the DOS error code in *error (if given): 15 for a drive that DOS does not
// know, else 3.
bool resolve_pattern(const char* dos_path, Directory** directory, std::string* last,
                     int* error = nullptr);

#endif  // DISKFILL_PLATFORM_POSIX_RESOLVE_H_
