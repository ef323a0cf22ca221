/*
 * Maps fixed-length short names to numbers by open addressing with linear probing. Every probe
 * ends at a free slot because add keeps at least half of them free. The first add allocates the
 * slots.
 */
#include "platform/posix/fat_name_table.h"

#include <string.h>

namespace {

const size_t kFirstSlots = 64;

uint64_t name_hash(const uint8_t* name) {
  uint64_t head;
  memcpy(&head, name, sizeof head);
  uint64_t tail = name[8] | uint64_t{name[9]} << 8 | uint64_t{name[10]} << 16;
  uint64_t hash = (head ^ tail << 40 ^ tail) * 0x9E3779B97F4A7C15u;
  return hash ^ hash >> 29;
}

}  // namespace

// The mask acts as a modulo only because the size is 64 doubled some number of times.
size_t FatNameTable::home(const uint8_t* name) const {
  return static_cast<size_t>(name_hash(name)) & (slots_.size() - 1);
}

size_t FatNameTable::slot_of(const uint8_t* name) const {
  size_t i = home(name);
  while (slots_[i].used && memcmp(slots_[i].name, name, kShortNameBytes) != 0)
    i = next(i);
  return i;
}

uint32_t FatNameTable::find(const uint8_t name[kShortNameBytes]) const {
  // Also covers a table without slots, where the mask would wrap and slot_of would index out of
  // bounds.
  if (used_ == 0)
    return kNone;
  const Slot& slot = slots_[slot_of(name)];
  return slot.used ? slot.number : kNone;
}

void FatNameTable::add(const uint8_t name[kShortNameBytes], uint32_t number) {
  // With 64 slots, the 33rd name doubles the table before slot_of picks a place.
  if (2 * (used_ + 1) > slots_.size())
    grow();
  Slot& slot = slots_[slot_of(name)];
  // A name already present keeps its first number.
  if (slot.used)
    return;
  memcpy(slot.name, name, kShortNameBytes);
  slot.used = true;
  slot.number = number;
  ++used_;
}

// Linear probing's own deletion: the slots after the freed one that would
// no longer be reached move back into it, so that no probe stops short.
void FatNameTable::remove(const uint8_t name[kShortNameBytes]) {
  if (used_ == 0)
    return;
  size_t hole = slot_of(name);
  if (!slots_[hole].used)
    return;
  slots_[hole].used = false;
  --used_;
  for (size_t i = next(hole); slots_[i].used; i = next(i)) {
    size_t want = home(slots_[i].name);
    // Whether want lies cyclically in (hole, i]: then the slot stays.
    bool reached = hole < i ? (want > hole && want <= i) : (want > hole || want <= i);
    // With hole 62 and i 1 of 64 slots, an entry wanting 63 stays and one wanting 62 moves.
    if (reached)
      continue;
    slots_[hole] = slots_[i];
    slots_[i].used = false;
    hole = i;
  }
}

void FatNameTable::clear() {
  slots_.clear();
  used_ = 0;
}

void FatNameTable::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  // Homes depend on the size, so entries are probed afresh.
  for (const Slot& slot : old)
    if (slot.used)
      slots_[slot_of(slot.name)] = slot;
}
