// The disk-filling loop: lists the matching files, sorts them largest first
// and copies them disk after disk, first fit, prompting between disks.
#ifndef DISKFILL_DRIVER_FILL_DISKS_H_
#define DISKFILL_DRIVER_FILL_DISKS_H_

#include <stddef.h>
#include <stdlib.h>

#include "path/path_name.h"
#include "platform/platform.h"

struct FileEntry {
  char name[13];  // as the search gives it; empty once the file is done
  bool failed;    // its last copy failed
  FileSize size;  // as the search gave it: what its copy line shows
  FileSize room;  // what it needs as last read: more once it has grown
};

// The bytes that a file of size leaves unused in its last allocation unit.
inline FileSize allocation_slack(FileSize size, FileSize unit) {
  FileSize part = size % unit;
  return part ? unit - part : 0;
}

// Whether a file of size fits into free_bytes on a drive of that allocation
// unit: it takes its size in whole units, an empty file none. Worked
// without the rounded size, which could overflow.
inline bool fits_in_units(FileSize size, FileSize unit, FileSize free_bytes) {
  return size <= free_bytes && allocation_slack(size, unit) <= free_bytes - size;
}

// What is left of free_bytes once a file of size took its whole units; 0
// when they were more than that.
inline FileSize less_allocation(FileSize free_bytes, FileSize size, FileSize unit) {
  if (!fits_in_units(size, unit, free_bytes))
    return 0;
  return free_bytes - size - allocation_slack(size, unit);
}

// For qsort: largest size first.
int compare_size_descending(const void* a, const void* b);

// What the destination can still take: a reading of its disk, less each
// copy since.
struct DiskRoom {
  FileSize free_bytes;
  FileSize unit;
  DirectoryRoom directory;
};

// Reads the disk of the destination's drive: its directory's room first,
// since a disk that a series makes then holds that directory and its free
// space counts it; then the free space, with its allocation unit.
void read_room(const char* destination, DiskRoom* room);

// read_room, with the free space reported on standard output, or on
// standard error that the disk cannot be read: false then.
bool read_disk(const char* destination, DiskRoom* room);

typedef void* (*Reallocate)(void* block, size_t size);

// source_text: the source as typed, for a message about a source too long
// to name. destination: upper-cased, beginning with a drive letter and a
// colon; its letter changes when the user names another drive. first is
// the first reading of its disk. Returns the exit status.
int fill_disks(PathName& source, const char* source_text, char* destination,
               unsigned char find_attributes, const DiskRoom& first,
               Reallocate reallocate = realloc);

#endif  // DISKFILL_DRIVER_FILL_DISKS_H_
