/*
 * Reads straight into the caller's memory, at most kMaxTransfer bytes at a time, until the request
 * is met, the file ends or an error marks the stream.
 */
#include <stdio.h>

#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  size_t total = item_bytes(size, count, stream);
  if (total == 0)
    return 0;
  char* out = static_cast<char*>(data);
  size_t got = 0;
  while (got < total && !(stream->flags & (kStreamEnd | kStreamError))) {
    size_t part = total - got < kMaxTransfer ? total - got : kMaxTransfer;
    int read = dos_read(stream->handle, out + got, part);
    if (read < 0) {
      stream->flags |= kStreamError;
      break;
    }
    got += read;
    // A file gives fewer bytes than asked only at its end.
    if (static_cast<size_t>(read) < part)
      stream->flags |= kStreamEnd;
  }
  // Only whole items count: 10 bytes in items of 4 give 2.
  return got / size;
}
