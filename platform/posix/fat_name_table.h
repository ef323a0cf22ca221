// The entries of one directory by their 11-byte short names: an
// open-addressed table that keeps each name in its slot, so that a lookup
// reads a slot or two and filing a name allocates nothing but, now and
// then, a larger table.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_NAME_TABLE_H_
#define DISKFILL_PLATFORM_POSIX_FAT_NAME_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/posix/fat_entry.h"

class FatNameTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number filed under name, or kNone.
  uint32_t find(const uint8_t name[kShortNameBytes]) const;
  // Files number under name, unless a number is filed under it already.
  void add(const uint8_t name[kShortNameBytes], uint32_t number);
  // Takes name out, if it is in.
  void remove(const uint8_t name[kShortNameBytes]);
  void clear();
  size_t size() const { return used_; }

 private:
  struct Slot {
    uint8_t name[kShortNameBytes];
    bool used;
    uint32_t number;
  };

  size_t home(const uint8_t* name) const;
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  // The slot that holds name, or the empty one where it would go.
  size_t slot_of(const uint8_t* name) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

#endif  // DISKFILL_PLATFORM_POSIX_FAT_NAME_TABLE_H_
