// What the host tells of a block device (a USB floppy drive, /dev/fd0, a
// loop device): the image engine takes its medium as it takes an image
// file, with the size that the device gives.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_BLOCK_DEVICE_H_
#define DISKFILL_PLATFORM_POSIX_HOST_BLOCK_DEVICE_H_

#include <stdint.h>

#include <string>

bool is_block_device(const std::string& path);

// The bytes of the medium in the device open as fd: 0 for none, or when
// the device cannot say.
uint64_t block_device_bytes(int fd);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_BLOCK_DEVICE_H_
