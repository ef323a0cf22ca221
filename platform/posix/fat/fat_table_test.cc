// The FAT: chains linked as mcopy links them, the disk filled to its last
// cluster, and chains that lie neither shared nor freed past where they hold.
#include "platform/posix/fat/fat_image_test.h"

namespace {

// Files of one cluster and more, from even and odd clusters on, in FAT12
// (where two entries share three bytes) and FAT16: the FATs as mcopy
// writes them for the same files.
TEST_F(FatImageTest, LinksChainsAsMcopyLinksThem) {
  for (long kib : {1440L, 32768L}) {
    SCOPED_TRACE(kib);
    std::string ours = make_image(dir_, "ours.img", kib);
    std::string theirs = make_image(dir_, "theirs.img", kib);
    FatLayout layout;
    {
      std::unique_ptr<FatImage> fat = open_image(ours);
      layout = fat->layout();
      for (uint32_t clusters = 1; clusters <= 9; ++clusters) {
        std::string name = "RUN" + std::to_string(clusters) + ".BIN";
        std::string bytes = pattern_bytes(clusters * layout.cluster_bytes - 3, clusters);
        ASSERT_EQ(put(fat.get(), kRootDirectory, name.c_str(), bytes), "");
        mtools_put(theirs, host_file(dir_, name, bytes, 1600000000), "::/" + name);
      }
    }
    std::string a = read_file(ours), b = read_file(theirs);
    EXPECT_EQ(a.substr(layout.fat_offset(0), 2 * layout.fat_bytes()),
              b.substr(layout.fat_offset(0), 2 * layout.fat_bytes()));
    unlink(ours.c_str());
    unlink(theirs.c_str());
  }
}

// Two copies written a cluster or so at a time, in turn, so that each
// chain jumps over the other's clusters.
TEST_F(FatImageTest, LinksChainsThatJumpOverOtherFiles) {
  std::string image = make_image(dir_, "turns.img", 1440);
  std::string one = pattern_bytes(9 * 512 + 100, 1), two = pattern_bytes(7 * 512, 2);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatStatus status;
    std::unique_ptr<FatWriter> first = fat->create(kRootDirectory, new_file("ONE"), &status);
    std::unique_ptr<FatWriter> second = fat->create(kRootDirectory, new_file("TWO"), &status);
    ASSERT_TRUE(first && second);
    const size_t kSteps[] = {512, 1024, 300, 212, 1536, 512};
    size_t at_one = 0, at_two = 0;
    for (size_t i = 0; at_one < one.size() || at_two < two.size(); ++i) {
      size_t step = kSteps[i % 6];
      size_t part = std::min(step, one.size() - at_one);
      ASSERT_EQ(first->write(one.data() + at_one, part), long(part));
      at_one += part;
      part = std::min(step, two.size() - at_two);
      ASSERT_EQ(second->write(two.data() + at_two, part), long(part));
      at_two += part;
    }
    ASSERT_EQ(second->commit(kDate, kTime), FatStatus::kOk);
    ASSERT_EQ(first->commit(kDate, kTime), FatStatus::kOk);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/ONE"), one);
  EXPECT_EQ(mtools_read(image, "::/TWO"), two);
}

TEST_F(FatImageTest, FillsTheDiskToItsLastCluster) {
  for (const std::string& image : every_kind_of_image()) {
    SCOPED_TRACE(image);
    std::string bytes;
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      ASSERT_EQ(put(fat.get(), kRootDirectory, "FIRST.BIN", "a little"), "");
      EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(image));
      uint64_t room = fat->free_bytes();
      bytes = pattern_bytes(room + 5000);
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("ALL.BIN"), &status);
      ASSERT_TRUE(writer);
      // A write that meets the end of the disk falls short, to the byte.
      long taken = 0, got;
      while ((got = writer->write(bytes.data() + taken, 3333)) == 3333)
        taken += got;
      taken += got;
      EXPECT_EQ(uint64_t(taken), room);
      EXPECT_EQ(fat->free_clusters(), 0u);
      EXPECT_EQ(writer->write("x", 1), 0);
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
      bytes.resize(taken);
      // An empty file takes no cluster; one byte more has none.
      EXPECT_EQ(put(fat.get(), kRootDirectory, "EMPTY.BIN", ""), "");
      EXPECT_EQ(put(fat.get(), kRootDirectory, "NONE.BIN", "x"), "write took 0 of 1");
    }
    expect_clean(image);
    EXPECT_EQ(mtools_read(image, "::/ALL.BIN"), bytes);
    EXPECT_EQ(mdir_free_bytes(image), 0);
    EXPECT_EQ(run_tool("mdir -i " + shell_quoted(image) + " ::/NONE.BIN").status, 1);
  }
}

TEST_F(FatImageTest, OverwriteOfAChainThatLiesKeepsTheCopy) {
  std::string image = make_image(dir_, "runs-on.img", 1440);
  // OLD.BIN in clusters 2, 3, 4; then 3 marked free, so its chain runs
  // into a cluster that the new copy takes.
  mtools_put(image, host_file(dir_, "OLD.BIN", pattern_bytes(3 * 512), 1600000000), "::/OLD.BIN");
  set_fat_entry(image, open_image(image)->layout(), 3, 0);
  std::string bytes = pattern_bytes(4 * 512, 8);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    ASSERT_EQ(put(fat.get(), kRootDirectory, "OLD.BIN", bytes), "");
    EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "OLD.BIN")), bytes);
  }
  EXPECT_EQ(mtools_read(image, "::/OLD.BIN"), bytes);
}

// A chain that runs into a cluster the FAT calls free holds it all the
// same: a copy that took it would share it, and fsck would cut the copy.
TEST_F(FatImageTest, CopiesTakeNoClusterThatAChainReaches) {
  const struct {
    const char* where;
    bool in_subdirectory;
  } kCases[] = {{"a file of the root", false}, {"a file in a subdirectory, behind a loop", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    std::string image = make_image(dir_, "reach.img", 1440);
    std::string path = "::/OLD.BIN";
    if (c.in_subdirectory) {
      mtools_mkdir(image, "::/SUB");       // cluster 2
      mtools_mkdir(image, "::/SUB/LOOP");  // cluster 3, the third entry of SUB
      path = "::/SUB/OLD.BIN";
    }
    mtools_put(image, host_file(dir_, "OLD.BIN", pattern_bytes(3 * 512), 1600000000), path);
    FatLayout layout = open_image(image)->layout();
    uint32_t first = c.in_subdirectory ? 4 : 2;
    uint32_t free_cluster = first + 1;
    set_fat_entry(image, layout, free_cluster, 0);
    if (c.in_subdirectory)  // LOOP is SUB again
      patch(image, layout.cluster_offset(2) + 2 * 32 + 26, word(2));
    long fat_free = mdir_free_bytes(image) / 512;
    std::string bytes = pattern_bytes(6 * 512 + 100, 3);
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      EXPECT_EQ(long(fat->free_clusters()), fat_free - 1);
      ASSERT_EQ(put(fat.get(), kRootDirectory, "NEW.BIN", bytes), "");
      EXPECT_EQ(long(fat->free_clusters()), fat_free - 1 - 7);
    }
    EXPECT_EQ(fat_entry(image, layout, free_cluster), 0u);
    EXPECT_TRUE(mtools_read(mended(dir_, image), "::/NEW.BIN") == bytes);
    unlink(image.c_str());
  }
}

// A.BIN in 2 to 5 and B.BIN in 6 to 9, B's chain then turned to run 6, 7,
// 4, 5: overwriting or removing A frees 2 and 3 alone, and B reads as it did.
TEST_F(FatImageTest, FreesOnlyClustersThatNoOtherChainHolds) {
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "overwritten" : "removed");
    std::string image = make_image(dir_, "cross.img", 1440);
    mtools_put(image, host_file(dir_, "A.BIN", pattern_bytes(4 * 512, 1), 1600000000), "::/A.BIN");
    mtools_put(image, host_file(dir_, "B.BIN", pattern_bytes(4 * 512, 2), 1600000000), "::/B.BIN");
    FatLayout layout = open_image(image)->layout();
    set_fat_entry(image, layout, 7, 4);
    std::string b = pattern_bytes(4 * 512, 2).substr(0, 1024) +
                    pattern_bytes(4 * 512, 1).substr(1024);
    std::string new_a = pattern_bytes(512, 7);
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      ASSERT_TRUE(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "B.BIN")) == b);
      uint32_t free_before = fat->free_clusters();
      if (overwrite) {
        ASSERT_EQ(put(fat.get(), kRootDirectory, "A.BIN", new_a), "");
      } else {
        ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "A.BIN")), FatStatus::kOk);
      }
      EXPECT_EQ(fat->free_clusters(), free_before + 2 - (overwrite ? 1 : 0));
      EXPECT_TRUE(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "B.BIN")) == b);
      // What the other chain holds is not handed out either.
      ASSERT_EQ(put(fat.get(), kRootDirectory, "FILL.BIN",
                    pattern_bytes(size_t{fat->free_clusters()} * 512, 4)),
                "");
      EXPECT_TRUE(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "B.BIN")) == b);
    }
    EXPECT_TRUE(mtools_read(image, "::/B.BIN") == b);
    std::string mended_image = mended(dir_, image);
    EXPECT_TRUE(mtools_read(mended_image, "::/B.BIN") == b);
    if (overwrite) {
      EXPECT_TRUE(mtools_read(mended_image, "::/A.BIN") == new_a);
    }
    unlink(image.c_str());
  }
}

// An invalid link ends a chain where it stands, and the cluster that holds
// it is freed with those before it; those after it stay as they are.
TEST_F(FatImageTest, FreesAChainUpToAnInvalidLink) {
  for (long kib : {1440L, 32768L}) {
    std::string pristine = make_image(dir_, "pristine.img", kib);
    FatLayout layout = open_image(pristine)->layout();
    uint32_t cluster_bytes = layout.cluster_bytes;
    mtools_put(pristine, host_file(dir_, "FILE.BIN", pattern_bytes(3 * cluster_bytes), 1600000000),
               "::/FILE.BIN");  // in 2, 3, 4
    const struct {
      const char* link;
      uint32_t value;
    } kLinks[] = {{"cluster 1", 1},
                  {"a reserved value", layout.fat16 ? 0xFFF6u : 0xFF6u},
                  {"past the disk", layout.last_cluster() + 1}};
    for (const auto& link : kLinks) {
      for (uint32_t at : {2u, 3u}) {
        for (bool overwrite : {true, false}) {
          SCOPED_TRACE(std::to_string(kib) + ": " + link.link + " in cluster " +
                       std::to_string(at) + (overwrite ? ", overwritten" : ", removed"));
          std::string image = dir_ / "link.img";
          write_file(image, read_file(pristine));
          set_fat_entry(image, layout, at, link.value);
          {
            std::unique_ptr<FatImage> fat = open_image(image);
            uint32_t free_before = fat->free_clusters();
            if (overwrite) {
              ASSERT_EQ(put(fat.get(), kRootDirectory, "FILE.BIN", "new"), "");
            } else {
              ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "FILE.BIN")),
                        FatStatus::kOk);
            }
            EXPECT_EQ(fat->free_clusters(), free_before + (at - 1) - (overwrite ? 1 : 0));
          }
          for (uint32_t cluster = 2; cluster <= at; ++cluster)
            EXPECT_EQ(fat_entry(image, layout, cluster), 0u) << cluster;
          if (at == 2) {
            EXPECT_EQ(fat_entry(image, layout, 3), 4u) << "after the link, as it was";
          }
          if (overwrite) {
            EXPECT_EQ(mtools_read(mended(dir_, image), "::/FILE.BIN"), "new");
          }
        }
      }
    }
    unlink(pristine.c_str());
  }
}

}  // namespace
