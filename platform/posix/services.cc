// The services of platform.h that take a DOS path: each finds the drive
// that the path names and asks it.
#include <stdio.h>

#include "platform/platform.h"
#include "platform/posix/drive.h"
#include "platform/posix/drives.h"
#include "platform/posix/host_state.h"

FileSize disk_free_space(int drive, FileSize* unit) {
  Drive* known = drive_table().drive(drive);
  return known ? known->free_space(unit) : -1;
}

const SearchRecord* find_first(const char* pattern, unsigned char attributes, int* error) {
  HostState& state = host_state();
  int unused = 0;
  int& why = error ? *error : unused;
  DrivePath path;
  state.searching = drive_for(pattern, &path);
  if (!state.searching) {
    why = kErrorInvalidDrive;
    return nullptr;
  }
  return state.searching->find_first(path, attributes, &state.record, &why);
}

const SearchRecord* find_next() {
  HostState& state = host_state();
  return state.searching ? state.searching->find_next(&state.record) : nullptr;
}

FILE* open_read(const char* path) {
  DrivePath on_drive;
  Drive* drive = drive_for(path, &on_drive);
  return drive ? drive->open_read(on_drive) : nullptr;
}

// The create of a copy hears the host name of its source, which copy_file
// has open by then (platform.h).
FILE* open_write(const char* path, bool* whole_drive) {
  DrivePath on_drive;
  Drive* drive = drive_for(path, &on_drive);
  if (!drive) {
    if (whole_drive)
      *whole_drive = path != nullptr;
    return nullptr;
  }
  const OpenedSource& source = opened_source();
  const char* source_name = source.handle >= 0 ? source.host_name.c_str() : nullptr;
  return drive->open_write(on_drive, source_name, whole_drive);
}

int remove_file(const char* path) {
  DrivePath on_drive;
  Drive* drive = drive_for(path, &on_drive);
  int result = drive ? drive->remove(on_drive) : kErrorPathNotFound;
  output_finished();
  return result;
}

// A copy asks with its destination second, which is mostly a new name:
// asked first, it ends the check before the host is asked for the source.
bool same_file(const char* a, const char* b) {
  DrivePath path_a;
  DrivePath path_b;
  FileIdentity first;
  FileIdentity second;
  Drive* drive_a = drive_for(a, &path_a);
  Drive* drive_b = drive_for(b, &path_b);
  if (!drive_a || !drive_b)
    return false;
  if (drive_a != drive_b && !(drive_a->may_share_files() && drive_b->may_share_files()))
    return false;
  return drive_b->identify(path_b, &second) && drive_a->identify(path_a, &first) &&
         first == second;
}
