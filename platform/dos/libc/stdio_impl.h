// A stream: a DOS handle, and for output a buffer with its fill pointer.
// File streams have no buffer: the copy already moves whole 4096-byte
// blocks, so one would only add a copy of every byte.
#ifndef DISKFILL_PLATFORM_DOS_LIBC_STDIO_IMPL_H_
#define DISKFILL_PLATFORM_DOS_LIBC_STDIO_IMPL_H_

#include <stdio.h>

enum : unsigned char {
  kStreamOpen = 0x01,
  kStreamText = 0x02,       // a line feed goes out as CR LF
  kStreamFlushEach = 0x04,  // flushed at the end of every call
  kStreamError = 0x08,
  kStreamEnd = 0x10,
  kStreamFlushing = 0x20,   // a write of the buffer is under way
};

struct DosFile {
  char* buffer;  // null: every write goes straight to DOS
  char* pos;
  char* end;
  int handle;
  unsigned char flags;
};

// Writes through the buffer, or straight to the handle when there is none:
// the number of bytes taken; a failed or short write marks the stream.
size_t stream_write(FILE* stream, const char* data, size_t size);
int stream_flush(FILE* stream);

// The bytes of count items of size for fread and fwrite: 0 when there are
// none, or when they cannot be counted, which marks the stream.
inline size_t item_bytes(size_t size, size_t count, FILE* stream) {
  if (size == 0 || count == 0)
    return 0;
  size_t total = size * count;
  if (total / count != size) {
    stream->flags |= kStreamError;
    return 0;
  }
  return total;
}

// Ends one call on a stream that is flushed after each.
inline void stream_end_call(FILE* stream) {
  if (stream->flags & kStreamFlushEach)
    stream_flush(stream);
}

// A stream over an open handle, or null when every stream is in use.
FILE* stream_open(int handle);

// Flushes every open stream, at the end of the program.
void stream_flush_all();

#endif  // DISKFILL_PLATFORM_DOS_LIBC_STDIO_IMPL_H_
