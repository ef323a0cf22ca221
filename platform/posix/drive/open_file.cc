#include "platform/posix/drive/open_file.h"

// As with descriptors, the lowest handle that no open file holds.
int OpenFiles::add(OpenFile* file) {
  int handle = kFirstDriveHandle;
  while (find(handle))
    ++handle;
  add(handle, file);
  return handle;
}
