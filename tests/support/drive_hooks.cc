/*
 * Turns drive numbers and DOS paths into lookups on the host layer's drive table: drive_for picks
 * the drive, and its DirectoryDrive, if it has one, does the resolving.
 */
#include "tests/support/drive_hooks.h"

#include "platform/posix/drive/open_file.h"
#include "platform/posix/seam/drive_table.h"

DirectoryDrive* DriveTestHooks::directory_drive(int number) {
  if (number < 0 || number > kDrives)
    return nullptr;
  return drive_table().slot(number).directory;
}

const char* drive_root(int number) {
  DirectoryDrive* drive = directory_drive(number);
  return drive ? drive->start_directory().c_str() : nullptr;
}

ResolvedPath resolve_path(const char* dos_path) {
  DrivePath path;
  int number = 0;
  ResolvedPath none;
  if (!dos_path)
    return none;
  // Set after the null check, so a null dos_path keeps the default kind, while an unknown drive or
  // one without a host directory gives kNoDirectory.
  none.kind = PathKind::kNoDirectory;
  if (!drive_for(dos_path, &path, &number))
    return none;
  DirectoryDrive* drive = directory_drive(number);
  return drive ? drive->resolve(path) : none;
}

Directory* resolve_pattern(const char* dos_path, std::string* last) {
  DrivePath path;
  int number = 0;
  // On either early null, no drive or no host directory, last keeps what the caller had in it.
  if (!drive_for(dos_path, &path, &number))
    return nullptr;
  DirectoryDrive* drive = directory_drive(number);
  return drive ? drive->resolve_pattern(path, last) : nullptr;
}

bool may_grow_to(int handle, FileSize size) {
  OpenFile* file = open_files().find(handle);
  return !file || file->may_grow_to(size);
}
