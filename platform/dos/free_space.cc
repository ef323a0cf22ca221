#include "platform/platform.h"

#include "platform/dos/int21.h"

namespace {

const long kMaxFileSize = 0x7FFFFFFFL;

}  // namespace

FileSize disk_free_space(int drive) {
  FreeSpace space = dos_free_space(drive);
  if (space.sectors_per_cluster == 0xFFFF)
    return -1;
  unsigned long bytes = static_cast<unsigned long>(space.sectors_per_cluster) *
                        space.bytes_per_sector * space.free_clusters;
  // Clusters of 64 KiB can count 4 GiB; the count is signed.
  if (bytes / space.bytes_per_sector / space.sectors_per_cluster != space.free_clusters ||
      bytes > static_cast<unsigned long>(kMaxFileSize))
    return kMaxFileSize;
  return static_cast<FileSize>(bytes);
}
