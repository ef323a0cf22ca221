// The 32-byte directory entries of a FAT volume: short names as DOS yields
// them, and the VFAT long-name entries that may stand before a short entry.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_ENTRY_H_
#define DISKFILL_PLATFORM_POSIX_FAT_ENTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/posix/fat_format.h"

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

// Gathers the long-name entries of a directory in order, and gives the long
// name of the short entry that follows them when their numbers run down to
// 1 without a gap, every checksum is the short name's and the name is one
// that is_storable_long_name() takes; any other run of them names nothing.
// The one decoder of long names: the image's listings and read_long_name().
class LongNameRun {
 public:
  // Every entry of the directory in turn, up to its end.
  void add(const uint8_t* entry);
  // After add() of a short entry: its long name (UTF-16) and the entries it
  // took, or false when none stood before it.
  bool take(std::u16string* name, uint32_t* entries) const;

 private:
  std::u16string units_;
  uint8_t checksum_ = 0;
  uint32_t count_ = 0;
  uint32_t expected_ = 0;  // number of the entry last taken (1: whole), 0: no run
  bool complete_ = false;  // the run has come down to 1 and the short entry matched
};

// A long name as a writer of long names stores one: 1 to 255 units, none
// of them a control character or "*/:<>?\|, surrogates only in pairs, and
// more than dots alone. LongNameRun gives no other.
bool is_storable_long_name(const std::u16string& units);

// What no long name may hold: control characters and "*/:<>?\|.
bool is_barred_in_long_name(char32_t code);

// UTF-8 for UTF-16 units; a lone surrogate becomes U+FFFD.
std::string utf8_from_utf16(const std::u16string& units);

#endif  // DISKFILL_PLATFORM_POSIX_FAT_ENTRY_H_
