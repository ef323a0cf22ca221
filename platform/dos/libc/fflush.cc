/*
 * Flushes a buffered stream; without a buffer only an earlier error counts.
 */
#include <stdio.h>

#include "platform/dos/libc/stdio_impl.h"

int fflush(FILE* stream) {
  if (stream->buffer)
    return stream_flush(stream);
  return stream->flags & kStreamError ? EOF : 0;
}
