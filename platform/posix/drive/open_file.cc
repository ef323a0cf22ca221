#include "platform/posix/drive/open_file.h"

OpenFiles& open_files() {
  static OpenFiles files;
  return files;
}

// As with descriptors, the lowest handle that no open file holds.
int OpenFiles::add(OpenFile* file) {
  int handle = kFirstDriveHandle;
  while (find(handle))
    ++handle;
  add(handle, file);
  return handle;
}
