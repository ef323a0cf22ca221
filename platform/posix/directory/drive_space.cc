#include "platform/posix/directory/drive_space.h"

#include <fcntl.h>
#include <fts.h>
#include <limits.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/fat/fat_layout.h"
#include "platform/posix/fat/fat_names.h"
#include "platform/posix/host/host_path.h"

namespace {

const long kDotEntries = 2;  // "." and ".." of a subdirectory

long saturating_add(long a, long b) { return a > LONG_MAX - b ? LONG_MAX : a + b; }

long entries_per_cluster(const Geometry& geometry) {
  return geometry.unit / static_cast<long>(kFatEntryBytes);
}

// A mounted FAT disk gives out its room in clusters. Other file systems
// may keep a small file in less than a block and a large one in more, so
// their room is counted by the byte.
long host_unit(const char* root) {
  struct statfs fs;
  if (statfs(root, &fs) != 0 || fs.f_type != MSDOS_SUPER_MAGIC || fs.f_frsize <= 0)
    return 1;
  return fs.f_frsize;
}

}  // namespace

long directory_entries(const std::string& host_name) { return fat_entry_count(host_name); }

FileSize host_free_space(const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0)
    return -1;
  unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(bytes);
}

FileSize DriveSpace::free_bytes(FileSize* unit) {
  const char* root = root_.c_str();
  if (!is_directory(root))
    return -1;
  FileSize free_bytes = host_free_space(root);
  if (free_bytes < 0)
    return -1;
  if (!is_counted()) {
    if (unit)
      *unit = host_unit(root);
    return free_bytes;
  }
  FileSize left = count_free_bytes();
  if (left < 0)
    return -1;
  if (unit)
    *unit = geometry_.unit;
  return left < free_bytes ? left : free_bytes;
}

FileSize DriveSpace::count_free_bytes() {
  if (!walk())
    return -1;
  return free_units() * geometry_.unit;
}

FileSize DriveSpace::counted_size(const struct stat& st) const {
  if (!is_counted())
    return 0;
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

bool DriveSpace::start_counting(FileSize old_size, CountedFile* file) {
  bool counted_before = counted_;
  if (!count_now())
    return false;
  // A walk made just now saw the file emptied; a count made before it
  // still holds what the file held.
  if (counted_before)
    give_back(old_size);
  *file = {this, 0, walks_};
  return true;
}

bool DriveSpace::has_entry_for(const std::string& directory, const std::string& name) {
  if (!count_now() || !is_floppy())
    return true;
  long needed = entries_of(name);
  if (directory == root_)
    return count_.root_entries + needed <= geometry_.root_entries;
  see(directory);
  return clusters_to_grow(slots_of(directory), needed) <= free_units();
}

// The same count that has_entry_for holds a create to, so that a name the
// room has place for is never refused.
bool DriveSpace::room(const std::string& directory, DirectoryRoom* room) {
  if (!is_floppy() || !count_now())
    return false;
  if (directory == root_) {
    long left = geometry_.root_entries - count_.root_entries;
    *room = {left > 0 ? left : 0, 0};
    return true;
  }
  see(directory);
  auto found = count_.directories.find(directory);
  if (found == count_.directories.end())
    return false;
  long left = found->second.slots - found->second.entries;
  *room = {left > 0 ? left : 0, entries_per_cluster(geometry_)};
  return true;
}

void DriveSpace::entry_added(const std::string& directory, const std::string& name) {
  if (!counted_ || !is_floppy())
    return;
  long needed = entries_of(name);
  if (directory == root_) {
    count_.root_entries += needed;
    return;
  }
  see(directory);
  DirectorySlots& slots = slots_of(directory);
  long clusters = clusters_to_grow(slots, needed);
  count_.used += clusters;
  slots.slots += clusters * entries_per_cluster(geometry_);
  slots.entries += needed;
}

int DriveSpace::remove_counted(int at, const std::string& directory, const std::string& name) {
  // Counted before the name goes, so that a first walk does not miss it.
  bool counting = count_now();
  struct stat st;
  bool known = counting && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (unlinkat(at, name.c_str(), 0) != 0)
    return -1;
  if (!known)
    return 0;
  if (S_ISREG(st.st_mode))
    give_back(st.st_size);
  if (!is_floppy())
    return 0;
  // A directory keeps its clusters; its freed slots take new names.
  long entries = entries_of(name);
  if (directory != root_)
    see(directory);
  long& held = directory == root_ ? count_.root_entries : slots_of(directory).entries;
  held = held > entries ? held - entries : 0;
  return 0;
}

bool DriveSpace::may_grow_to(CountedFile& file, int fd, FileSize size) {
  if (!count_now())
    return true;
  if (file.walk != walks_) {
    // A walk since the open saw the file as the host holds it.
    struct stat st;
    file.size = fstat(fd, &st) == 0 ? st.st_size : 0;
    file.walk = walks_;
  }
  if (size <= file.size)
    return true;
  long more = units_of(size) - units_of(file.size);
  if (more > free_units())
    return false;
  count_.used += more;
  file.size = size;
  return true;
}

// A file closed counts at what it holds, not at the room its writers asked for.
void DriveSpace::settle(const CountedFile& file, int fd) {
  struct stat st;
  if (file.walk != walks_ || fstat(fd, &st) != 0)
    return;
  long unused = units_of(file.size) - units_of(st.st_size);
  if (unused > 0)
    count_.used -= unused;
}

// Counts what the names under the root take, as a fresh FAT disk holding
// them would; links below the root are not followed, a root that is a link
// is.
bool DriveSpace::walk() {
  char* roots[] = {const_cast<char*>(root_.c_str()), nullptr};
  FTS* tree = fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
  if (!tree)
    return false;
  bool floppy = is_floppy();
  Count count;
  while (FTSENT* entry = fts_read(tree)) {
    switch (entry->fts_info) {
      case FTS_D:
        entry->fts_number = 0;  // its entries, counted as its names come
        break;
      case FTS_DP:
        if (entry->fts_level == 0)
          count.root_entries = entry->fts_number;
        else if (floppy)
          add_directory(entry->fts_path, kDotEntries + entry->fts_number, &count);
        continue;
      case FTS_DNR:
        if (floppy)
          add_directory(entry->fts_path, kDotEntries, &count);
        break;
      case FTS_F:
        count.used = saturating_add(count.used, units_of(entry->fts_statp->st_size));
        break;
    }
    if (floppy && entry->fts_level > 0)
      entry->fts_parent->fts_number += entries_of(entry->fts_name);
  }
  fts_close(tree);
  count_ = std::move(count);
  ++walks_;
  counted_ = true;
  return true;
}

void DriveSpace::add_directory(const char* host_path, long entries, Count* count) const {
  long clusters = clusters_for_entries(entries);
  count->used = saturating_add(count->used, clusters);
  count->directories[host_path] = {entries, clusters * entries_per_cluster(geometry_)};
}

// A counted drive's count, walked now if it is stale; false for a drive
// that counts nothing or cannot be walked.
bool DriveSpace::count_now() { return is_counted() && (counted_ || walk()); }

// A subdirectory that the last walk did not see was made since: the drive
// is walked again, once, before its slots count.
void DriveSpace::see(const std::string& directory) {
  if (count_.directories.find(directory) == count_.directories.end())
    walk();
}

// A directory that even a walk made after it was named does not hold is
// not on the drive, and sets no limit.
DriveSpace::DirectorySlots& DriveSpace::slots_of(const std::string& directory) {
  return count_.directories.emplace(directory, DirectorySlots{0, LONG_MAX}).first->second;
}

long DriveSpace::units_of(FileSize size) const {
  return size / geometry_.unit + (size % geometry_.unit != 0);
}

long DriveSpace::free_units() const {
  return geometry_.units > count_.used ? geometry_.units - count_.used : 0;
}

void DriveSpace::give_back(FileSize size) {
  long units = units_of(size);
  count_.used = count_.used > units ? count_.used - units : 0;
}

long DriveSpace::clusters_for_entries(long entries) const {
  long per_cluster = entries_per_cluster(geometry_);
  return (entries + per_cluster - 1) / per_cluster;
}

// The clusters a directory must add to hold needed more entries.
long DriveSpace::clusters_to_grow(const DirectorySlots& slots, long needed) const {
  long over = slots.entries + needed - slots.slots;
  return over > 0 ? clusters_for_entries(over) : 0;
}
