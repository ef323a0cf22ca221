// The host's transfer (platform.h): the kernel's copy where it can, the
// buffer where it cannot.
#ifndef DISKFILL_PLATFORM_POSIX_TRANSFER_H_
#define DISKFILL_PLATFORM_POSIX_TRANSFER_H_

#include <sys/types.h>

// For tests of the buffer's path: false moves every byte through the buffer.
void set_kernel_copy(bool enabled);

// Whether a short count from the kernel's copy is the end of a source, for
// the device last asked about (see transfer.cc).
struct ShortCounts {
  bool asked = false;
  dev_t device = 0;
  bool end = false;
};

#endif  // DISKFILL_PLATFORM_POSIX_TRANSFER_H_
