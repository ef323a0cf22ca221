// The room of a drive with a capacity, as the run knows it: counted by
// walking the drive when its free space is read, then kept up to date with
// the run's own creates, writes and removals, so that holding a drive to
// its capacity costs no walk per write.
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_SPACE_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_SPACE_H_

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "platform/platform.h"

struct HostDrive;

// The entries a directory holds, and the slots its clusters have room for.
struct DirectorySlots {
  long entries;
  long slots;
};

struct DriveSpace {
  bool counted = false;
  unsigned generation = 0;  // one more at every count
  long used = 0;            // allocation units
  long root_entries = 0;
  std::unordered_map<std::string, DirectorySlots> directories;  // by host path, below the root
};

// Walks the drive anew: its free bytes, or -1 when its root cannot be walked.
FileSize count_free_space(HostDrive* drive);

// The directory entries that a host name takes on a FAT disk with long names.
long directory_entries(const std::string& host_name);

// Whether the file open for writing on fd may grow to size bytes (it then counts at that size).
bool may_grow_to(int fd, FileSize size);

// Drives by number, as a resolution gives them: 1 A: .. 26 Z:, 0 a host
// path, which has no capacity.

// What a file of status st counts on the drive (0 on a drive without a
// capacity): what emptying it gives back.
FileSize charged_size(int drive, const struct stat& st);

// A stream over fd, opened for writing a file on the drive that held
// old_size bytes before (and none now): on a drive with a capacity its
// writes are charged to the drive and refused past its room, as on a full
// disk. fileno() gives fd; the stream asks nothing of it before it writes.
FILE* charged_stream(int fd, int drive, FileSize old_size);

// Whether directory (a host path) on the drive has a directory entry left
// for a new name, and telling the drive that it was created.
bool has_entry_for(int drive, const std::string& directory, const std::string& name);
void entry_added(int drive, const std::string& directory, const std::string& name);

// Unlinks name in the directory open as at (whose host path is directory)
// and gives back to the drive what the name took: 0, else -1 with errno set.
int remove_charged(int drive, int at, const std::string& directory, const std::string& name);

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_SPACE_H_
