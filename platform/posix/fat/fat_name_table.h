// The entries of one directory by their 11-byte short names: an
// open-addressed table that keeps each name in its slot, so that a lookup
// reads a slot or two and filing a name allocates nothing but, now and
// then, a larger table.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_NAME_TABLE_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_NAME_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/posix/fat/fat_entry.h"

class FatNameTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number filed under name, or kNone.
  uint32_t find(const uint8_t name[kShortNameBytes]) const;
  // Files number under name, unless a number is filed under it already.
  void add(const uint8_t name[kShortNameBytes], uint32_t number);
  // Takes name out, if it is in.
  void remove(const uint8_t name[kShortNameBytes]);
  // Room for count names, so that filing them grows nothing.
  void reserve(size_t count);
  void clear();
  size_t size() const { return used_; }

 private:
  // A name as two words: its first 8 bytes, and its last 3 with a bit
  // above them that marks the slot used.
  struct Key {
    uint64_t head;
    uint32_t tail;
  };
  struct Slot {
    uint64_t head;
    uint32_t tail;  // 0: the slot is free
    uint32_t number;
  };

  static Key key_of(const uint8_t* name);
  size_t home(Key key) const;
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  // The slot that holds key, or the free one where it would go.
  size_t slot_of(Key key) const;
  void rebuild(size_t size);

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_NAME_TABLE_H_
