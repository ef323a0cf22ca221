/*
 * Runs the chain walker and the per-cluster counter on small volumes built in memory, many of them
 * broken on purpose. A test starts from a fresh Volume, places directory entries with put() and
 * FAT links with link(), and the two are independent, so an entry may lead nowhere and a chain may
 * belong to no entry. counted() then lets FatChains read both vectors through callbacks and
 * returns the totals for comparison. The walker is tested on FAT links alone, with no directory
 * involved.
 */
#include "platform/posix/fat/fat_chains.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/fat/fat_entry.h"

namespace {

// A volume of 20 clusters of one sector, held in memory: a FAT given as
// values, and directory entries put where a test wants them.
struct Volume {
  FatLayout layout;
  std::vector<uint32_t> fat;
  std::vector<uint8_t> bytes;

  Volume() {
    layout.sector_bytes = layout.cluster_bytes = 512;
    layout.reserved_sectors = layout.fat_count = layout.fat_sectors = 1;
    layout.root_entries = 16;
    layout.clusters = 20;
    // One reserved sector, one FAT sector and one root sector (16 entries of 32 bytes) stand
    // before the 20 data sectors.
    layout.total_sectors = 3 + 20;
    // Indexed by cluster number, which starts at 2: 20 clusters need 22 values. Zero marks a
    // cluster free.
    fat.assign(layout.last_cluster() + 1, 0);
    bytes.assign(layout.volume_bytes(), 0);
  }
  // An entry of a directory (0: the root), by its index there.
  void put(uint32_t directory, uint32_t index, const char* name, uint8_t attributes,
           uint32_t first) {
    // The index is not carried into a directory's next cluster: an entry in SUB's second cluster
    // is put by that cluster's own number, 11, at index 0.
    uint64_t at = (directory == 0 ? layout.root_offset() : layout.cluster_offset(directory)) +
                  index * kFatEntryBytes;
    memcpy(&bytes[at], name, kShortNameBytes);
    bytes[at + kEntryAttributes] = attributes;
    bytes[at + kEntryCluster] = uint8_t(first);
    bytes[at + kEntryCluster + 1] = uint8_t(first >> 8);
  }
  // Writes each cluster's link to the next and gives the final one last: link({2, 3, 4}, 3) sets 2
  // to 3, 3 to 4 and 4 back to 3.
  void link(std::vector<uint32_t> clusters, uint32_t last = 0xFFFF) {
    for (size_t i = 0; i < clusters.size(); ++i)
      fat[clusters[i]] = i + 1 < clusters.size() ? clusters[i + 1] : last;
  }
  // The counts of the clusters that some chain reaches.
  std::map<uint32_t, uint32_t> counted() {
    FatChains chains;
    // The lookup has no range check, so the cases with clusters 500 and 900 rely on count()
    // comparing a number with the volume before asking for its link.
    bool read = chains.count(
        layout, [this](uint32_t cluster) { return fat[cluster]; },
        [this](uint64_t offset, void* buffer, size_t size) {
          memcpy(buffer, &bytes[offset], size);
          return true;
        });
    EXPECT_TRUE(read);
    // Unreached clusters are left out, so comparing whole maps also catches a cluster counted by
    // mistake.
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t cluster = kFirstCluster; cluster <= layout.last_cluster(); ++cluster)
      if (chains.reached(cluster))
        counts[cluster] = chains.chains_at(cluster);
    return counts;
  }
};

const uint8_t kFile = 0x20, kDirectory = 0x10;

TEST(FatChainsTest, CountsEachChainOnceThroughEveryClusterItReaches) {
  struct Case {
    const char* name;
    void (*make)(Volume*);
    std::map<uint32_t, uint32_t> counts;
  };
  const Case kCases[] = {
      {"two chains of their own",
       [](Volume* v) {
         v->put(0, 0, "A       BIN", kFile, 2);
         v->link({2, 3});
         v->put(0, 1, "B       BIN", kFile, 4);
         v->link({4});
       },
       {{2, 1}, {3, 1}, {4, 1}}},
      {"a chain that runs into a free cluster, and one marked bad",
       [](Volume* v) {
         v->put(0, 0, "A       BIN", kFile, 2);
         // Cluster 3 keeps the value 0: free by the FAT, yet counted, because A's chain reaches
         // it.
         v->link({2}, 3);
         v->put(0, 1, "B       BIN", kFile, 5);
         v->link({5}, 6);
         v->fat[6] = 0xFFF7;
         v->link({8, 9});  // lost: no entry's
       },
       {{2, 1}, {3, 1}, {5, 1}, {6, 1}}},
      {"two chains that meet",
       [](Volume* v) {
         v->put(0, 0, "A       BIN", kFile, 2);
         v->link({2, 3, 4});
         v->put(0, 1, "B       BIN", kFile, 5);
         v->link({5}, 3);
         // A goes 2, 3, 4, B goes 5, 3, 4 and C goes 3, 4, which makes three chains through both 3
         // and 4.
         v->put(0, 2, "C       BIN", kFile, 3);  // starts inside them
       },
       {{2, 1}, {3, 3}, {4, 3}, {5, 1}}},
      {"a loop, and a chain that runs into it",
       [](Volume* v) {
         v->put(0, 0, "A       BIN", kFile, 2);
         v->link({2, 3, 4}, 3);
         v->put(0, 1, "B       BIN", kFile, 6);
         // B goes 6, 4, 3 and stops where 3 links back to 4, so the loop's clusters count once for
         // A and once for B.
         v->link({6}, 4);
         v->put(0, 2, "C       BIN", kFile, 7);
         v->link({7}, 7);  // onto itself
       },
       {{2, 1}, {3, 2}, {4, 2}, {6, 1}, {7, 1}}},
      {"links that go nowhere, and entries that hold no chain",
       [](Volume* v) {
         v->put(0, 0, "A       BIN", kFile, 2);
         v->link({2}, 1);
         v->put(0, 1, "B       BIN", kFile, 3);
         v->link({3}, 0xFFF6);
         v->put(0, 2, "C       BIN", kFile, 4);
         v->link({4}, 500);
         v->put(0, 3, "\xE5       BIN", kFile, 5);  // deleted
         v->link({5});
         v->put(0, 4, "LABEL      ", 0x08, 6);
         v->link({6});
         v->put(0, 5, "BIG     BIN", kFile, 900);  // past the volume
         // Index 6 is still all zero bytes, which ends the directory before this entry.
         v->put(0, 7, "AFTER   BIN", kFile, 7);   // after the end
         v->link({7});
       },
       {{2, 1}, {3, 1}, {4, 1}}},
      {"subdirectories, one of them a loop back and one named twice",
       [](Volume* v) {
         v->put(0, 0, "SUB        ", kDirectory, 10);
         v->link({10, 11});
         // The dot entries add nothing: the 3 for clusters 10 and 11 comes from SUB, LOOP and
         // TWICE. IN still counts once, since SUB's entries are read a single time.
         v->put(10, 0, ".          ", kDirectory, 10);
         v->put(10, 1, "..         ", kDirectory, 0);
         v->put(10, 2, "LOOP       ", kDirectory, 10);
         for (uint32_t index = 3; index < 16; ++index)  // no end before the next cluster
           v->put(10, index, "\xE5ONE    BIN", kFile, 14);
         v->put(11, 0, "IN      BIN", kFile, 12);  // in SUB's second cluster
         v->link({12, 13});
         v->put(0, 1, "TWICE      ", kDirectory, 10);
       },
       {{10, 3}, {11, 3}, {12, 1}, {13, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Volume volume;
    c.make(&volume);
    EXPECT_EQ(volume.counted(), c.counts);
  }
}

TEST(FatChainsTest, WalksAChainUpToTheLinkThatGoesNowhere) {
  Volume v;
  v.link({2, 3, 4}, 3);
  v.link({6, 7}, 0);
  v.link({9, 10});
  v.link({12}, 0xFFF7);
  auto walk = [&](uint32_t first) {
    return walk_chain(v.layout, [&](uint32_t cluster) { return v.fat[cluster]; }, first);
  };
  EXPECT_EQ(walk(2), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(walk(6), (std::vector<uint32_t>{6, 7}));
  EXPECT_EQ(walk(9), (std::vector<uint32_t>{9, 10}));
  EXPECT_EQ(walk(12), (std::vector<uint32_t>{12}));
  // Cluster 1 lies below the first data cluster, so the walk is empty from the start.
  EXPECT_EQ(walk(1), std::vector<uint32_t>{});
}

}  // namespace
