// A block device as the disk of an image drive: one disk after another
// goes into it, so each is opened afresh, as the one writer of the device,
// and is on its medium when it is closed (FatImage::close).
#ifndef DISKFILL_PLATFORM_POSIX_IMAGE_DEVICE_DISK_H_
#define DISKFILL_PLATFORM_POSIX_IMAGE_DEVICE_DISK_H_

#include <memory>
#include <string>

#include "platform/posix/host/critical_error.h"

class FatImage;

// The FAT medium in the device at path, read afresh: opened exclusively
// (O_EXCL, which refuses a mounted device and one that another program
// holds so, but no plain opener), read-only when the medium or the user
// allows no more. Null with *reason, a text to follow the path, and in
// *trouble what DOS would ask about it: kNone for a refusal of the host's
// (the device in use, no permission), which is told in one line.
std::unique_ptr<FatImage> open_block_device(const std::string& path, const char** reason,
                                            DiskTrouble* trouble);

#endif  // DISKFILL_PLATFORM_POSIX_IMAGE_DEVICE_DISK_H_
