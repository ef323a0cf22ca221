#include "platform/platform.h"

#include "platform/dos/int21.h"

namespace {

const long kMaxFileSize = 0x7FFFFFFFL;

}  // namespace

FileSize disk_free_space(int drive) {
  FreeSpace space = dos_free_space(drive);
  if (space.sectors_per_cluster == 0xFFFF)
    return -1;
  // Both words are 16 bits, so the cluster size cannot overflow; clusters
  // of 64 KiB could count 4 GiB, more than the signed count holds.
  unsigned long cluster = static_cast<unsigned long>(space.sectors_per_cluster) *
                          space.bytes_per_sector;
  if (space.free_clusters != 0 && cluster > kMaxFileSize / space.free_clusters)
    return kMaxFileSize;
  return static_cast<FileSize>(cluster * space.free_clusters);
}
