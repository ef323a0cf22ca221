#include "platform/posix/fat/fat_chains.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/posix/fat/fat_entry.h"

namespace {

// Whether an entry starts a chain of its own: a file's or a subdirectory's.
bool has_chain(const uint8_t* entry) {
  return entry[0] != kEntryDeleted && !is_long_name_entry(entry) &&
         !(entry[kEntryAttributes] & kAttrVolume) && !is_dot_entry(entry);
}

}  // namespace

std::vector<uint32_t> walk_chain(const FatLayout& layout, const FatNextOf& next_of,
                                 uint32_t first) {
  std::vector<uint32_t> chain;
  if (!layout.is_cluster(first))
    return chain;
  std::vector<bool> seen(size_t{layout.last_cluster()} + 1);
  for (uint32_t cluster = first; layout.is_cluster(cluster) && !seen[cluster];
       cluster = next_of(cluster)) {
    seen[cluster] = true;
    chain.push_back(cluster);
  }
  return chain;
}

bool FatChains::count(const FatLayout& layout, const FatNextOf& next_of,
                      const FatReadAt& read_at) {
  size_t clusters = size_t{layout.last_cluster()} + 1;
  // Per cluster: the chains that start there, and the next one of its chain.
  std::vector<uint32_t> starts(clusters, 0), next(clusters, 0);
  for (uint32_t cluster = kFirstCluster; cluster < clusters; ++cluster) {
    uint32_t value = next_of(cluster);
    next[cluster] = layout.is_cluster(value) ? value : 0;
  }

  // Every entry, the root's first. Each cluster is read as entries once
  // at most, so loops and directories that share clusters cost nothing more.
  std::vector<uint32_t> directories;
  std::vector<bool> read(clusters);
  std::vector<uint8_t> bytes(layout.root_bytes());
  auto take_entries = [&]() {
    for (size_t at = 0; at + kFatEntryBytes <= bytes.size(); at += kFatEntryBytes) {
      const uint8_t* entry = &bytes[at];
      if (entry[0] == kEntryEnd)
        return false;
      uint32_t first = entry_word(entry, kEntryCluster);
      if (!has_chain(entry) || !layout.is_cluster(first))
        continue;
      ++starts[first];
      if (entry[kEntryAttributes] & kAttrDirectory)
        directories.push_back(first);
    }
    return true;
  };
  if (!read_at(layout.root_offset(), bytes.data(), bytes.size()))
    return false;
  take_entries();
  bytes.resize(layout.cluster_bytes);
  uint32_t most = std::max<uint32_t>(1, kMostDirectoryBytes / layout.cluster_bytes);
  while (!directories.empty()) {
    uint32_t cluster = directories.back();
    directories.pop_back();
    for (uint32_t taken = 0; taken < most && !read[cluster]; ++taken) {
      // As far as the FAT marks the directory's chain.
      uint32_t value = next_of(cluster);
      if (!layout.is_cluster(value) && !is_chain_end(value))
        break;
      read[cluster] = true;
      if (!read_at(layout.cluster_offset(cluster), bytes.data(), bytes.size()))
        return false;
      if (!take_entries() || !next[cluster])
        break;
      cluster = next[cluster];
    }
  }

  // The clusters some chain reaches, and how many chains link into each.
  std::vector<uint8_t> reached(clusters, 0);
  std::vector<uint32_t> links_in(clusters, 0);
  for (uint32_t first = kFirstCluster; first < clusters; ++first)
    for (uint32_t cluster = first; starts[first] && cluster && !reached[cluster];
         cluster = next[cluster])
      reached[cluster] = 1;
  for (uint32_t cluster = kFirstCluster; cluster < clusters; ++cluster)
    if (reached[cluster] && next[cluster])
      ++links_in[next[cluster]];

  // A chain runs through each cluster once: a cluster outside a loop has
  // the chains that start there and those of the clusters that link to it;
  // every cluster of a loop has all the chains that come into the loop.
  counts_.assign(clusters, 0);
  std::vector<uint32_t> ready;
  for (uint32_t cluster = kFirstCluster; cluster < clusters; ++cluster) {
    counts_[cluster] = starts[cluster];
    if (reached[cluster] && links_in[cluster] == 0)
      ready.push_back(cluster);
  }
  while (!ready.empty()) {
    uint32_t cluster = ready.back();
    ready.pop_back();
    uint32_t to = next[cluster];
    if (!to)
      continue;
    counts_[to] += counts_[cluster];
    if (--links_in[to] == 0)
      ready.push_back(to);
  }
  for (uint32_t cluster = kFirstCluster; cluster < clusters; ++cluster) {
    if (!reached[cluster] || links_in[cluster] == 0)
      continue;
    uint32_t chains = 0;
    uint32_t at = cluster;
    do {
      chains += counts_[at];
      at = next[at];
    } while (at != cluster);
    do {
      counts_[at] = chains;
      links_in[at] = 0;
      at = next[at];
    } while (at != cluster);
  }
  return true;
}
