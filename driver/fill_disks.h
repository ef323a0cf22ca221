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

// For qsort: largest size first.
int compare_size_descending(const void* a, const void* b);

// Reads the free space of the drive that letter names and reports it on
// standard output, or reports on standard error that it cannot: false then.
bool read_free_space(char letter, FileSize* free_bytes);

typedef void* (*Reallocate)(void* block, size_t size);

// destination: upper-cased, beginning with a drive letter and a colon; its
// letter changes when the user names another drive. Returns the exit status.
int fill_disks(PathName& source, char* destination, unsigned char find_attributes,
               FileSize free_bytes, Reallocate reallocate = realloc);

#endif  // DISKFILL_DRIVER_FILL_DISKS_H_
