/*
 * Hands the bytes to stream_write(), then ends the call; a stream marked with an error reports 0
 * items, even if some were written.
 */
#include <stdio.h>

#include "platform/dos/libc/stdio_impl.h"

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  size_t total = item_bytes(size, count, stream);
  if (total == 0)
    return 0;
  size_t written = stream_write(stream, static_cast<const char*>(data), total);
  stream_end_call(stream);
  if (stream->flags & kStreamError)
    return 0;
  return written / size;
}
