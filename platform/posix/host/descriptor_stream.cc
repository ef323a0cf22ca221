#include "platform/posix/host/descriptor_stream.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "platform/posix/host/no_memory.h"

namespace {

// pwrite_parts at the descriptor's position.
ssize_t write_here(int fd, const struct iovec* parts, int count, off_t) {
  return count == 1 ? write(fd, parts->iov_base, parts->iov_len) : writev(fd, parts, count);
}

}  // namespace

size_t write_fully(int fd, const char* data, size_t size, off_t* at) {
  struct iovec part = {const_cast<char*>(data), size};
  if (!at)
    return move_parts(write_here, fd, &part, 1, 0);
  size_t done = move_parts(pwrite_parts, fd, &part, 1, *at);
  *at += static_cast<off_t>(done);
  return done;
}

namespace {

// A stream's own functions and cookie, behind functions that turn a failed
// allocation in them into the failure that stdio hears.
struct GuardedStream {
  void* cookie;
  cookie_io_functions_t functions;
};

ssize_t guarded_read(void* cookie, char* data, size_t size) {
  GuardedStream* stream = static_cast<GuardedStream*>(cookie);
  return unless_out_of_memory<ssize_t>(
      -1, [&] { return stream->functions.read(stream->cookie, data, size); });
}

// Nothing taken: a short count is what makes glibc's fwrite fail.
ssize_t guarded_write(void* cookie, const char* data, size_t size) {
  GuardedStream* stream = static_cast<GuardedStream*>(cookie);
  return unless_out_of_memory<ssize_t>(
      0, [&] { return stream->functions.write(stream->cookie, data, size); });
}

int guarded_seek(void* cookie, off64_t* offset, int whence) {
  GuardedStream* stream = static_cast<GuardedStream*>(cookie);
  return unless_out_of_memory(
      -1, [&] { return stream->functions.seek(stream->cookie, offset, whence); });
}

int guarded_close(void* cookie) {
  GuardedStream* stream = static_cast<GuardedStream*>(cookie);
  int result = 0;
  if (stream->functions.close)
    result = unless_out_of_memory(EOF, [&] { return stream->functions.close(stream->cookie); });
  delete stream;
  return result;
}

}  // namespace

FILE* descriptor_stream(void* cookie, const char* mode, const cookie_io_functions_t& functions,
                        int fd) {
  GuardedStream* guarded = new (std::nothrow) GuardedStream{cookie, functions};
  if (!guarded)
    return nullptr;
  cookie_io_functions_t calls = {};
  calls.read = functions.read ? guarded_read : nullptr;
  calls.write = functions.write ? guarded_write : nullptr;
  calls.seek = functions.seek ? guarded_seek : nullptr;
  calls.close = guarded_close;
  FILE* stream = fopencookie(guarded, mode, calls);
  if (!stream) {
    delete guarded;
    return nullptr;
  }
  // glibc reaches a cookie's file only through its functions, and fileno()
  // must give the descriptor: a copy's date is read and set through it.
  stream->_fileno = fd;
  return stream;
}
