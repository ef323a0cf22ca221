/*
 * Gives the DOS handle behind a stream, without flushing its buffer.
 */
#include <stdio.h>

#include "platform/dos/libc/stdio_impl.h"

int fileno(FILE* stream) { return stream->handle; }
