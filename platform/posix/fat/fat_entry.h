// The 32-byte directory entries of a FAT volume: their fields, and short
// names as DOS yields them. Long names are fat_names.h's.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_ENTRY_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_ENTRY_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/posix/fat/fat_format.h"

const size_t kShortNameText = 13;  // "NAME.EXT" and its terminator

inline uint16_t entry_word(const uint8_t* entry, size_t at) {
  return uint16_t(entry[at] | entry[at + 1] << 8);
}
inline uint32_t entry_long(const uint8_t* entry, size_t at) {
  return entry_word(entry, at) | uint32_t{entry_word(entry, at + 2)} << 16;
}
inline void put_entry_word(uint8_t* entry, size_t at, uint32_t value) {
  entry[at] = uint8_t(value);
  entry[at + 1] = uint8_t(value >> 8);
}
inline void put_entry_long(uint8_t* entry, size_t at, uint32_t value) {
  put_entry_word(entry, at, value);
  put_entry_word(entry, at + 2, value >> 16);
}
// The times of an entry made now, as mtools writes them: created, last
// written and last accessed at date and time.
inline void put_entry_times(uint8_t* entry, uint16_t date, uint16_t time) {
  put_entry_word(entry, kEntryCreatedTime, time);
  put_entry_word(entry, kEntryCreatedDate, date);
  put_entry_word(entry, kEntryAccessDate, date);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
}

bool is_long_name_entry(const uint8_t* entry);
// "." and ".." of a subdirectory.
bool is_dot_entry(const uint8_t* entry);

// The name of a short entry as DOS yields it: "NAME.EXT", blanks at the end
// of either part dropped, a dot only with an extension, 05h read as E5h.
void short_name_text(const uint8_t* entry, char text[kShortNameText]);

// The blank-filled field of a name given as "NAME.EXT" (a to z upper-cased),
// or false when it is no 8.3 name. E5h stays E5h here.
bool short_name_field(const char* text, uint8_t field[kShortNameBytes]);

// The checksum of a short name that its long-name entries carry.
uint8_t short_name_checksum(const uint8_t* field);

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_ENTRY_H_
