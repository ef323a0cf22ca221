// How many chains of a FAT image reach each cluster: every directory
// entry's, from its first cluster as far as the FAT links it, each cluster
// once. On an image that lies (a chain that runs into a cluster the FAT calls
// free, two files that share clusters) the FAT alone cannot say which
// clusters a copy may take, nor which a removal may free.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_CHAINS_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_CHAINS_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "platform/posix/fat/fat_layout.h"

const uint32_t kMostDirectoryBytes = 65536 * kFatEntryBytes;  // DOS's limit of entries

// Whether a cluster's FAT entry (FAT12's high values read as FAT16's) ends
// its chain.
inline bool is_chain_end(uint32_t next) { return next >= 0xFFF8; }

// The FAT entry of a cluster, FAT12's high values read as FAT16's.
using FatNextOf = std::function<uint32_t(uint32_t cluster)>;
// size bytes of the image at offset; false when the host refuses.
using FatReadAt = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// The clusters of the chain from first, in order, each once: it ends with
// the first cluster whose entry links to no cluster it has not been through
// (an end mark, or a free, bad or reserved value, a cluster past the volume,
// a loop back).
std::vector<uint32_t> walk_chain(const FatLayout& layout, const FatNextOf& next_of,
                                 uint32_t first);

class FatChains {
 public:
  // Counts the chains of every entry of every directory from the root. A
  // directory's clusters are read once, however many entries or loops lead
  // to them, and no further than the FAT marks them; false when a read
  // fails.
  bool count(const FatLayout& layout, const FatNextOf& next_of, const FatReadAt& read_at);
  // Whether count() has run: on a floppy this run made, every chain is the
  // run's own and the FAT says all.
  bool known() const { return !counts_.empty(); }
  uint32_t chains_at(uint32_t cluster) const { return known() ? counts_[cluster] : 0; }
  bool reached(uint32_t cluster) const { return chains_at(cluster) > 0; }
  // A chain now runs through cluster (of those through the one before it).
  void set(uint32_t cluster, uint32_t chains) {
    if (known())
      counts_[cluster] = chains;
  }
  // One chain fewer runs through cluster: whether any still does.
  bool drop(uint32_t cluster) {
    if (!known() || counts_[cluster] == 0)
      return false;
    return --counts_[cluster] > 0;
  }

 private:
  std::vector<uint32_t> counts_;  // per cluster number
};

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_CHAINS_H_
