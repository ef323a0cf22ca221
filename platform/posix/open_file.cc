/*
 * Finds open files by handle in an unsorted list; removing a file also clears the source and
 * writing pointers that name it, so neither is left pointing at it.
 */
#include "platform/posix/open_file.h"

void OpenFiles::add(int descriptor, OpenFile* file) { open_.push_back({descriptor, file}); }

// As with descriptors, the lowest handle that no open file holds.
int OpenFiles::add(OpenFile* file) {
  int handle = kFirstDriveHandle;
  while (find(handle))
    ++handle;
  add(handle, file);
  return handle;
}

bool OpenFiles::remove(const OpenFile* file) {
  if (source_ == file)
    source_ = nullptr;
  if (writing_ == file)
    writing_ = nullptr;
  for (size_t i = 0; i < open_.size(); ++i) {
    if (open_[i].file != file)
      continue;
    // The last entry fills the gap, so removal does not keep the order.
    open_[i] = open_.back();
    open_.pop_back();
    return true;
  }
  return false;
}

OpenFile* OpenFiles::find(int handle) const {
  for (const Open& open : open_)
    if (open.handle == handle)
      return open.file;
  return nullptr;
}
