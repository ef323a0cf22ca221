/*
 * Turns a boot sector into a FatLayout, and in the other direction builds the layout, boot sector
 * and first FAT bytes of a new FAT12 floppy. Reading starts in read_fat_layout, which tries sector
 * 0 as a volume of its own and, when that fails and the sector holds a partition table, goes on to
 * the first FAT partition; both ways end in parse_boot_sector. Making starts from a FatFloppy:
 * floppy_layout works out the FAT size and cluster count, floppy_boot_sector encodes them, and
 * write_fresh_floppy puts the result on a descriptor. No state is kept between calls.
 */
#include "platform/posix/fat/fat_layout.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/host/descriptor_stream.h"

namespace {

const uint32_t kFat12Clusters = 4085;   // fewer data clusters than this: FAT12
const uint32_t kFat16Clusters = 65525;  // this many or more: FAT32
const uint32_t kLargestCluster = 64 * 1024;
const uint32_t kSignatureAt = 510;
const uint32_t kPartitionsAt = 446;
const uint32_t kPartitionBytes = 16;
const int kPartitions = 4;
const uint32_t kLbaBytes = 512;  // a partition table counts in these
const uint8_t kExtendedSignature = 0x29;

uint16_t word_at(const uint8_t* bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }
uint32_t long_at(const uint8_t* bytes) {
  // The high word is widened before the shift, as a plain uint16_t would be promoted to a signed
  // int and a high bit shifted into its sign.
  return word_at(bytes) | uint32_t{word_at(bytes + 2)} << 16;
}

// Stores the low 16 bits only; put_long relies on this when it passes its whole value for the
// lower half.
void put_word(uint8_t* bytes, uint32_t value) {
  bytes[0] = uint8_t(value);
  bytes[1] = uint8_t(value >> 8);
}
void put_long(uint8_t* bytes, uint32_t value) {
  put_word(bytes, value);
  put_word(bytes + 2, value >> 16);
}

// Zero is refused explicitly, since 0 & (0 - 1) is 0 too and would pass the bit test.
bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }


bool is_jump(const uint8_t* sector) { return sector[0] == 0xEB || sector[0] == 0xE9; }

// The label bytes count only behind the extended signature, and the 8 bytes compared include the
// padding spaces.
bool has_label(const uint8_t* sector, const char* label) {
  return sector[38] == kExtendedSignature && memcmp(sector + 54, label, 8) == 0;
}

// The two entries below kFirstCluster take room as well. FAT12 packs two entries in three bytes
// and an odd count is rounded up: 355 clusters make 357 entries, (357 * 3 + 1) / 2 = 536 bytes.
uint64_t entry_bytes(uint32_t clusters, bool fat16) {
  uint64_t entries = uint64_t{clusters} + kFirstCluster;
  return fat16 ? entries * 2 : (entries * 3 + 1) / 2;
}

// The BPB's fields as the boot sector at offset holds them, unchecked.
FatLayout bpb_fields(const uint8_t* sector, uint64_t offset, uint32_t* cluster_sectors) {
  FatLayout found;
  found.offset = offset;
  found.sector_bytes = word_at(sector + 11);
  *cluster_sectors = sector[13];
  found.reserved_sectors = word_at(sector + 14);
  found.fat_count = sector[16];
  found.root_entries = word_at(sector + 17);
  // The 16-bit sector count is zero when the volume's size stands in the 32-bit field instead.
  found.total_sectors = word_at(sector + 19) ? word_at(sector + 19) : long_at(sector + 32);
  found.media = sector[21];
  found.fat_sectors = word_at(sector + 22);
  return found;
}

// The BPB of the boot sector at layout->offset, in a volume of at most
// available bytes.
bool parse_boot_sector(const uint8_t* sector, uint64_t available, FatLayout* layout,
                       const char** reason) {
  if (!is_jump(sector)) {
    *reason = "is not a FAT image";
    return false;
  }
  uint32_t cluster_sectors = 0;
  // Works on a copy, so a refused sector leaves *layout as it was; only layout->offset is taken
  // from the caller.
  FatLayout found = bpb_fields(sector, layout->offset, &cluster_sectors);
  if (found.sector_bytes < 512 || found.sector_bytes > 4096 ||
      !is_power_of_two(found.sector_bytes)) {
    *reason = "has a sector size that is not 512, 1024, 2048 or 4096";
    return false;
  }
  found.cluster_bytes = cluster_sectors * found.sector_bytes;
  // The power-of-two test also refuses zero sectors per cluster, which the division for the
  // cluster count below depends on.
  if (!is_power_of_two(cluster_sectors) || found.cluster_bytes > kLargestCluster) {
    *reason = "has a cluster size that is not a power of two up to 64 KiB";
    return false;
  }
  if (found.fat_sectors == 0) {
    *reason = "is FAT32, which is not read";
    return false;
  }
  if (found.reserved_sectors == 0 || found.fat_count == 0 || found.root_entries == 0) {
    *reason = "has no reserved sector, no FAT or no root directory";
    return false;
  }
  // Only a volume longer than the room is refused; bytes left over behind it are accepted.
  if (found.volume_bytes() > available) {
    *reason = "ends before its last sector";
    return false;
  }
  // data_offset() counts from the start of the image, so the volume's own offset is taken off to
  // get sectors within the volume.
  uint64_t data_sectors = (found.data_offset() - found.offset) / found.sector_bytes;
  if (data_sectors >= found.total_sectors) {
    *reason = "has its FATs or root directory past its end";
    return false;
  }
  // Rounds down, so trailing sectors too few for a cluster belong to none. A 1440 KiB floppy with
  // one-sector clusters, two FATs of 9 sectors and 14 root sectors has 2880 - 33 = 2847 clusters.
  uint64_t clusters = (found.total_sectors - data_sectors) / cluster_sectors;
  if (clusters == 0) {
    *reason = "has no data cluster";
    return false;
  }
  if (clusters >= kFat16Clusters) {
    *reason = "is FAT32, which is not read";
    return false;
  }
  found.clusters = static_cast<uint32_t>(clusters);
  found.fat16 = clusters >= kFat12Clusters;
  // The cluster count alone decides the FAT type; the label can only veto it. The FAT must also be
  // long enough for every cluster's entry, or lookups of the last clusters would run into the next
  // FAT or the root directory.
  if (entry_bytes(found.clusters, found.fat16) > found.fat_bytes() ||
      has_label(sector, found.fat16 ? "FAT12   " : "FAT16   ")) {
    *reason = "has a cluster count that disagrees with its FAT";
    return false;
  }
  *layout = found;
  return true;
}

bool is_fat_partition(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

const uint8_t* partition(const uint8_t* sector, int i) {
  return sector + kPartitionsAt + i * kPartitionBytes;
}

// An MBR: the signature, boot flags of 00h or 80h and a partition.
bool has_partition_table(const uint8_t* sector) {
  if (sector[kSignatureAt] != 0x55 || sector[kSignatureAt + 1] != 0xAA)
    return false;
  bool any = false;
  for (int i = 0; i < kPartitions; ++i) {
    // The mask drops bit 7, so 00h and 80h pass and any other flag shows that these bytes are not
    // a partition table.
    if ((partition(sector, i)[0] & 0x7F) != 0)
      return false;
    any = any || partition(sector, i)[4] != 0;
  }
  return any;
}

// The volume in the first FAT12 or FAT16 partition of the MBR in sector.
bool read_partition(int fd, const uint8_t* sector, uint64_t image_bytes, FatLayout* layout,
                    const char** reason) {
  // The first partition of a FAT type settles the result, even when it turns out unreadable or
  // malformed; later ones are not tried.
  for (int i = 0; i < kPartitions; ++i) {
    const uint8_t* entry = partition(sector, i);
    if (!is_fat_partition(entry[4]))
      continue;
    uint64_t start = uint64_t{long_at(entry + 8)} * kLbaBytes;
    uint64_t length = uint64_t{long_at(entry + 12)} * kLbaBytes;
    // Both values are 32-bit counts times 512, so their sum cannot overflow 64 bits. The minimum
    // length keeps the boot sector read inside the partition.
    if (start == 0 || length < kBootSectorBytes || start + length > image_bytes) {
      *reason = "has a FAT partition outside the image";
      return false;
    }
    uint8_t boot[kBootSectorBytes];
    if (!read_exactly(fd, boot, sizeof boot, start)) {
      *reason = "cannot be read";
      return false;
    }
    layout->offset = start;
    // The volume is held against the partition's length, not the image's, so it may not reach into
    // whatever follows.
    return parse_boot_sector(boot, length, layout, reason);
  }
  // A boot sector of its own says more about the image than its table.
  if (!is_jump(sector))
    *reason = "has no FAT12 or FAT16 partition";
  return false;
}

struct FloppyShape {
  uint32_t sectors_per_track;
  uint32_t heads;
  uint8_t media;
};

// The drive a floppy of that size is for: 40 tracks at 360 KiB, 80 above.
bool floppy_shape(long kib, FloppyShape* shape) {
  if (kib != 360 && kib != 720 && kib != 1200 && kib != 1440 && kib != 2880)
    return false;
  uint32_t tracks = kib == 360 ? 40 : 80;
  shape->heads = 2;
  // Two sectors per KiB spread over all tracks and heads: 1440 gives 2880 / (80 * 2) = 18 and
  // media F0h, 1200 gives 15 and F9h, 360 gives 720 / (40 * 2) = 9 and FDh.
  shape->sectors_per_track = static_cast<uint32_t>(kib * 2) / (tracks * shape->heads);
  if (tracks == 40)
    shape->media = 0xFD;
  else
    shape->media = shape->sectors_per_track < 18 ? 0xF9 : 0xF0;
  return true;
}

// Not bootable: says so, waits for a key and asks the BIOS to boot again.
const uint8_t kBootCode[] = {
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0xBE, 0x5B, 0x7C,  // mov si, message
    0xAC,              // lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz key
    0xB4, 0x0E,        // mov ah, 0Eh
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 10h
    0xEB, 0xF2,        // jmp lodsb
    0x31, 0xC0,        // key: xor ax, ax
    0xCD, 0x16,        // int 16h
    0xCD, 0x19,        // int 19h
    0xEB, 0xFE,        // jmp $
};
// The boot code prints up to the terminating zero, so that byte has to be copied too. The message
// follows the 29 bytes of code directly: 7C00h + 3Eh + 1Dh = 7C5Bh, the address loaded into si,
// which must change whenever the code's length does.
const char kBootMessage[] = "This disk holds no system. Put in a system disk and press a key.\r\n";
const uint32_t kBootCodeAt = 0x3E;

}  // namespace

bool read_exactly(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  struct iovec part = {buffer, size};
  return move_parts(pread_parts, fd, &part, 1, static_cast<off_t>(offset)) == size;
}

bool write_exactly(int fd, const uint8_t* buffer, size_t size, uint64_t offset) {
  off_t at = static_cast<off_t>(offset);
  return write_fully(fd, reinterpret_cast<const char*>(buffer), size, &at) == size;
}

uint64_t FatLayout::fat_used_bytes() const {
  uint64_t bytes = entry_bytes(clusters, fat16);
  // Rounds up to whole sectors: 2847 FAT12 clusters need 4274 bytes, which become 9 sectors of
  // 512, or 4608 bytes.
  return (bytes + sector_bytes - 1) / sector_bytes * sector_bytes;
}

// The data area starts on a sector boundary, so a root directory that fills its last sector only
// partly still takes all of it.
uint64_t FatLayout::data_offset() const {
  uint64_t root_sectors = (root_bytes() + sector_bytes - 1) / sector_bytes;
  return root_offset() + root_sectors * sector_bytes;
}

bool read_fat_layout(int fd, uint64_t image_bytes, FatLayout* layout, const char** reason) {
  uint8_t sector[kBootSectorBytes];
  if (image_bytes < sizeof sector) {
    *reason = "is too short for a boot sector";
    return false;
  }
  if (!read_exactly(fd, sector, sizeof sector, 0)) {
    *reason = "cannot be read";
    return false;
  }
  layout->offset = 0;
  // A volume that starts at sector 0 goes first, because a boot sector can carry the same 55h AAh
  // signature as an MBR. Without a partition table, the reason given here stands.
  if (parse_boot_sector(sector, image_bytes, layout, reason))
    return true;
  if (!has_partition_table(sector))
    return false;
  return read_partition(fd, sector, image_bytes, layout, reason);
}

bool floppy_layout(const FatFloppy& floppy, FatLayout* layout) {
  FloppyShape shape;
  // The root directory must fill whole 512-byte sectors, 16 entries each, and its count must fit
  // the boot sector's 16-bit field.
  if (!floppy_shape(floppy.kib, &shape) || floppy.cluster_bytes < 512 ||
      floppy.cluster_bytes > 4096 ||
      !is_power_of_two(static_cast<uint32_t>(floppy.cluster_bytes)) || floppy.root_entries <= 0 ||
      floppy.root_entries > 0xFFF0 || floppy.root_entries % 16 != 0)
    return false;
  FatLayout fresh;
  fresh.sector_bytes = 512;
  fresh.cluster_bytes = static_cast<uint32_t>(floppy.cluster_bytes);
  fresh.reserved_sectors = 1;
  fresh.fat_count = 2;
  fresh.root_entries = static_cast<uint32_t>(floppy.root_entries);
  fresh.total_sectors = static_cast<uint32_t>(floppy.kib * 2);
  fresh.media = shape.media;
  // The smallest FAT that holds an entry for every cluster it leaves.
  uint32_t cluster_sectors = fresh.cluster_bytes / fresh.sector_bytes;
  // FAT size and cluster count depend on each other, so sizes are tried upwards. For 1440 KiB,
  // 512-byte clusters and 224 root entries, 8 sectors leave 2849 clusters needing 4277 bytes, more
  // than 4096; 9 leave 2847 needing 4274, which fit in 4608.
  for (fresh.fat_sectors = 1; fresh.fat_sectors < fresh.total_sectors; ++fresh.fat_sectors) {
    uint64_t data_sectors = (fresh.data_offset() - fresh.offset) / fresh.sector_bytes;
    if (data_sectors >= fresh.total_sectors)
      return false;
    fresh.clusters = static_cast<uint32_t>((fresh.total_sectors - data_sectors) / cluster_sectors);
    if (entry_bytes(fresh.clusters, false) <= fresh.fat_bytes())
      break;
  }
  // Small clusters on a large floppy end here: 2880 KiB with 512-byte clusters gives over 5000,
  // too many for FAT12.
  if (fresh.clusters == 0 || fresh.clusters >= kFat12Clusters)
    return false;
  *layout = fresh;
  return true;
}

bool floppy_boot_sector(const FatFloppy& floppy, uint32_t serial,
                        uint8_t sector[kBootSectorBytes]) {
  FatLayout layout;
  FloppyShape shape;
  if (!floppy_layout(floppy, &layout) || !floppy_shape(floppy.kib, &shape))
    return false;
  memset(sector, 0, kBootSectorBytes);
  sector[0] = 0xEB;
  // A short jump counts from the byte after its two, so 2 + 3Ch lands on the code at 3Eh.
  sector[1] = kBootCodeAt - 2;
  sector[2] = 0x90;
  memcpy(sector + 3, "DISKFILL", 8);
  put_word(sector + 11, layout.sector_bytes);
  sector[13] = uint8_t(layout.cluster_bytes / layout.sector_bytes);
  put_word(sector + 14, layout.reserved_sectors);
  sector[16] = uint8_t(layout.fat_count);
  put_word(sector + 17, layout.root_entries);
  // The largest format has 5760 sectors, so the 16-bit field is enough.
  put_word(sector + 19, layout.total_sectors);
  sector[21] = layout.media;
  put_word(sector + 22, layout.fat_sectors);
  put_word(sector + 24, shape.sectors_per_track);
  put_word(sector + 26, shape.heads);
  // Hidden sectors, large total and drive number 00h (a floppy) stay zero.
  sector[38] = kExtendedSignature;
  put_long(sector + 39, serial);
  memcpy(sector + 43, "NO NAME    ", 11);
  memcpy(sector + 54, "FAT12   ", 8);
  memcpy(sector + kBootCodeAt, kBootCode, sizeof kBootCode);
  memcpy(sector + kBootCodeAt + sizeof kBootCode, kBootMessage, sizeof kBootMessage);
  sector[kSignatureAt] = 0x55;
  sector[kSignatureAt + 1] = 0xAA;
  return true;
}

bool write_fresh_floppy(int fd, const FatFloppy& floppy, uint32_t serial) {
  FatLayout layout;
  uint8_t sector[kBootSectorBytes];
  if (!floppy_layout(floppy, &layout) || !floppy_boot_sector(floppy, serial, sector)) {
    errno = EINVAL;
    return false;
  }
  // Extending the file supplies the zeros that mark clusters free and the root directory empty.
  // Bytes already in the file would survive, hence the need for an empty one.
  if (ftruncate(fd, static_cast<off_t>(layout.volume_bytes())) != 0 ||
      !write_exactly(fd, sector, sizeof sector, 0))
    return false;
  // Three bytes hold FAT12 entries 0 and 1: F0 FF FF reads as FF0h, the media byte with its high
  // bits set, and FFFh.
  const uint8_t fat_start[] = {layout.media, 0xFF, 0xFF};
  for (uint32_t copy = 0; copy < layout.fat_count; ++copy)
    if (!write_exactly(fd, fat_start, sizeof fat_start, layout.fat_offset(copy)))
      return false;
  return true;
}

// Adds month and day to seconds and hundredths for the high half, hours and minutes to the year
// for the low half. 4 March 2021, 10:20:30.15 gives 0304h + 1E0Fh = 2113h and 0A14h + 07E5h =
// 11F9h, so 211311F9h. Two calls within the same hundredth return the same number.
uint32_t serial_from_time() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  uint32_t hundredths = static_cast<uint32_t>(now.tv_nsec / 10000000);
  uint32_t month_day = uint32_t(local.tm_mon + 1) << 8 | uint32_t(local.tm_mday);
  uint32_t second_hundredth = uint32_t(local.tm_sec) << 8 | hundredths;
  uint32_t hour_minute = uint32_t(local.tm_hour) << 8 | uint32_t(local.tm_min);
  uint32_t year = uint32_t(local.tm_year + 1900);
  return ((month_day + second_hundredth) & 0xFFFF) << 16 | ((hour_minute + year) & 0xFFFF);
}
