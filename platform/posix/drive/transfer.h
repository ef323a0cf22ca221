// Moving the bytes of one open file into another (platform.h's transfer):
// the kernel's copy where it can, the buffer where it cannot.
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_TRANSFER_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_TRANSFER_H_

#include <stdio.h>
#include <sys/types.h>

#include "platform/platform.h"
#include "platform/posix/drive/open_file.h"

// Moves the rest of in to out as transfer does, by the fast path of their
// open files (null for a stream over a host descriptor that no drive
// opened): the kernel's copy from a host descriptor into another, or into
// a file of a drive's own that takes it (OpenFile::take_from).
TransferResult transfer_between(FILE* in, OpenFile* source, FILE* out, OpenFile* destination,
                                char* buffer, FileSize* count);

// For tests of the buffer's path: false moves every byte through the buffer.
void set_kernel_copy(bool enabled);

// Whether a short count from the kernel's copy is the end of a source, for
// the device last asked about (see transfer.cc).
struct ShortCounts {
  bool asked = false;
  dev_t device = 0;
  bool end = false;
};

// What the transfers keep between calls; reset_host_state() forgets it
// but for the setting.
struct TransferState {
  ShortCounts short_counts;
  bool kernel_copy = true;  // a setting for tests (set_kernel_copy), kept by a reset
};
TransferState& transfer_state();

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_TRANSFER_H_
