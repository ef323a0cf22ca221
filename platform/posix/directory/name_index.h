// A set of entry numbers found by names that the numbers lead back to, so
// that each name is stored once, in its entry, and the set costs one word
// a slot.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_NAME_INDEX_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_NAME_INDEX_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>
#include <vector>

class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // name_of(number) gives the name that number stands under.
  template <typename NameOf>
  uint32_t find(std::string_view name, const NameOf& name_of) const {
    if (slots_.empty())
      return kNone;
    size_t i = start(name);
    while (slots_[i] != kNone && name_of(slots_[i]) != name)
      i = next(i);
    return slots_[i];
  }

  // Room for count numbers, so that filing them grows nothing.
  template <typename NameOf>
  void reserve(size_t count, const NameOf& name_of) {
    size_t size = slots_.empty() ? 16 : slots_.size();
    while (size < 2 * count)
      size *= 2;
    if (size > slots_.size())
      rebuild(size, name_of);
  }

  // Files number under its name, in place of any number filed under it.
  template <typename NameOf>
  void put(uint32_t number, const NameOf& name_of) {
    put_at(place(name_of(number), name_of), number);
  }

  // The slot that name is filed in, or would be, with room made first for
  // one more number: a lookup that may be followed by filing hashes once.
  // Good until the index next changes.
  template <typename NameOf>
  size_t place(std::string_view name, const NameOf& name_of) {
    if (2 * (used_ + 1) > slots_.size())
      grow(name_of);
    size_t i = start(name);
    while (slots_[i] != kNone && name_of(slots_[i]) != name)
      i = next(i);
    return i;
  }

  // The number in a slot that place() gave, or kNone.
  uint32_t at(size_t slot) const { return slots_[slot]; }

  // Files number, whose name is the one that place() was given, in its slot.
  void put_at(size_t slot, uint32_t number) {
    if (slots_[slot] == kNone)
      ++used_;
    slots_[slot] = number;
  }

 private:
  size_t start(std::string_view name) const { return hash(name) & (slots_.size() - 1); }

  // Eight bytes at a time, the last eight read whole even where they
  // overlap the word before, each step folded so that the low bits, which
  // pick the slot, hang on every byte: the names are short, and hashing is
  // most of what a lookup costs.
  static size_t hash(std::string_view name) {
    const uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    const size_t kWord = sizeof(uint64_t);
    uint64_t hash = name.size();
    uint64_t word = 0;
    size_t i = 0;
    for (; i + kWord < name.size(); i += kWord) {
      memcpy(&word, name.data() + i, kWord);
      hash = (hash ^ word) * kMultiplier;
      hash ^= hash >> 32;
    }
    if (name.size() >= kWord) {
      memcpy(&word, name.data() + name.size() - kWord, kWord);
    } else {
      for (; i < name.size(); ++i)
        word = (word << 8) | static_cast<unsigned char>(name[i]);
    }
    hash = (hash ^ word) * kMultiplier;
    return static_cast<size_t>(hash ^ (hash >> 32));
  }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  // At most half the slots are used, so that a miss ends soon.
  template <typename NameOf>
  void grow(const NameOf& name_of) {
    rebuild(slots_.empty() ? 16 : 2 * slots_.size(), name_of);
  }

  template <typename NameOf>
  void rebuild(size_t size, const NameOf& name_of) {
    std::vector<uint32_t> old(size, kNone);
    old.swap(slots_);
    used_ = 0;
    for (uint32_t number : old)
      if (number != kNone)
        put(number, name_of);
  }

  std::vector<uint32_t> slots_;  // a power of two of them once used
  size_t used_ = 0;
};

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_NAME_INDEX_H_
