/*
 * Keeps borrowed file pointers in a table whose lowest empty slot gives the next handle, and tells
 * the file being written when it is complete.
 */
#include "platform/posix/drive.h"

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.entry == b.entry;
}

int DriveHandles::add(DriveFile* file) {
  size_t index = 0;
  while (index < files_.size() && files_[index])
    ++index;
  if (index == files_.size())
    files_.push_back(file);
  else
    files_[index] = file;
  return kFirstDriveHandle + static_cast<int>(index);
}

// As with descriptors, a handle is given again once its file is gone.
void DriveHandles::remove(int handle) {
  // Otherwise add() could give this number to another file, and finish_writing() would call that
  // one.
  if (handle == writing_)
    writing_ = -1;
  if (!find(handle))
    return;
  files_[static_cast<size_t>(handle - kFirstDriveHandle)] = nullptr;
  // Of three files, removing slot 1 and then 2 shrinks the table to one.
  while (!files_.empty() && !files_.back())
    files_.pop_back();
}

DriveFile* DriveHandles::find(int handle) const {
  if (!is_drive_handle(handle))
    return nullptr;
  size_t index = static_cast<size_t>(handle - kFirstDriveHandle);
  return index < files_.size() ? files_[index] : nullptr;
}

void DriveHandles::finish_writing() {
  // With nothing being written, -1 is no drive handle and finds null.
  DriveFile* file = find(writing_);
  writing_ = -1;
  if (file)
    file->finished();
}
