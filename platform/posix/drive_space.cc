// Holding a host drive to its capacity or floppy format.
#include "platform/posix/drive_space.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/directory.h"
#include "platform/posix/drives.h"
#include "platform/posix/fat_names.h"
#include "platform/posix/host.h"

namespace {

const long kEntryBytes = 32;        // one FAT directory entry
const long kDotEntries = 2;        // "." and ".." of a subdirectory

// What the drive counts a file open for writing at.
struct OpenFile {
  int drive;
  FileSize size;
  unsigned generation;  // of the count that size belongs to
};

std::unordered_map<int, OpenFile>& open_files() {
  static std::unordered_map<int, OpenFile> files;
  return files;
}

long saturating_add(long a, long b) { return a > LONG_MAX - b ? LONG_MAX : a + b; }

bool has_directories(const Geometry& geometry) { return geometry.root_entries > 0; }

long units_of(FileSize size, const Geometry& geometry) {
  return size / geometry.unit + (size % geometry.unit != 0);
}

long entries_per_cluster(const Geometry& geometry) { return geometry.unit / kEntryBytes; }

long free_units(const HostDrive& drive) {
  long used = drive.space.used;
  return drive.geometry.units > used ? drive.geometry.units - used : 0;
}

void give_back(HostDrive* drive, FileSize size) {
  long units = units_of(size, drive->geometry);
  drive->space.used = drive->space.used > units ? drive->space.used - units : 0;
}

long clusters_for_entries(long entries, const Geometry& geometry) {
  long per_cluster = entries_per_cluster(geometry);
  return (entries + per_cluster - 1) / per_cluster;
}

// The clusters a directory must add to hold needed more entries.
long clusters_to_grow(const DirectorySlots& slots, long needed, const Geometry& geometry) {
  long over = slots.entries + needed - slots.slots;
  return over > 0 ? clusters_for_entries(over, geometry) : 0;
}

void add_directory(const char* host_path, long entries, const Geometry& geometry,
                   DriveSpace* space) {
  long clusters = clusters_for_entries(entries, geometry);
  space->used = saturating_add(space->used, clusters);
  space->directories[host_path] = {entries, clusters * entries_per_cluster(geometry)};
}

// Counts what the names under the root take, as a fresh FAT disk holding
// them would; links below the root are not followed, a root that is a link
// is.
bool count_space(HostDrive* drive) {
  char* roots[] = {const_cast<char*>(drive->root.c_str()), nullptr};
  FTS* tree = fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
  if (!tree)
    return false;
  const Geometry& geometry = drive->geometry;
  bool floppy = has_directories(geometry);
  DriveSpace space;
  space.generation = drive->space.generation + 1;
  while (FTSENT* entry = fts_read(tree)) {
    switch (entry->fts_info) {
      case FTS_D:
        entry->fts_number = 0;  // its entries, counted as its names come
        break;
      case FTS_DP:
        if (entry->fts_level == 0)
          space.root_entries = entry->fts_number;
        else if (floppy)
          add_directory(entry->fts_path, kDotEntries + entry->fts_number, geometry, &space);
        continue;
      case FTS_DNR:
        if (floppy)
          add_directory(entry->fts_path, kDotEntries, geometry, &space);
        break;
      case FTS_F:
        space.used = saturating_add(space.used, units_of(entry->fts_statp->st_size, geometry));
        break;
    }
    if (floppy && entry->fts_level > 0)
      entry->fts_parent->fts_number += directory_entries(entry->fts_name);
  }
  fts_close(tree);
  space.counted = true;
  drive->space = std::move(space);
  return true;
}

// The drive if it has a capacity, without counting it.
HostDrive* limited_drive(int number) {
  HostDrive* drive = host_drive(number);
  return drive && drive->has_capacity ? drive : nullptr;
}

// The drive if it has a capacity, counted.
HostDrive* counted_drive(int number) {
  HostDrive* drive = limited_drive(number);
  if (!drive || (!drive->space.counted && !count_space(drive)))
    return nullptr;
  return drive;
}

// The slots of a subdirectory; one the last count did not see is counted
// again once, and then has no limit (it is not on the drive).
DirectorySlots* slots_of(HostDrive* drive, const std::string& directory) {
  auto& directories = drive->space.directories;
  auto found = directories.find(directory);
  if (found == directories.end() && count_space(drive))
    found = directories.find(directory);
  if (found == directories.end())
    found = directories.emplace(directory, DirectorySlots{0, LONG_MAX}).first;
  return &found->second;
}

struct ChargedFile {
  int fd;
  off64_t offset;
};

ssize_t write_charged(void* cookie, const char* data, size_t size) {
  ChargedFile* file = static_cast<ChargedFile*>(cookie);
  if (!may_grow_to(file->fd, file->offset + static_cast<FileSize>(size))) {
    errno = ENOSPC;
    return 0;
  }
  size_t done = write_fully(file->fd, data, size);
  file->offset += static_cast<off64_t>(done);
  return static_cast<ssize_t>(done);
}

int seek_charged(void* cookie, off64_t* offset, int whence) {
  ChargedFile* file = static_cast<ChargedFile*>(cookie);
  off64_t at = lseek64(file->fd, *offset, whence);
  if (at < 0)
    return -1;
  *offset = file->offset = at;
  return 0;
}

// A file closed counts at what it holds, not at the room its writers asked for.
void settle(int fd) {
  auto found = open_files().find(fd);
  if (found == open_files().end())
    return;
  OpenFile file = found->second;
  open_files().erase(found);
  HostDrive* drive = limited_drive(file.drive);
  struct stat st;
  if (!drive || file.generation != drive->space.generation || fstat(fd, &st) != 0)
    return;
  long unused = units_of(file.size, drive->geometry) - units_of(st.st_size, drive->geometry);
  if (unused > 0)
    drive->space.used -= unused;
}

int close_charged(void* cookie) {
  ChargedFile* file = static_cast<ChargedFile*>(cookie);
  settle(file->fd);
  int result = close(file->fd);
  delete file;
  return result;
}

}  // namespace

FileSize count_free_space(HostDrive* drive) {
  if (!count_space(drive))
    return -1;
  return free_units(*drive) * drive->geometry.unit;
}

long directory_entries(const std::string& host_name) { return fat_entry_count(host_name); }

bool may_grow_to(int fd, FileSize size) {
  auto found = open_files().find(fd);
  if (found == open_files().end())
    return true;
  OpenFile& file = found->second;
  HostDrive* drive = counted_drive(file.drive);
  if (!drive)
    return true;
  if (file.generation != drive->space.generation) {
    // A count since the open saw the file as the host holds it.
    struct stat st;
    file.size = fstat(fd, &st) == 0 ? st.st_size : 0;
    file.generation = drive->space.generation;
  }
  if (size <= file.size)
    return true;
  long more = units_of(size, drive->geometry) - units_of(file.size, drive->geometry);
  if (more > free_units(*drive))
    return false;
  drive->space.used += more;
  file.size = size;
  return true;
}

FileSize charged_size(int number, const struct stat& st) {
  if (!limited_drive(number))
    return 0;
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

FILE* charged_stream(int fd, int number, FileSize old_size) {
  HostDrive* drive = limited_drive(number);
  bool counted = drive && drive->space.counted;
  bool charged = drive && counted_drive(number);
  if (charged && counted)
    give_back(drive, old_size);  // a count made just now saw the file emptied
  ChargedFile* cookie = new ChargedFile{fd, 0};
  FILE* stream =
      descriptor_stream(cookie, "w", {nullptr, write_charged, seek_charged, close_charged}, fd);
  if (!stream) {
    delete cookie;
    return nullptr;
  }
  if (charged)
    open_files()[fd] = {number, 0, drive->space.generation};
  return stream;
}

bool has_entry_for(int number, const std::string& directory, const std::string& name) {
  HostDrive* drive = counted_drive(number);
  if (!drive || !has_directories(drive->geometry))
    return true;
  long needed = directory_entries(name);
  if (directory == drive->root)
    return drive->space.root_entries + needed <= drive->geometry.root_entries;
  DirectorySlots* slots = slots_of(drive, directory);
  return clusters_to_grow(*slots, needed, drive->geometry) <= free_units(*drive);
}

void entry_added(int number, const std::string& directory, const std::string& name) {
  HostDrive* drive = limited_drive(number);
  if (!drive || !drive->space.counted || !has_directories(drive->geometry))
    return;
  long needed = directory_entries(name);
  if (directory == drive->root) {
    drive->space.root_entries += needed;
    return;
  }
  DirectorySlots* slots = slots_of(drive, directory);
  long clusters = clusters_to_grow(*slots, needed, drive->geometry);
  drive->space.used += clusters;
  slots->slots += clusters * entries_per_cluster(drive->geometry);
  slots->entries += needed;
}

int remove_charged(int number, int at, const std::string& directory, const std::string& name) {
  // Counted before the name goes, so that a first count does not miss it.
  HostDrive* drive = counted_drive(number);
  struct stat st;
  bool known = drive && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (unlinkat(at, name.c_str(), 0) != 0)
    return -1;
  if (!known)
    return 0;
  if (S_ISREG(st.st_mode))
    give_back(drive, st.st_size);
  if (!has_directories(drive->geometry))
    return 0;
  // A directory keeps its clusters; its freed slots take new names.
  long entries = directory_entries(name);
  long& held = directory == drive->root ? drive->space.root_entries
                                        : slots_of(drive, directory)->entries;
  held = held > entries ? held - entries : 0;
  return 0;
}
