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


// The steps of FatChains::count, over tables of one slot per cluster.
class ChainCounter {
 public:
  ChainCounter(const FatLayout& layout, const FatNextOf& next_of, const FatReadAt& read_at)
      : layout_(layout),
        next_of_(next_of),
        read_at_(read_at),
        clusters_(size_t{layout.last_cluster()} + 1),
        next_(clusters_, 0),
        starts_(clusters_, 0) {
    for (uint32_t cluster = kFirstCluster; cluster < clusters_; ++cluster) {
      uint32_t value = next_of(cluster);
      next_[cluster] = layout.is_cluster(value) ? value : 0;
    }
  }

  // Every entry, the root's first. Each cluster is read as entries once
  // at most, so loops and directories that share clusters cost nothing more.
  bool find_starts() {
    bytes_.resize(layout_.root_bytes());
    if (!read_at_(layout_.root_offset(), bytes_.data(), bytes_.size()))
      return false;
    take_entries();
    read_.resize(clusters_);
    bytes_.resize(layout_.cluster_bytes);
    while (!directories_.empty()) {
      uint32_t first = directories_.back();
      directories_.pop_back();
      if (!read_directory(first))
        return false;
    }
    return true;
  }

  // The clusters some chain reaches, and how many chains link into each.
  void find_links() {
    reached_.assign(clusters_, 0);
    links_in_.assign(clusters_, 0);
    for (uint32_t first = kFirstCluster; first < clusters_; ++first)
      for (uint32_t cluster = first; starts_[first] && cluster && !reached_[cluster];
           cluster = next_[cluster])
        reached_[cluster] = 1;
    for (uint32_t cluster = kFirstCluster; cluster < clusters_; ++cluster)
      if (reached_[cluster] && next_[cluster])
        ++links_in_[next_[cluster]];
  }

  // A chain runs through each cluster once: a cluster outside a loop has
  // the chains that start there and those of the clusters that link to it.
  void count_along_chains(std::vector<uint32_t>* counts) {
    counts->assign(clusters_, 0);
    std::vector<uint32_t> ready;
    for (uint32_t cluster = kFirstCluster; cluster < clusters_; ++cluster) {
      (*counts)[cluster] = starts_[cluster];
      if (reached_[cluster] && links_in_[cluster] == 0)
        ready.push_back(cluster);
    }
    while (!ready.empty()) {
      uint32_t cluster = ready.back();
      ready.pop_back();
      uint32_t to = next_[cluster];
      if (!to)
        continue;
      (*counts)[to] += (*counts)[cluster];
      if (--links_in_[to] == 0)
        ready.push_back(to);
    }
  }

  // Every cluster of a loop has all the chains that come into the loop:
  // those that count_along_chains left on its clusters.
  void count_around_loops(std::vector<uint32_t>* counts) {
    for (uint32_t cluster = kFirstCluster; cluster < clusters_; ++cluster) {
      if (!reached_[cluster] || links_in_[cluster] == 0)
        continue;
      uint32_t chains = 0;
      uint32_t at = cluster;
      do {
        chains += (*counts)[at];
        at = next_[at];
      } while (at != cluster);
      do {
        (*counts)[at] = chains;
        links_in_[at] = 0;
        at = next_[at];
      } while (at != cluster);
    }
  }

 private:
  // The entries in bytes_: false at the end mark.
  bool take_entries() {
    for (size_t at = 0; at + kFatEntryBytes <= bytes_.size(); at += kFatEntryBytes) {
      const uint8_t* entry = &bytes_[at];
      if (entry[0] == kEntryEnd)
        return false;
      uint32_t first = entry_word(entry, kEntryCluster);
      if (!has_chain(entry) || !layout_.is_cluster(first))
        continue;
      ++starts_[first];
      if (entry[kEntryAttributes] & kAttrDirectory)
        directories_.push_back(first);
    }
    return true;
  }

  // The subdirectory from cluster, as far as the FAT marks its chain and
  // no further than DOS's limit: false when a read fails.
  bool read_directory(uint32_t cluster) {
    uint32_t most = std::max<uint32_t>(1, kMostDirectoryBytes / layout_.cluster_bytes);
    for (uint32_t taken = 0; taken < most && !read_[cluster]; ++taken) {
      uint32_t value = next_of_(cluster);
      if (!layout_.is_cluster(value) && !is_chain_end(value))
        break;
      read_[cluster] = true;
      if (!read_at_(layout_.cluster_offset(cluster), bytes_.data(), bytes_.size()))
        return false;
      if (!take_entries() || !next_[cluster])
        break;
      cluster = next_[cluster];
    }
    return true;
  }

  const FatLayout& layout_;
  const FatNextOf& next_of_;
  const FatReadAt& read_at_;
  size_t clusters_;
  // Per cluster:
  std::vector<uint32_t> next_;      // the next one of its chain, or 0
  std::vector<uint32_t> starts_;    // the chains that start there
  std::vector<bool> read_;          // read as entries already
  std::vector<uint8_t> reached_;    // some chain runs through it
  std::vector<uint32_t> links_in_;  // the reached clusters that link to it
  std::vector<uint32_t> directories_;  // first clusters still to read
  std::vector<uint8_t> bytes_;         // the directory's part being read
};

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
  ChainCounter counter(layout, next_of, read_at);
  if (!counter.find_starts())
    return false;
  counter.find_links();
  counter.count_along_chains(&counts_);
  counter.count_around_loops(&counts_);
  return true;
}
