// The floppy formats that DOS's FORMAT takes after /F, in one table: for a
// drive that fills as a freshly formatted floppy, and for a FAT image made
// anew as one.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FLOPPY_FORMATS_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FLOPPY_FORMATS_H_

#include <stddef.h>

#include "platform/posix/fat/fat_layout.h"

struct FloppyFormat {
  const char* name;  // as FORMAT /F takes it: "1440"
  FatFloppy fat;     // its size in KiB, cluster size and root directory entries
  long clusters;     // free on the fresh floppy

  constexpr long free_bytes() const { return clusters * fat.cluster_bytes; }
};

// As mkfs.fat -C IMG <size> (dosfstools 4.2) makes them, read back with
// minfo and mdir (mtools 4.0.32).
inline constexpr FloppyFormat kFloppyFormats[] = {
    {"360", {360, 1024, 112}, 354},     // 362,496 bytes free
    {"720", {720, 1024, 112}, 713},     // 730,112 bytes free
    {"1200", {1200, 512, 224}, 2371},   // 1,213,952 bytes free
    {"1440", {1440, 512, 224}, 2847},   // 1,457,664 bytes free
    {"2880", {2880, 1024, 224}, 2863},  // 2,931,712 bytes free
};

// The format that text names, or null.
constexpr const FloppyFormat* floppy_format(const char* text) {
  for (const FloppyFormat& format : kFloppyFormats) {
    size_t i = 0;
    while (text[i] != '\0' && text[i] == format.name[i])
      ++i;
    if (text[i] == format.name[i])
      return &format;
  }
  return nullptr;
}

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FLOPPY_FORMATS_H_
