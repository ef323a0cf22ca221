// The room of a drive: its free space, and what a counted drive holds to.
//
// A counted drive has a capacity: a size (DOS_DRIVE_<L>_SIZE) or a floppy
// format (DOS_DRIVE_<L>_FORMAT). Its count, what the names under its root
// take, is made by a walk of the drive when its free space is read, and
// then kept up to date with the run's own creates, writes and removals, so
// that holding the drive to its capacity costs no walk per write. A change
// that someone else made, once the drive's listings see it, makes the count
// stale: the drive is walked again before the run's next write.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_DRIVE_SPACE_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_DRIVE_SPACE_H_

#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "platform/platform.h"

enum class Capacity { kNone, kSize, kFormat };

// How a counted drive gives out its room: in units of unit bytes, units of
// them on the empty drive. A floppy format's unit is its cluster, its root
// directory holds root_entries entries and its directories take clusters;
// a size (unit 1, root_entries 0) counts file bytes alone.
struct Geometry {
  long unit;
  long units;
  long root_entries;
  bool short_names = false;  // each name is its alias alone: one entry
};

// The directory entries that a host name takes on a FAT disk with long names.
long directory_entries(const std::string& host_name);

class DriveSpace;

// A file open for writing on a counted drive, as the drive counts it.
struct CountedFile {
  DriveSpace* space;
  FileSize size;
  unsigned walk;  // of the count that size belongs to
};

class DriveSpace {
 public:
  DriveSpace(const std::string& root, Capacity capacity, const Geometry& geometry)
      : root_(root), capacity_(capacity), geometry_(geometry) {}

  bool is_counted() const { return capacity_ != Capacity::kNone; }

  // Get disk free space: what the host file system has free under the
  // root, and on a counted drive no more than a walk made now leaves of its
  // capacity; -1 when the root is no directory or cannot be walked. *unit
  // (if given) gets the allocation unit: the capacity's, or a mounted FAT
  // disk's cluster, else a byte.
  FileSize free_bytes(FileSize* unit);

  // Someone else changed the drive.
  void count_is_stale() { counted_ = false; }

  // What a file of status st counts on the drive: what emptying it gives back.
  FileSize counted_size(const struct stat& st) const;

  // A file opened for writing that held old_size bytes before (and none
  // now): whether its writes count, on a counted drive, and are refused
  // past the drive's room, as on a full disk; if so, *file is how.
  bool start_counting(FileSize old_size, CountedFile* file);

  // Whether directory (a host path on the drive) has a directory entry left
  // for the new name, and telling the drive that it was made.
  bool has_entry_for(const std::string& directory, const std::string& name);
  void entry_added(const std::string& directory, const std::string& name);

  // What directory (a host path on the drive) can still take, as
  // platform.h's directory_room tells it: false unless the drive is a
  // floppy format, whose root holds so many entries and whose
  // subdirectories grow by clusters, and the directory is on it.
  bool room(const std::string& directory, DirectoryRoom* room);

  // The entries that the host name takes in a directory of the drive.
  long entries_of(const std::string& name) const {
    return geometry_.short_names ? 1 : directory_entries(name);
  }

  // Unlinks name in the directory open as at (whose host path is
  // directory) and gives back what the name took: 0, else -1 with errno set.
  int remove_counted(int at, const std::string& directory, const std::string& name);

  // Whether file, open for writing on fd, may grow to size bytes, which
  // it then counts at; and the count of a file closed, at what it holds.
  bool may_grow_to(CountedFile& file, int fd, FileSize size);
  void settle(const CountedFile& file, int fd);

 private:
  // The entries a directory holds, and the slots its clusters have room for.
  struct DirectorySlots {
    long entries;
    long slots;
  };

  // What the names under the root take.
  struct Count {
    long used = 0;  // allocation units
    long root_entries = 0;
    std::unordered_map<std::string, DirectorySlots> directories;  // by host path, below the root
  };

  bool is_floppy() const { return capacity_ == Capacity::kFormat; }
  FileSize count_free_bytes();
  bool walk();
  void add_directory(const char* host_path, long entries, Count* count) const;
  bool count_now();
  void see(const std::string& directory);
  DirectorySlots& slots_of(const std::string& directory);
  long units_of(FileSize size) const;
  long free_units() const;
  void give_back(FileSize size);
  long clusters_for_entries(long entries) const;
  long clusters_to_grow(const DirectorySlots& slots, long needed) const;

  std::string root_;
  Capacity capacity_;
  Geometry geometry_;
  bool counted_ = false;  // a walk made the count, and nothing has made it stale since
  unsigned walks_ = 0;
  Count count_;
};

// What the host file system has free for this user under path, or -1.
FileSize host_free_space(const char* path);

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_DRIVE_SPACE_H_
