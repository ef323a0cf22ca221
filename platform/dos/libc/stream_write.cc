// The one path by which bytes reach a handle.
#include "platform/dos/libc/stdio_impl.h"

#include "platform/dos/int21.h"

namespace {

// DOS writes fewer bytes than asked only when the disk is full.
bool write_all(int handle, const char* data, size_t size) {
  while (size > 0) {
    unsigned part = size < kMaxTransfer ? size : kMaxTransfer;
    int written = dos_write(handle, data, part);
    if (written != static_cast<int>(part))
      return false;
    data += part;
    size -= part;
  }
  return true;
}

bool put(FILE* stream, char c) {
  if (stream->pos == stream->end && stream_flush(stream) != 0)
    return false;
  *stream->pos++ = c;
  return true;
}

}  // namespace

int stream_flush(FILE* stream) {
  size_t size = stream->pos - stream->buffer;
  stream->pos = stream->buffer;
  if (size > 0) {
    stream->flags |= kStreamFlushing;
    if (!write_all(stream->handle, stream->buffer, size))
      stream->flags |= kStreamError;  // what could not go out is dropped
    stream->flags &= ~kStreamFlushing;
  }
  return stream->flags & kStreamError ? EOF : 0;
}

size_t stream_write(FILE* stream, const char* data, size_t size) {
  if (!stream->buffer) {
    if (write_all(stream->handle, data, size))
      return size;
    stream->flags |= kStreamError;
    return 0;
  }
  bool text = stream->flags & kStreamText;
  for (size_t i = 0; i < size; ++i) {
    if (text && data[i] == '\n' && !put(stream, '\r'))
      return i;
    if (!put(stream, data[i]))
      return i;
  }
  return size;
}
