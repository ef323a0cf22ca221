/*
 * Flushes, then closes even if the flush failed; either failure gives EOF.
 */
#include <stdio.h>

#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"

int fclose(FILE* stream) {
  int flushed = fflush(stream);
  int closed = dos_close(stream->handle);
  stream->flags = 0;
  return flushed == 0 && closed == 0 ? 0 : EOF;
}
