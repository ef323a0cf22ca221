// Where the parts of a FAT12 or FAT16 volume lie in an image file, read from
// its boot sector (or from the first FAT partition behind an MBR) and held
// against the file's size; and a fresh floppy as mkfs.fat -C makes it.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_LAYOUT_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/posix/fat/fat_format.h"

const uint32_t kFirstCluster = 2;  // data clusters are numbered from 2
const uint32_t kBootSectorBytes = 512;

struct FatLayout {
  uint64_t offset = 0;  // of the volume in the image file
  uint32_t sector_bytes = 0;
  uint32_t cluster_bytes = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t fat_sectors = 0;  // of each FAT
  uint32_t root_entries = 0;
  uint32_t total_sectors = 0;
  uint32_t clusters = 0;  // numbered kFirstCluster .. last_cluster()
  uint8_t media = 0;
  bool fat16 = false;

  uint64_t fat_bytes() const { return uint64_t{fat_sectors} * sector_bytes; }
  // The bytes of a FAT that hold an entry for every cluster, in whole sectors.
  uint64_t fat_used_bytes() const;
  uint64_t fat_offset(uint32_t copy) const {
    return offset + uint64_t{reserved_sectors} * sector_bytes + copy * fat_bytes();
  }
  uint64_t root_offset() const { return fat_offset(fat_count); }
  uint64_t root_bytes() const { return uint64_t{root_entries} * kFatEntryBytes; }
  uint64_t data_offset() const;
  uint64_t volume_bytes() const { return uint64_t{total_sectors} * sector_bytes; }
  uint32_t last_cluster() const { return clusters + kFirstCluster - 1; }
  bool is_cluster(uint32_t cluster) const {
    return cluster >= kFirstCluster && cluster <= last_cluster();
  }
  uint64_t cluster_offset(uint32_t cluster) const {
    return data_offset() + uint64_t{cluster - kFirstCluster} * cluster_bytes;
  }
};

// Reads the layout of the image open as fd, image_bytes long: true, else
// false with *reason, a text to follow the image's name ("is FAT32").
bool read_fat_layout(int fd, uint64_t image_bytes, FatLayout* layout, const char** reason);

// A floppy format: its size in KiB as FORMAT /F takes it (360, 720, 1200,
// 1440, 2880), its cluster size and its root directory's entries.
struct FatFloppy {
  long kib;
  long cluster_bytes;
  long root_entries;
};

// Its layout, or false when no FAT12 floppy has that shape.
bool floppy_layout(const FatFloppy& floppy, FatLayout* layout);

// Its boot sector as mkfs.fat writes it, with the volume serial number given.
bool floppy_boot_sector(const FatFloppy& floppy, uint32_t serial, uint8_t sector[kBootSectorBytes]);

// Makes the empty file open as fd that floppy: the boot sector, the FATs'
// first entries, zeros everywhere else. False with errno on a failed write.
bool write_fresh_floppy(int fd, const FatFloppy& floppy, uint32_t serial);

// A volume serial number from the local date and time, as DOS's FORMAT gives.
uint32_t serial_from_time();

// All of size bytes at offset of fd, again after an interrupted call: false
// on a failure or an early end.
bool read_exactly(int fd, uint8_t* buffer, size_t size, uint64_t offset);
bool write_exactly(int fd, const uint8_t* buffer, size_t size, uint64_t offset);

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_LAYOUT_H_
