// The FAT in memory and on disk: each cluster's entry, the links of a
// file's runs, the clusters this run holds before any FAT marks them, and
// the writes of the changed sectors to every FAT.
#include "platform/posix/fat/fat_image.h"

#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "platform/posix/fat/fat_image_internal.h"

// ---- The FAT

bool FatImage::load_fat() {
  fat_.resize(layout_.fat_used_bytes());
  if (!read_at(layout_.fat_offset(0), fat_.data(), fat_.size()))
    return false;
  fat_dirty_.assign(fat_.size() / layout_.sector_bytes, 0);
  fats_agree_ = fats_fill_their_sectors();
  reserved_.assign(size_t{layout_.clusters} + kFirstCluster, 0);
  free_clusters_ = 0;
  for (uint32_t cluster = kFirstCluster; cluster <= layout_.last_cluster(); ++cluster)
    free_clusters_ += next_of(cluster) == kFreeCluster;
  return true;
}

// What every entry's chain reaches, which is not free whatever the FAT
// says: a chain that runs into a free cluster would share it with a copy.
bool FatImage::count_chains() {
  auto next = [this](uint32_t cluster) { return next_of(cluster); };
  auto read = [this](uint64_t offset, void* buffer, size_t size) {
    return read_at(offset, buffer, size);
  };
  if (!chains_.count(layout_, next, read))
    return false;
  for (uint32_t cluster = kFirstCluster; cluster <= layout_.last_cluster(); ++cluster)
    free_clusters_ -= next_of(cluster) == kFreeCluster && chains_.reached(cluster);
  return true;
}

void FatImage::set_next(uint32_t cluster, uint32_t next) {
  put_next(cluster, next);
  mark_changed(cluster, cluster);
}

// Changes the FAT in memory alone; mark_changed() then names its sectors.
void FatImage::put_next(uint32_t cluster, uint32_t next) {
  size_t at;
  if (layout_.fat16) {
    at = size_t{cluster} * 2;
    fat_[at] = uint8_t(next);
    fat_[at + 1] = uint8_t(next >> 8);
  } else {
    at = size_t{cluster} + cluster / 2;
    next &= 0xFFF;
    if (cluster & 1) {
      fat_[at] = uint8_t((fat_[at] & 0x0F) | (next << 4 & 0xF0));
      fat_[at + 1] = uint8_t(next >> 4);
    } else {
      fat_[at] = uint8_t(next);
      fat_[at + 1] = uint8_t((fat_[at + 1] & 0xF0) | (next >> 8 & 0x0F));
    }
  }
}

// The sectors of FAT 1 that hold the entries of clusters first to last.
void FatImage::mark_changed(uint32_t first, uint32_t last) {
  size_t from = layout_.fat16 ? size_t{first} * 2 : size_t{first} + first / 2;
  size_t to = (layout_.fat16 ? size_t{last} * 2 : size_t{last} + last / 2) + 1;
  for (size_t sector = from / layout_.sector_bytes; sector <= to / layout_.sector_bytes; ++sector)
    fat_dirty_[sector] = 1;
}

// A run's clusters each to the next, its last to after.
void FatImage::link_run(ClusterChain::Run run, uint32_t after) {
  uint32_t last = run.start + run.count - 1;
  uint32_t cluster = run.start;
  if (!layout_.fat16) {
    // FAT12 keeps an even cluster's entry and the next one's in three
    // bytes: a pair that links on within the run is written whole.
    if (cluster & 1 && cluster < last) {
      put_next(cluster, cluster + 1);
      ++cluster;
    }
    for (; cluster + 1 < last; cluster += 2) {
      uint8_t* at = &fat_[size_t{cluster} + cluster / 2];
      uint32_t one = cluster + 1, two = cluster + 2;
      at[0] = uint8_t(one);
      at[1] = uint8_t((one >> 8 & 0x0F) | (two << 4 & 0xF0));
      at[2] = uint8_t(two >> 4);
    }
  }
  for (; cluster < last; ++cluster)
    put_next(cluster, cluster + 1);
  put_next(last, after);
  mark_changed(run.start, last);
}

// A cluster still as the run made it fresh is free, with no FAT to read.
bool FatImage::is_taken(uint32_t cluster) const {
  if (!zeroed_.empty() && zeroed_[cluster])
    return false;
  return reserved_[cluster] || next_of(cluster) != kFreeCluster || chains_.reached(cluster);
}

// Two FATs or more, each filling its sectors: only such can be put down
// as copies of FAT 1.
bool FatImage::fats_may_agree() const {
  return layout_.fat_count >= 2 && fat_.size() == layout_.fat_bytes();
}

// Whether every FAT is FAT 1 to its last sector, so that the sectors
// between a change to FAT 1 and the same change to the last FAT hold
// nothing but FAT 1 again.
bool FatImage::fats_fill_their_sectors() const {
  if (!fats_may_agree())
    return false;
  std::vector<uint8_t> other(fat_.size());
  for (uint32_t copy = 1; copy < layout_.fat_count; ++copy)
    if (!read_at(layout_.fat_offset(copy), other.data(), other.size()) || other != fat_)
      return false;
  return true;
}

// One write from FAT 1's first changed sector on, while every FAT is FAT 1:
// the FATs after it whole, but the last only up to last_bytes, then bytes
// that follow the last FAT on disk (the root's first entries). The bytes go
// down in that order, and a write cut short puts down only its first ones.
bool FatImage::write_fat_span(size_t last_bytes, const uint8_t* after, size_t after_bytes) {
  size_t start = first_dirty_sector() * size_t{layout_.sector_bytes};
  struct iovec parts[kMostSpanParts];
  int count = 0;
  for (uint32_t copy = 0; copy < layout_.fat_count; ++copy) {
    size_t from = copy == 0 ? start : 0;
    size_t to = copy + 1 == layout_.fat_count ? last_bytes : fat_.size();
    if (to > from)
      parts[count++] = {&fat_[from], to - from};
  }
  if (after_bytes > 0)
    parts[count++] = {const_cast<uint8_t*>(after), after_bytes};
  return write_parts_at(layout_.fat_offset(0) + start, parts, count);
}

// The changed sectors of every FAT in one write, from the first change to
// FAT 1 to the last change to the last FAT: one call in place of one per
// FAT, and the bytes still go down in the order FAT 1, then FAT 2.
bool FatImage::write_fats_at_once() {
  size_t first = first_dirty_sector();
  size_t last = fat_dirty_.rend() - std::find(fat_dirty_.rbegin(), fat_dirty_.rend(), 1);
  uint64_t start = first * uint64_t{layout_.sector_bytes};
  uint64_t end =
      (layout_.fat_count - 1) * layout_.fat_bytes() + last * uint64_t{layout_.sector_bytes};
  if (first >= last || end - start > kMostFatSpan || !fats_fit_a_span())
    return false;
  return write_fat_span(last * size_t{layout_.sector_bytes}, nullptr, 0);
}

// Every changed sector, to FAT 1 and then to each further copy.
FatStatus FatImage::write_fats() {
  uint32_t sector_bytes = layout_.sector_bytes;
  size_t sectors = fat_dirty_.size();
  if (fats_agree_ && fat_changed()) {
    if (!write_fats_at_once())
      fats_agree_ = false;  // a failed write may leave the FATs apart
    else {
      std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
      return FatStatus::kOk;
    }
  }
  for (uint32_t copy = 0; copy < layout_.fat_count; ++copy) {
    for (size_t first = 0; first < sectors;) {
      if (!fat_dirty_[first]) {
        ++first;
        continue;
      }
      size_t last = first;
      while (last < sectors && fat_dirty_[last])
        ++last;
      size_t at = first * sector_bytes;
      if (!write_at(layout_.fat_offset(copy) + at, &fat_[at], (last - first) * sector_bytes))
        return FatStatus::kIoError;
      first = last;
    }
  }
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
  return FatStatus::kOk;
}

// Holds up to most free clusters that follow one another, from the last
// one handed out on.
bool FatImage::reserve_run(uint32_t most, uint32_t* start, uint32_t* count, bool* zeroed) {
  if (free_clusters_ == 0 || most == 0)
    return false;
  uint32_t cluster = next_free_;
  uint32_t looked = 0;
  for (; looked < layout_.clusters; ++looked, ++cluster) {
    if (cluster > layout_.last_cluster())
      cluster = kFirstCluster;
    if (!is_taken(cluster))
      break;
  }
  if (looked == layout_.clusters)
    return false;
  uint32_t limit = std::min(most, layout_.last_cluster() - cluster + 1);
  uint32_t run = fresh_run(cluster, limit);
  while (run < limit && !is_taken(cluster + run))
    ++run;
  memset(&reserved_[cluster], 1, run);
  bool all_zeros = !zeroed_.empty() && !memchr(&zeroed_[cluster], 0, run);
  // Whatever the holder does with it, it may not be zeros from now on.
  if (!zeroed_.empty())
    memset(&zeroed_[cluster], 0, run);
  if (zeroed)
    *zeroed = all_zeros;
  free_clusters_ -= run;
  next_free_ = cluster + run;
  *start = cluster;
  *count = run;
  return true;
}

// The free cluster and those after it, up to limit in all, that are still
// as the run made them fresh: free with no FAT to read, in one search.
uint32_t FatImage::fresh_run(uint32_t cluster, uint32_t limit) const {
  if (zeroed_.empty() || limit <= 1)
    return 1;
  const uint8_t* fresh = &zeroed_[cluster];
  const void* used = memchr(fresh + 1, 0, limit - 1);
  return used ? static_cast<uint32_t>(static_cast<const uint8_t*>(used) - fresh) : limit;
}

void FatImage::release(uint32_t cluster) {
  if (!reserved_[cluster])
    return;
  reserved_[cluster] = 0;
  ++free_clusters_;
}

// A run handed back right after it was reserved is handed out again first,
// so that a refused attempt leaves no gap before the next file.
void FatImage::release_run(uint32_t start, uint32_t count) {
  for (uint32_t cluster = start; cluster < start + count; ++cluster)
    release(cluster);
  if (count > 0 && next_free_ == start + count)
    next_free_ = start;
}

void FatImage::release_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    release_run(chain.run(i).start, chain.run(i).count);
}

// A file's clusters, each once, up to and with the one whose link goes
// nowhere a chain may go.
std::vector<uint32_t> FatImage::chain_from(uint32_t first) const {
  return walk_chain(layout_, [this](uint32_t cluster) { return next_of(cluster); }, first);
}

// Frees the clusters of a chain that no other chain runs through, in
// memory, and writes the FATs: nothing when none changed. A cluster marked
// bad stays so.
FatStatus FatImage::free_chain(const std::vector<uint32_t>& chain) {
  bool changed = false;
  for (uint32_t cluster : chain) {
    bool reached = chains_.reached(cluster);
    if (chains_.drop(cluster))
      continue;
    uint32_t next = next_of(cluster);
    if (next == kBadCluster)
      continue;
    if (next != kFreeCluster) {
      set_next(cluster, kFreeCluster);
      changed = true;
    } else if (!reached) {
      continue;  // free already, and counted so
    }
    ++free_clusters_;
  }
  return changed ? write_fats() : FatStatus::kOk;
}
