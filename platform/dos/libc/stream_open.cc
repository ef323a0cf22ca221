// The streams over opened files: the copy needs two at a time.
#include "platform/dos/libc/stdio_impl.h"

namespace {

DosFile files[4];

}  // namespace

FILE* stream_open(int handle) {
  for (DosFile& file : files) {
    if (file.flags & kStreamOpen)
      continue;
    file = DosFile{nullptr, nullptr, nullptr, handle, kStreamOpen};
    return &file;
  }
  return nullptr;
}

void stream_flush_all() {
  // Only standard output and error hold bytes: file streams write at once.
  // One whose write Ctrl-C interrupted would only write its bytes twice.
  FILE* const streams[] = {stdout, stderr};
  for (FILE* stream : streams)
    if (!(stream->flags & kStreamFlushing))
      fflush(stream);
}
