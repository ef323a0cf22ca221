// A DOS drive of the host layer behind one interface, as SQLite keeps its
// OS layer behind a VFS: the services of platform.h find the drive that a
// DOS path names and ask it. A host directory is one kind of drive
// (directory_drive.h), a FAT image that the host layer reads and writes
// itself, alone or as a numbered series, the other (image_drive.h); the
// interface carries what the second needs beyond the first:
// - Handles that are no host descriptor: a drive that holds a file in no
//   descriptor of its own gives it a handle from kFirstDriveHandle up and
//   registers a DriveFile for it. Every service that takes a handle
//   (get_file_time, set_file_time, transfer, the counted streams) looks it
//   up among the drive files first; one that misses the lookup hands the
//   host a number that no descriptor can be, and fails with EBADF instead
//   of reaching another file.
// - Streams without the kernel's fast path: a stream whose fileno() is a
//   drive handle is moved through the buffer, never by copy_file_range.
// - The source's host name at the create of its copy, to keep as a long
//   name (see open_write).
// - A hook at each prompt (at_prompt).
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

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

// What the kernel moved straight from a host descriptor, into a host file or a drive's.
struct DescriptorMove {
  FileSize moved;  // bytes taken
  bool at_end;     // the source ended with them: nothing is left for the buffer
};

// A file that a drive holds under a drive handle.
class DriveFile {
 public:
  virtual ~DriveFile() = default;

  // As Get and Set file date and time: 0, else a DOS error code.
  virtual int get_time(unsigned short* date, unsigned short* time) = 0;
  virtual int set_time(unsigned short date, unsigned short time) = 0;

  // A file being written hears that it is complete (output_finished()).
  virtual void finished() {}

  // A file being written may take its first bytes straight from the host
  // descriptor from, in the kernel, before any other: from held size bytes
  // when opened, and lies where a count short of what is asked means its
  // end. False when it takes none that way, and the buffer moves them all.
  virtual bool take_from(int /*from*/, FileSize /*size*/, DescriptorMove* /*move*/) {
    return false;
  }
};

// The kernel caps descriptors at 2^20: none can be this large.
const int kFirstDriveHandle = 1 << 30;

inline bool is_drive_handle(int handle) { return handle >= kFirstDriveHandle; }

// The drive files by handle.
class DriveHandles {
 public:
  // The handle of file, which stays the caller's and must be removed
  // before it goes.
  int add(DriveFile* file);
  void remove(int handle);

  // Null for a host descriptor, or for a handle not given.
  DriveFile* find(int handle) const;

  // The file that open_write gave last, until output_finished() tells it
  // that it is complete.
  void set_writing(int handle) { writing_ = handle; }
  void finish_writing();

 private:
  std::vector<DriveFile*> files_;  // handle kFirstDriveHandle + i; null once removed
  int writing_ = -1;
};

// The one table, kept with the rest of the host layer's state.
DriveHandles& drive_handles();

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

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_H_
