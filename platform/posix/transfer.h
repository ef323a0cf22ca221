// The host's transfer (platform.h): the kernel's copy where it can, the
// buffer where it cannot.
#ifndef DISKFILL_PLATFORM_POSIX_TRANSFER_H_
#define DISKFILL_PLATFORM_POSIX_TRANSFER_H_

// For tests of the buffer's path: false moves every byte through the buffer.
void set_kernel_copy(bool enabled);

#endif  // DISKFILL_PLATFORM_POSIX_TRANSFER_H_
