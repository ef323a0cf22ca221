// What tests and fuzz targets reach of the host layer's drives beyond
// platform.h: a directory drive's listings and its walk of DOS paths.
#ifndef DISKFILL_TESTS_SUPPORT_DRIVE_HOOKS_H_
#define DISKFILL_TESTS_SUPPORT_DRIVE_HOOKS_H_

#include <string>

#include "platform/platform.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/directory/listings.h"
#include "platform/posix/directory/resolve.h"

struct DriveTestHooks {
  // The drive if it is a host directory, else null.
  static DirectoryDrive* directory_drive(int number);
  // Its listings.
  static Listings& listings(DirectoryDrive& drive) { return drive.listings_; }
};

// The drive if it is a host directory, else null.
inline DirectoryDrive* directory_drive(int number) {
  return DriveTestHooks::directory_drive(number);
}

// The host directory that a drive's paths without "\" start from: its
// root, or the working directory for drive 0; null when DOS knows no such
// drive or it is no host directory.
const char* drive_root(int number);

// A whole DOS path resolved as the services resolve it, on the directory
// drive that it names (kNoDirectory on no drive DOS knows), and a search's
// pattern the same way.
ResolvedPath resolve_path(const char* dos_path);
Directory* resolve_pattern(const char* dos_path, std::string* last);

// Whether the file open for writing under handle may grow to size bytes,
// which it then counts at on its drive; true for a handle that no open
// file holds.
bool may_grow_to(int handle, FileSize size);

#endif  // DISKFILL_TESTS_SUPPORT_DRIVE_HOOKS_H_
