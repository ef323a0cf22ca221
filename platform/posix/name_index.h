// A set of entry numbers found by names that the numbers lead back to, so
// that each name is stored once, in its entry, and the set costs one word
// a slot.
#ifndef DISKFILL_PLATFORM_POSIX_NAME_INDEX_H_
#define DISKFILL_PLATFORM_POSIX_NAME_INDEX_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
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
    if (2 * (used_ + 1) > slots_.size())
      grow(name_of);
    std::string_view name = name_of(number);
    size_t i = start(name);
    while (slots_[i] != kNone && name_of(slots_[i]) != name)
      i = next(i);
    if (slots_[i] == kNone)
      ++used_;
    slots_[i] = number;
  }

 private:
  size_t start(std::string_view name) const {
    return std::hash<std::string_view>()(name) & (slots_.size() - 1);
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

#endif  // DISKFILL_PLATFORM_POSIX_NAME_INDEX_H_
