// An open file of a drive behind one interface, as a drive is behind
// Drive (drive.h): the services of platform.h that take a handle find the
// file in the one table of open files and ask it. Each kind of drive gives
// its files their own fast path: a host directory's over host descriptors,
// which the kernel copies between; an image's into its clusters.
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_OPEN_FILE_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_OPEN_FILE_H_

#include <sys/stat.h>

#include <vector>

#include "platform/platform.h"

// What the kernel moved straight from a host descriptor into a file.
struct DescriptorMove {
  FileSize moved;  // bytes taken
  bool at_end;     // the source ended with them: nothing is left for the buffer
};

class OpenFile {
 public:
  virtual ~OpenFile() = default;

  // As Get and Set file date and time: 0, else a DOS error code.
  virtual int get_time(unsigned short* date, unsigned short* time) = 0;
  virtual int set_time(unsigned short date, unsigned short time) = 0;

  // A file being written hears that it is complete (output_finished()).
  virtual void finished() {}

  // A file read: the host name that the create of its copy hears, or null.
  virtual const char* host_name() const { return nullptr; }

  // The host descriptor that holds the file's bytes at its stream's place,
  // for the kernel's copy and for reads and writes past the stream's
  // buffer; -1 for a file that the drive holds in none of its own.
  virtual int descriptor() const { return -1; }

  // A file read over a descriptor: its status as it was opened, or null.
  virtual const struct stat* status() const { return nullptr; }

  // A file written over a descriptor: whether it may grow to size bytes,
  // which it then counts at, as its drive holds to its room.
  virtual bool may_grow_to(FileSize /*size*/) { return true; }

  // A file written with no descriptor may take its first bytes straight
  // from the host descriptor from, before any other: from held size bytes
  // when opened, and lies where a count short of what is asked means its
  // end. False when it takes none that way, and the buffer moves them all.
  virtual bool take_from(int /*from*/, FileSize /*size*/, DescriptorMove* /*move*/) {
    return false;
  }
};

// The kernel caps descriptors at 2^20: none can be this large.
const int kFirstDriveHandle = 1 << 30;

// The open files by handle: a file over a host descriptor under that
// descriptor, any other under a handle of the table's own, from
// kFirstDriveHandle up, which no host call can take for another file.
class OpenFiles {
 public:
  // Adds file, which stays the caller's and must be removed before it
  // goes: under descriptor, or under a handle given here.
  void add(int descriptor, OpenFile* file) {
    open_.push_back({descriptor, file});
    last_added_ = file;
  }
  int add(OpenFile* file);

  // False when the table does not hold file (as after a reset).
  bool remove(const OpenFile* file) {
    forget(file);
    for (Open& open : open_) {
      if (open.file != file)
        continue;
      open = open_.back();
      open_.pop_back();
      return true;
    }
    return false;
  }

  // Null for a handle that no open file holds.
  OpenFile* find(int handle) const {
    for (const Open& open : open_)
      if (open.handle == handle)
        return open.file;
    return nullptr;
  }

  // The file added last, while it is open: a drive's open adds the file
  // that its stream reads or writes.
  OpenFile* last_added() const { return last_added_; }

  // The file that open_read gave last, while it is open, and the one that
  // open_write gave last, until output_finished() or its close.
  OpenFile* source() const { return source_; }
  void set_source(OpenFile* file) { source_ = file; }
  OpenFile* writing() const { return writing_; }
  void set_writing(OpenFile* file) { writing_ = file; }

 private:
  struct Open {
    int handle;
    OpenFile* file;
  };

  void forget(const OpenFile* file) {
    if (last_added_ == file)
      last_added_ = nullptr;
    if (source_ == file)
      source_ = nullptr;
    if (writing_ == file)
      writing_ = nullptr;
  }

  std::vector<Open> open_;  // a copy holds two at a time
  OpenFile* last_added_ = nullptr;
  OpenFile* source_ = nullptr;
  OpenFile* writing_ = nullptr;
};

// The one table; reset_host_state() empties it.
OpenFiles& open_files();

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_OPEN_FILE_H_
