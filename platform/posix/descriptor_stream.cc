#include "platform/posix/descriptor_stream.h"

#include <errno.h>
#include <unistd.h>

size_t write_fully(int fd, const char* data, size_t size, off_t* at) {
  size_t done = 0;
  while (done < size) {
    ssize_t written = at ? pwrite(fd, data + done, size - done, *at)
                         : write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    done += static_cast<size_t>(written);
    if (at)
      *at += written;
  }
  return done;
}

FILE* descriptor_stream(void* cookie, const char* mode, const cookie_io_functions_t& functions,
                        int fd) {
  FILE* stream = fopencookie(cookie, mode, functions);
  if (!stream)
    return nullptr;
  // glibc reaches a cookie's file only through its functions, and fileno()
  // must give the descriptor: a copy's date is read and set through it.
  stream->_fileno = fd;
  return stream;
}
