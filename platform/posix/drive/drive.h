// A DOS drive of the host layer behind one interface, as SQLite keeps its
// OS layer behind a VFS: the seam (platform.cc) finds the drive that a DOS
// path names and asks it, and asks the file that a handle names, which the
// drive opened, through its own interface (open_file.h). Two kinds of
// drive stand behind it: a host directory (directory/directory_drive.h),
// and a FAT disk that the host layer reads and writes itself
// (image/image_drive.h), in an image file, a numbered series of them
// (image/image_series.h) or a block device (image/device_disk.h). What a
// kind adds beyond the services of platform.h:
// - Its open files: each open_read and open_write registers the file that
//   its stream reads or writes in the one table of open files, under the
//   stream's fileno(): a host descriptor, or for a file held in none (an
//   image's) a handle of the table's own.
// - The source's host name at the create of its copy, to keep as a long
//   name (see open_write).
// - Whether its files may be another drive's too (may_share_files), for
//   same_file.
// - A hook at each prompt (at_prompt).
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_DRIVE_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_DRIVE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#include "platform/platform.h"

// Where a DOS path starts once its drive is known: "A:NAME", "A:\NAME" and
// "\NAME" at the drive's root, "NAME" with no drive at the host's working
// directory.
enum class PathStart { kRoot, kWorkingDirectory };

// A DOS path on its drive: the components that follow the drive and the
// root's "\".
struct DrivePath {
  const char* rest;
  PathStart start;
};

// Which file a path names, for same_file: host files by device and inode;
// a file inside a disk image by the image's and its entry's place there.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  uint64_t entry;  // 0 for a host file
};

bool operator==(const FileIdentity& a, const FileIdentity& b);

class Drive {
 public:
  virtual ~Drive() = default;

  // Get disk free space: the free bytes, or -1 when the drive cannot be
  // read; *unit (if given) gets the allocation unit, as platform.h says.
  virtual FileSize free_space(FileSize* unit) = 0;

  // Find first and Find next over the directory that pattern names but for
  // its last component, as platform.h gives them, into record; when the
  // first finds nothing, *error says why (2 or 18, or 3).
  virtual const SearchRecord* find_first(const DrivePath& pattern, unsigned char attributes,
                                         SearchRecord* record, int* error) = 0;
  virtual const SearchRecord* find_next(SearchRecord* record) = 0;

  // A stream that reads the file at path, or null.
  virtual FILE* open_read(const DrivePath& path) = 0;

  // A stream that writes the file at path, created or emptied; null with
  // *whole_drive as platform.h's open_write tells it. source_name is the
  // host name of the file last opened by open_read while its stream is
  // open (copy_file opens its source first), or null: the name that the
  // copy could keep beside its DOS name.
  virtual FILE* open_write(const DrivePath& path, const char* source_name,
                           bool* whole_drive) = 0;

  // Delete: 0, else a DOS error code.
  virtual int remove(const DrivePath& path) = 0;

  // The existing file or directory at path; false when it names none.
  virtual bool identify(const DrivePath& path, FileIdentity* identity) = 0;

  // Whether a file of this drive may be one of another drive's too, as a
  // host directory may lie under two letters; a disk image's files are its
  // own, and only it holds the image.
  virtual bool may_share_files() const { return true; }

  // What the directory at path can still take, as platform.h's
  // directory_room tells it; false for a drive that sets no limit.
  virtual bool directory_room(const DrivePath& /*path*/, DirectoryRoom* /*room*/) {
    return false;
  }

  // The entries that a copy of the file of host name source_name (or null)
  // made at path adds to its directory, as the drive's own create would
  // take them: 0 when it replaces a file there.
  virtual long entries_needed(const DrivePath& /*path*/, const char* /*source_name*/) {
    return 1;
  }

  // The host name that the file at path hands the create of its copy (as
  // open_read tells it); false when path names no file, or the drive
  // hands none.
  virtual bool source_name(const DrivePath& /*path*/, std::string* /*name*/) { return false; }

  // At each prompt, before its key is read: the user may change the disk
  // until the answer comes, so what the drive knows of it is checked at its
  // next use.
  virtual void at_prompt() = 0;
};

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_DRIVE_H_
