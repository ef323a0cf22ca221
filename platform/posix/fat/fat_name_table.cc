#include "platform/posix/fat/fat_name_table.h"

#include <string.h>

namespace {

const size_t kFirstSlots = 64;
const uint32_t kUsed = 1u << 24;

}  // namespace

FatNameTable::Key FatNameTable::key_of(const uint8_t* name) {
  Key key;
  memcpy(&key.head, name, sizeof key.head);
  key.tail = name[8] | uint32_t{name[9]} << 8 | uint32_t{name[10]} << 16 | kUsed;
  return key;
}

// Every byte of the name moves the low bits that pick the slot: names of
// one directory often differ only in a digit or two.
size_t FatNameTable::home(Key key) const {
  uint64_t hash = key.head ^ uint64_t{key.tail} * 0x9E3779B97F4A7C15u;
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDu;
  hash ^= hash >> 33;
  return static_cast<size_t>(hash) & (slots_.size() - 1);
}

size_t FatNameTable::slot_of(Key key) const {
  size_t i = home(key);
  while (slots_[i].tail != 0 && (slots_[i].head != key.head || slots_[i].tail != key.tail))
    i = next(i);
  return i;
}

uint32_t FatNameTable::find(const uint8_t name[kShortNameBytes]) const {
  if (used_ == 0)
    return kNone;
  const Slot& slot = slots_[slot_of(key_of(name))];
  return slot.tail != 0 ? slot.number : kNone;
}

void FatNameTable::add(const uint8_t name[kShortNameBytes], uint32_t number) {
  reserve(used_ + 1);
  Key key = key_of(name);
  Slot& slot = slots_[slot_of(key)];
  if (slot.tail != 0)
    return;
  slot = {key.head, key.tail, number};
  ++used_;
}

// Linear probing's own deletion: the slots after the freed one that would
// no longer be reached move back into it, so that no probe stops short.
void FatNameTable::remove(const uint8_t name[kShortNameBytes]) {
  if (used_ == 0)
    return;
  size_t hole = slot_of(key_of(name));
  if (slots_[hole].tail == 0)
    return;
  slots_[hole].tail = 0;
  --used_;
  for (size_t i = next(hole); slots_[i].tail != 0; i = next(i)) {
    size_t want = home({slots_[i].head, slots_[i].tail});
    // Whether want lies cyclically in (hole, i]: then the slot stays.
    bool reached = hole < i ? (want > hole && want <= i) : (want > hole || want <= i);
    if (reached)
      continue;
    slots_[hole] = slots_[i];
    slots_[i].tail = 0;
    hole = i;
  }
}

void FatNameTable::reserve(size_t count) {
  if (2 * count <= slots_.size())
    return;
  size_t size = slots_.empty() ? kFirstSlots : slots_.size();
  while (size < 2 * count)
    size *= 2;
  rebuild(size);
}

void FatNameTable::clear() {
  slots_.clear();
  used_ = 0;
}

void FatNameTable::rebuild(size_t size) {
  std::vector<Slot> old(size, Slot{});
  old.swap(slots_);
  for (const Slot& slot : old)
    if (slot.tail != 0)
      slots_[slot_of({slot.head, slot.tail})] = slot;
}
