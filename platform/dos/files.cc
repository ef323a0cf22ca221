// Streams by DOS path, and deletion.
#include "platform/platform.h"

#include "platform/dos/dos.h"
#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"

namespace {

const int kReadOnly = 0;

// Only files are copied: a name that DOS takes for a device (CON, AUX,
// NUL, ...) is neither read nor written.
FILE* stream_over_file(int handle) {
  if (handle < 0)
    return nullptr;
  FILE* stream = is_device(handle) ? nullptr : stream_open(handle);
  if (!stream)
    dos_close(handle);
  return stream;
}

}  // namespace

FILE* open_read(const char* path) { return stream_over_file(dos_open(path, kReadOnly)); }

// DOS's create errors cannot tell a full root directory from a read-only
// file, so every failed create counts for the whole drive.
FILE* open_write(const char* path, bool* whole_drive) {
  int handle = dos_create(path);
  if (whole_drive)
    *whole_drive = handle < 0;
  FILE* stream = stream_over_file(handle);
  if (stream)
    set_partial_output(handle, path);
  return stream;
}

int remove_file(const char* path) {
  int result = dos_delete(path);
  clear_partial_output();
  return -result;
}

void output_finished() { clear_partial_output(); }
