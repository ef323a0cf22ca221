// Streams of the host layer's own, over a descriptor.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_DESCRIPTOR_STREAM_H_
#define DISKFILL_PLATFORM_POSIX_HOST_DESCRIPTOR_STREAM_H_

#include <errno.h>
#include <stddef.h>
#include <stdio.h>

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The one loop of the host's reads and writes that must move every byte:
// the parts one after another from at, through call (pread_parts,
// pwrite_parts), again after an interrupted or a short call; parts is used
// up. The bytes moved, fewer when a call failed or the file ended.
using PartsCall = ssize_t (*)(int fd, const struct iovec* parts, int count, off_t at);
inline size_t move_parts(PartsCall call, int fd, struct iovec* parts, int count, off_t at) {
  size_t done = 0;
  for (;;) {
    for (; count > 0 && parts->iov_len == 0; ++parts)
      --count;
    if (count == 0)
      return done;
    ssize_t moved = call(fd, parts, count, at);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved <= 0)
      return done;
    size_t left = static_cast<size_t>(moved);
    done += left;
    at += moved;
    for (; count > 0 && left >= parts->iov_len; ++parts, --count)
      left -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// preadv and pwritev, through pread and pwrite for one part, which the
// kernel takes with less work.
inline ssize_t pread_parts(int fd, const struct iovec* parts, int count, off_t at) {
  return count == 1 ? pread(fd, parts->iov_base, parts->iov_len, at) : preadv(fd, parts, count, at);
}
inline ssize_t pwrite_parts(int fd, const struct iovec* parts, int count, off_t at) {
  return count == 1 ? pwrite(fd, parts->iov_base, parts->iov_len, at)
                    : pwritev(fd, parts, count, at);
}

// Writes all of data, again after an interrupted write: the bytes written,
// fewer when a write failed. With at, the bytes go there (pwrite) and *at
// moves past them; without, to the descriptor's position.
size_t write_fully(int fd, const char* data, size_t size, off_t* at = nullptr);

// A stream through functions whose fileno() gives fd: a host descriptor,
// or a handle of the open files' own (open_file.h). An allocation that
// fails in one of them is that call's failure (a write takes nothing),
// never an exception into the stdio of the core.
FILE* descriptor_stream(void* cookie, const char* mode, const cookie_io_functions_t& functions,
                        int fd);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_DESCRIPTOR_STREAM_H_
