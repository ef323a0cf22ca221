#include "platform/platform.h"

#include "platform/dos/int21.h"

namespace {

const long kMaxFileSize = 0x7FFFFFFFL;

}  // namespace

FileSize disk_free_space(int drive, FileSize* unit) {
  FreeSpace space = dos_free_space(drive);
  if (space.sectors_per_cluster == 0xFFFF)
    return -1;
  // DOS keeps sectors per cluster in a byte, so a cluster is less than
  // 16 MiB; clusters of 64 KiB could still count 4 GiB, more than the
  // signed count holds.
  unsigned long cluster = static_cast<unsigned long>(space.sectors_per_cluster) *
                          space.bytes_per_sector;
  if (unit)
    *unit = cluster ? cluster : 1;  // never a divisor of 0
  if (space.free_clusters != 0 && cluster > kMaxFileSize / space.free_clusters)
    return kMaxFileSize;
  return static_cast<FileSize>(cluster * space.free_clusters);
}
