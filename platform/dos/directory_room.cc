// What a destination directory can still take, from what DOS offers: 36h's
// geometry names the floppy format, and so the root's size (32h holds it,
// but DOSBox answers it with junk); a search with every attribute counts
// the entries in use. Anything else DOS cannot tell.
#include "platform/platform.h"

#include <string.h>

#include "platform/dos/int21.h"
#include "platform/letters.h"

namespace {

struct Format {
  unsigned short total_clusters;
  unsigned short sectors_per_cluster;
  unsigned short root_entries;
};

// 360 KB, 720 KB, 1.2 MB, 1.44 MB and 2.88 MB, in sectors of 512 bytes.
const Format kFloppies[] = {
    {354, 2, 112}, {713, 2, 112}, {2371, 1, 224}, {2847, 1, 224}, {2863, 2, 224},
};

// The root's entries of a floppy format, or 0 for a disk of no such format.
long root_entries(const FreeSpace& space) {
  if (space.bytes_per_sector != 512)
    return 0;
  for (const Format& format : kFloppies)
    if (format.total_clusters == space.total_clusters &&
        format.sectors_per_cluster == space.sectors_per_cluster)
      return format.root_entries;
  return 0;
}

// "A:\" is the root; "A:" is where A:'s current directory is.
bool names_root(const char* directory, int drive) {
  if (directory[2] != '\0')
    return directory[2] == '\\' && directory[3] == '\0';
  char current[64];
  return dos_current_directory(drive, current) == 0 && current[0] == '\0';
}

// The entries a search lists there, labels too; -1 when the directory
// cannot be searched. DOS lists no long-name entries; *dots gets the dot
// entries it listed, which DOSBox lists on no image.
long entries_in_use(const char* directory, long* dots) {
  char pattern[132];  // a composed directory and "*.*"
  size_t length = strlen(directory);
  if (length + 4 > sizeof pattern)
    return -1;
  memcpy(pattern, directory, length);
  memcpy(pattern + length, "*.*", 4);
  int error = 0;
  long used = 0;
  *dots = 0;
  for (const SearchRecord* found = find_first(pattern, 0x3F, &error); found; found = find_next()) {
    ++used;
    if (found->name[0] == '.')
      ++*dots;
  }
  if (used == 0 && error != kErrorFileNotFound && error != kErrorNoMoreFiles)
    return -1;
  return used;
}

}  // namespace

bool directory_room(const char* directory, DirectoryRoom* room) {
  int drive = drive_number(to_upper(directory[0]));
  FreeSpace space = dos_free_space(drive);
  long root = root_entries(space);
  if (space.sectors_per_cluster == 0xFFFF || root == 0)
    return false;
  long dots;
  long used = entries_in_use(directory, &dots);
  if (used < 0)
    return false;
  if (names_root(directory, drive)) {
    room->free_entries = used < root ? root - used : 0;
    room->unit_entries = 0;
    return true;
  }
  // It holds at least the clusters its entries fill, its two dot entries
  // among them.
  used += 2 - dots;
  long per_cluster = space.sectors_per_cluster * 16L;  // of 512 bytes
  room->free_entries = (per_cluster - used % per_cluster) % per_cluster;
  room->unit_entries = per_cluster;
  return true;
}

// DOS makes one entry for each name.
long entries_needed(const char*, const char*) { return 1; }
