// What the parts of the FAT image engine share inside it (fat_image.cc,
// fat_table.cc, fat_directory.cc, fat_file.cc, fat_commit.cc): the FAT's
// own values, how names are folded, and a directory as the run holds it.
// Not for callers of the engine: fat_image.h is theirs.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_INTERNAL_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/letters.h"
#include "platform/platform.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/fat/fat_format.h"
#include "platform/posix/fat/fat_image.h"
#include "platform/posix/fat/fat_name_table.h"
#include "platform/posix/fat/fat_names.h"

const uint32_t kFreeCluster = 0;
const uint32_t kEndOfChain = 0xFFFF;  // as written; 0xFFF8 and up end a chain when read
const uint32_t kBadCluster = 0xFFF7;
const uint32_t kFat12High = 0xFF0;  // FAT12 values from here up read as FAT16's
// Beyond this, one write for every FAT costs more than a write for each.
const uint64_t kMostFatSpan = 64 * 1024;
// The parts of one write of the FATs: each FAT, and the root's entries.
const uint32_t kMostSpanParts = 16;

inline bool is_hidden_from_listing(const uint8_t* entry) {
  return entry[0] == kEntryDeleted || is_long_name_entry(entry) ||
         (entry[kEntryAttributes] & kAttrVolume) || is_dot_entry(entry);
}

// A short name as find() takes it: any case, E5h for a stored 05h.
inline void fold_name(const uint8_t* name, uint8_t field[kShortNameBytes]) {
  for (size_t i = 0; i < kShortNameBytes; ++i)
    field[i] = static_cast<uint8_t>(to_upper(name[i]));
  if (field[0] == kEntryE5)
    field[0] = kEntryDeleted;
}

// Whether a stored short name is the name of field (as fold_name gives it).
inline bool has_name(const uint8_t* entry, const uint8_t* field) {
  for (size_t i = 0; i < kShortNameBytes; ++i) {
    uint8_t stored = i == 0 && entry[0] == kEntryE5 ? kEntryDeleted : entry[i];
    if (to_upper(stored) != field[i])
      return false;
  }
  return true;
}

// A long name as names are compared on a long-name file system: without
// regard to case, in ASCII and Latin-1.
inline std::u16string fold_long_name(const std::u16string& name) {
  std::u16string folded(name);
  for (char16_t& unit : folded) {
    bool latin_lower = unit >= 0xE0 && unit <= 0xFE && unit != 0xF7;
    if ((unit >= u'a' && unit <= u'z') || latin_lower)
      unit = static_cast<char16_t>(unit - 0x20);
  }
  return folded;
}

// A directory as this run knows it: every entry up to its size, and the
// clusters it grew by that no FAT marks yet.
struct FatImage::LoadedDirectory {
  uint32_t first_cluster = kRootDirectory;
  std::vector<uint32_t> clusters;  // of a subdirectory: its chain, then what it grew by
  size_t linked = 0;               // of clusters, those in its chain on disk
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> held;  // per entry: a writer holds it for a new file
  uint32_t end = 0;           // the first entry whose first byte is 00h, or slots()
  // The first listed entry of each folded name, so that a lookup reads no
  // other entry: a floppy's copies would otherwise scan the directory each.
  FatNameTable names;  // by the name as fold_name gives it
  std::unordered_map<std::u16string, uint32_t> long_names;  // by fold_long_name
  bool long_names_indexed = false;
  uint32_t first_free = 0;  // no free entry lies before it

  uint32_t slots() const { return static_cast<uint32_t>(bytes.size() / kFatEntryBytes); }
  uint8_t* entry(uint32_t index) { return &bytes[size_t{index} * kFatEntryBytes]; }
  const uint8_t* entry(uint32_t index) const { return &bytes[size_t{index} * kFatEntryBytes]; }
  void find_end() {
    end = 0;
    while (end < slots() && entry(end)[0] != kEntryEnd)
      ++end;
  }
  // The first listed entry with this folded name at or after from.
  void index_name(const uint8_t* field, uint32_t from) {
    for (uint32_t index = from; index < end; ++index) {
      if (!is_hidden_from_listing(entry(index)) && has_name(entry(index), field)) {
        names.add(field, index);
        return;
      }
    }
  }
  void index_entry(uint32_t index) {
    uint8_t field[kShortNameBytes];
    fold_name(entry(index), field);
    names.add(field, index);
  }
  void index_names() {
    names.clear();
    // The root never grows: room for all it can hold, once.
    names.reserve(first_cluster == kRootDirectory ? slots() : end);
    for (uint32_t index = 0; index < end; ++index)
      if (!is_hidden_from_listing(entry(index)))
        index_entry(index);
  }
  // The listed entry whose folded name is field, or slots().
  uint32_t named(const uint8_t* field) const {
    uint32_t found = names.find(field);
    return found == FatNameTable::kNone ? slots() : found;
  }
  // The first of the live long-name entries right before index, of at
  // most most of them: index when none stands there.
  uint32_t live_long_entries_before(uint32_t index, uint32_t most) const {
    uint32_t start = index;
    while (start > 0 && index - start < most && is_long_name_entry(entry(start - 1)) &&
           entry(start - 1)[0] != kEntryDeleted)
      --start;
    return start;
  }
  // The first of the live long-name entries right before a free entry at
  // index: no short entry follows them, so they name nothing. Past the
  // end there are none, whatever the bytes say.
  uint32_t orphans_before(uint32_t index) const {
    return index > end ? index : live_long_entries_before(index, UINT32_MAX);
  }
  // The long name of the listed entry at index, and the entries it takes;
  // false when none stands whole right before it.
  bool long_name_at(uint32_t index, std::u16string* name, uint32_t* count) const {
    uint32_t start = live_long_entries_before(index, kMaxLongEntries);
    LongNameRun run;
    for (uint32_t at = start; at <= index; ++at)
      run.add(entry(at));
    return run.take(name, count);
  }
  // The first listed entry whose long name, folded, is folded, or slots().
  // The index is made at the first lookup, as most runs make none.
  uint32_t long_named(const std::u16string& folded) {
    if (!long_names_indexed) {
      long_names.clear();
      LongNameRun run;
      for (uint32_t index = 0; index < end; ++index) {
        run.add(entry(index));
        std::u16string name;
        uint32_t count = 0;
        if (!is_hidden_from_listing(entry(index)) && run.take(&name, &count))
          long_names.emplace(fold_long_name(name), index);
      }
      long_names_indexed = true;
    }
    auto found = long_names.find(folded);
    return found == long_names.end() ? slots() : found->second;
  }
  // Files a new file's long name where the index is made; an index that
  // cannot grow is dropped, to be made again at its next lookup, since the
  // file is on disk by then.
  void index_long_name(const std::u16string& folded, uint32_t index) noexcept {
    if (!long_names_indexed || folded.empty())
      return;
    try {
      long_names.emplace(folded, index);
    } catch (const std::bad_alloc&) {
      long_names_indexed = false;
    }
  }
  void freed(uint32_t index) { first_free = std::min(first_free, index); }
};

// Here, so that the engine's every part asks them without a call.
inline uint32_t FatImage::next_of(uint32_t cluster) const {
  if (layout_.fat16) {
    size_t at = size_t{cluster} * 2;
    return fat_[at] | uint32_t{fat_[at + 1]} << 8;
  }
  size_t at = size_t{cluster} + cluster / 2;
  uint32_t pair = fat_[at] | uint32_t{fat_[at + 1]} << 8;
  uint32_t value = cluster & 1 ? pair >> 4 : pair & 0xFFF;
  return value >= kFat12High ? value | 0xF000 : value;
}

// Whether write_fat_span has a part for each FAT and for what follows.
inline bool FatImage::fats_fit_a_span() const { return layout_.fat_count < kMostSpanParts; }

// The first changed sector of FAT 1, or the sector count when none is.
inline size_t FatImage::first_dirty_sector() const {
  return std::find(fat_dirty_.begin(), fat_dirty_.end(), 1) - fat_dirty_.begin();
}

inline bool FatImage::fat_changed() const { return first_dirty_sector() < fat_dirty_.size(); }

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_INTERNAL_H_
