// The names a file has in a FAT directory: the 8.3 short name of its entry,
// the case bits beside it, and the VFAT long-name entries before it, which
// keep its host name; they are read here and written here.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_NAMES_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_NAMES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "platform/posix/fat/fat_entry.h"  // short_name_checksum
#include "platform/posix/fat/fat_format.h"

struct FatName {
  unsigned char short_name[kShortNameBytes];                    // offset 0 of the short entry
  unsigned char case_bits;                                      // at kEntryCase
  size_t long_count;                                            // 0 to kMaxLongEntries
  unsigned char long_entries[kMaxLongEntries][kFatEntryBytes];  // in directory order
};

// The names of a copy of host_name (UTF-8) whose short name is alias (an
// upper-case 8.3 name such as "PYTHO~44.GZ"): the short name with case bits
// when the alias shows the host name that way, else long-name entries. The
// host name keeps its characters, less trailing blanks; one that no long
// name can hold (not UTF-8, a control character or "*/:<>?\|, nothing but
// dots and blanks, over 255 UTF-16 units) gets the alias alone. False when
// alias is no upper-case 8.3 name.
bool make_fat_name(std::string_view host_name, std::string_view alias, FatName* name);

// The directory entries host_name takes under the DOS name it gets by
// itself: its own when it is an 8.3 name, else an alias.
long fat_entry_count(const std::string& host_name);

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

// The long name, as UTF-8, that the count long-name entries at entries
// (count * kFatEntryBytes bytes, in directory order) store for the short
// entry whose name is short_name. False unless their count, order,
// sequence numbers and checksums hold and they spell a name that
// make_fat_name could have written.
bool read_long_name(const unsigned char* entries, size_t count, const unsigned char* short_name,
                    std::string* long_name);

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_NAMES_H_
