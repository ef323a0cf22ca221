/*
 * Reports the stream's error mark as 0 or 1, without clearing it.
 */
#include <stdio.h>

#include "platform/dos/libc/stdio_impl.h"

int ferror(FILE* stream) { return (stream->flags & kStreamError) != 0; }
