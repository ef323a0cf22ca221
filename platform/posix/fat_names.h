// The names a file has in a FAT directory: the 8.3 short name of its entry,
// the case bits beside it, and the VFAT long-name entries before it, which
// keep its host name.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_NAMES_H_
#define DISKFILL_PLATFORM_POSIX_FAT_NAMES_H_

#include <stddef.h>

#include <string>
#include <string_view>

#include "platform/posix/fat_entry.h"  // short_name_checksum
#include "platform/posix/fat_format.h"

struct FatName {
  unsigned char short_name[kShortNameBytes];                    // offset 0 of the short entry
  unsigned char case_bits;                                     // offset 12
  size_t long_count;                                           // 0 to kMaxLongEntries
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

// The long name, as UTF-8, that the count long-name entries at entries
// (count * kFatEntryBytes bytes, in directory order) store for the short
// entry whose name is short_name. False unless their count, order,
// sequence numbers and checksums hold and they spell a name that
// make_fat_name could have written.
bool read_long_name(const unsigned char* entries, size_t count, const unsigned char* short_name,
                    std::string* long_name);

#endif  // DISKFILL_PLATFORM_POSIX_FAT_NAMES_H_
