#include "platform/posix/image/device_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/fat/fat_image.h"
#include "platform/posix/host/block_device.h"

namespace {

// No disk in the drive, or a drive that is not there to turn it.
bool is_not_ready(int error) {
  return error == ENOMEDIUM || error == ENXIO || error == ENODEV;
}

int open_exclusive(const std::string& path, bool* read_only) {
  *read_only = false;
  int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  // A write-protected disk, or a user who may only read the device.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    *read_only = true;
    fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  }
  return fd;
}

const char* refusal_of(int error) {
  if (error == EBUSY)
    return "is in use: mounted, or held by another program";
  if (error == EACCES || error == EPERM)
    return "may not be opened by this user (the disk group, or sudo)";
  return nullptr;
}

}  // namespace

std::unique_ptr<FatImage> open_block_device(const std::string& path, const char** reason,
                                            DiskTrouble* trouble) {
  *trouble = DiskTrouble::kNone;
  bool read_only = false;
  int fd = open_exclusive(path, &read_only);
  if (fd < 0) {
    int error = errno;
    *reason = refusal_of(error);
    if (*reason)
      return nullptr;
    *reason = "cannot be opened";
    *trouble = is_not_ready(error) ? DiskTrouble::kNotReady : DiskTrouble::kGeneralFailure;
    return nullptr;
  }
  if (block_device_bytes(fd) == 0) {
    ::close(fd);
    *reason = "holds no disk";
    *trouble = DiskTrouble::kNotReady;
    return nullptr;
  }
  // Another disk may be in the drive since the device was last read,
  // unnoticed by a drive that cannot tell: nothing cached of it is used.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::unique_ptr<FatImage> image = FatImage::adopt(fd, read_only, reason);
  if (!image)
    *trouble = is_not_ready(errno) ? DiskTrouble::kNotReady : DiskTrouble::kGeneralFailure;
  return image;
}
