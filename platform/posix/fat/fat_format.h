// The 32-byte directory entry of a FAT volume as it lies on disk: the short
// entry of a file, and the VFAT long-name entries that may stand before it.
// Every FAT file takes its sizes, offsets and marks from here.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_FORMAT_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

const uint32_t kFatEntryBytes = 32;  // one directory entry, short or long
const size_t kShortNameBytes = 11;   // 8 of name, 3 of extension, blank-filled
const size_t kBaseBytes = 8;         // of a short name, before its extension

// The first byte of an entry.
const uint8_t kEntryEnd = 0x00;  // this entry and every one after it is free
const uint8_t kEntryDeleted = 0xE5;
const uint8_t kEntryE5 = 0x05;  // stands for a first byte of E5h

// Field offsets in a short entry; its name is at 0.
enum : size_t {
  kEntryAttributes = 11,
  kEntryCase = 12,  // kLowerCaseBase, kLowerCaseExt
  kEntryCreatedTenths = 13,
  kEntryCreatedTime = 14,
  kEntryCreatedDate = 16,
  kEntryAccessDate = 18,
  kEntryClusterHigh = 20,
  kEntryTime = 22,
  kEntryDate = 24,
  kEntryCluster = 26,
  kEntrySize = 28,
};

// The case bits: the base or the extension is shown in lower case.
const uint8_t kLowerCaseBase = 0x08;
const uint8_t kLowerCaseExt = 0x10;

// A long-name entry: its number at 0 (1 for the name's first part), its
// attributes kAttrLongName, a type of 0, the short name's checksum, a first
// cluster of 0, and 13 UTF-16 units of the name, little-endian.
const uint8_t kAttrLongName = 0x0F;
const uint8_t kLongNumber = 0x3F;     // of the first byte: the entry's number
const uint8_t kLastLongEntry = 0x40;  // on the name's last part, which comes first on disk
const size_t kLongType = 12;
const size_t kLongChecksum = 13;
const uint32_t kLongNameUnits = 13;  // of a long name, in one entry
const size_t kLongUnitsAt[kLongNameUnits] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
const uint32_t kMaxLongEntries = 20;    // 255 units
const size_t kMostLongNameUnits = 255;  // and a terminator where room is left

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_FORMAT_H_
