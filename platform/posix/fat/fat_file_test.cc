// A file's data, read along its chain and written by the buffer or by the
// kernel, as mtools reads and writes it.
#include "platform/posix/fat/fat_image_test.h"

namespace {

// Files go in through mtools and come back through the engine's listing and reads; the host bytes
// kept in files are the reference for both.
TEST_F(FatImageTest, ReadsWhatMcopyWrites) {
  const time_t kWhen = 1600000000;  // even seconds, as FAT keeps them
  for (const std::string& image : every_kind_of_image()) {
    SCOPED_TRACE(image);
    uint32_t cluster_bytes;
    {
      // The probe lives only inside this block. Its destructor closes the image, which drops the
      // exclusive lock adopt() takes and leaves no engine copy of the FAT to go stale while mtools
      // writes.
      std::unique_ptr<FatImage> probe = open_image(image);
      cluster_bytes = probe->cluster_bytes();
    }
    mtools_mkdir(image, "::/SUB");
    // Host name -> bytes, and the mtools path it went to.
    std::map<std::string, std::string> files;
    std::vector<size_t> sizes = sizes_for(cluster_bytes);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "SIZE" + std::to_string(i) + ".BIN";
      files[name] = pattern_bytes(sizes[i], unsigned(i + 1));
      // Each file gets its own time, two seconds after the last, so that an entry carrying another
      // file's time would be noticed. Steps of two survive FAT's two-second resolution.
      mtools_put(image, host_file(dir_, name, files[name], kWhen + 2 * long(i)), "::/" + name);
    }
    // One name needs long-name entries for its blanks and length, one fits a short name but for
    // its case, and one is not ASCII. The last is split into pieces because a hex escape takes
    // every hex digit after it: without the break, the "be" of "ber" would be read as part of
    // \x9C.
    const std::string kLongNames[] = {"a long file name.txt", "lower.txt",
                                      "\xC3\x9C"
                                      "ber gr\xC3\xB6\xC3\x9F"
                                      "e.txt"};
    for (const std::string& name : kLongNames) {
      files[name] = pattern_bytes(777, 9);
      mtools_put(image, host_file(dir_, name, files[name], kWhen), "::/" + name);
    }
    mtools_put(image, host_file(dir_, "INSIDE.TXT", "in the subdirectory", kWhen),
               "::/SUB/INSIDE.TXT");

    std::unique_ptr<FatImage> fat = open_image(image);
    ASSERT_TRUE(fat);
    std::vector<FatEntry> entries;
    ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
    std::set<std::string> seen;
    for (const FatEntry& entry : entries) {
      if (entry.is_directory()) {
        EXPECT_STREQ(entry.name, "SUB");
        continue;
      }
      // A file without long-name entries has an empty long_name, so its short name is the one to
      // look up.
      std::string name = entry.long_name.empty() ? entry.name : utf8_from_utf16(entry.long_name);
      // The short name itself is stored in capitals; 0x18 is kLowerCaseBase and kLowerCaseExt
      // together, 0x08 + 0x10.
      if (name == "LOWER.TXT") {
        EXPECT_EQ(entry.case_bits, 0x18);  // mcopy keeps "lower.txt" in the case bits
        name = "lower.txt";
      }
      SCOPED_TRACE(name);
      // This must come before files[name] is used: indexing a map with an unknown name would add
      // an empty entry and upset the count compared after the loop.
      ASSERT_TRUE(files.count(name));
      seen.insert(name);
      EXPECT_EQ(engine_read(fat.get(), entry), files[name]);
      uint16_t date, time;
      dos_words(stat_of(dir_ / name).st_mtime, &date, &time);
      EXPECT_EQ(entry.date, date);
      EXPECT_EQ(entry.time, time);
      EXPECT_EQ(entry.attributes, 0x20);
    }
    // Every name in seen was found in files, so equal sizes mean that no file is missing from the
    // listing.
    EXPECT_EQ(seen.size(), files.size());
    // Both were created in capitals and are looked up in lower case, so this also checks that
    // lookup ignores case.
    FatEntry inside = entry_of(fat.get(), directory_of(fat.get(), "sub"), "inside.txt");
    EXPECT_EQ(engine_read(fat.get(), inside), "in the subdirectory");
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(image));
  }
}

TEST_F(FatImageTest, WritesWhatMtoolsReads) {
  for (const std::string& image : every_kind_of_image()) {
    SCOPED_TRACE(image);
    mtools_mkdir(image, "::/SUB");
    std::map<std::string, std::string> files;
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      ASSERT_TRUE(fat);
      std::vector<size_t> sizes = sizes_for(fat->cluster_bytes());
      uint32_t sub = directory_of(fat.get(), "SUB");
      for (size_t i = 0; i < sizes.size(); ++i) {
        std::string name = "FILE" + std::to_string(i) + ".BIN";
        std::string bytes = pattern_bytes(sizes[i], unsigned(i + 3));
        // Chunks that are not whole clusters, and whole ones.
        EXPECT_EQ(put(fat.get(), kRootDirectory, name.c_str(), bytes, i % 2 ? 1000 : 65536), "");
        files["::/" + name] = bytes;
        EXPECT_EQ(put(fat.get(), sub, name.c_str(), bytes, 4096), "");
        files["::/SUB/" + name] = bytes;
      }
      // Closed by hand because the destructor would discard the result, and close() is where FAT
      // changes left by a failed write get their last chance. It also has to happen before mtools
      // opens the image.
      EXPECT_TRUE(fat->close());
    }
    expect_clean(image);
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(mtools_read(image, path), bytes);
    }
    // FILE6.BIN exists only if sizes_for() gives at least seven sizes.
    std::pair<uint16_t, uint16_t> words = time_via_mtools(dir_, image, "::/SUB/FILE6.BIN");
    EXPECT_EQ(words.first, kDate);
    EXPECT_EQ(words.second, kTime);
  }
}

TEST_F(FatImageTest, WritesTheEntryMcopyWrites) {
  std::string ours = make_image(dir_, "ours.img", 1440);
  std::string theirs = make_image(dir_, "theirs.img", 1440);
  std::string bytes = pattern_bytes(1500);
  std::string host = host_file(dir_, "HELLO.TXT", bytes, 1614853230);  // kDate, kTime in UTC
  mtools_put(theirs, host, "::/HELLO.TXT");
  uint16_t date, time;
  // Taken from the host file's own time, since that instant equals kDate and kTime only in UTC.
  dos_words(stat_of(host).st_mtime, &date, &time);
  {
    std::unique_ptr<FatImage> fat = open_image(ours);
    ASSERT_EQ(put(fat.get(), kRootDirectory, "HELLO.TXT", bytes, 65536, date, time), "");
  }
  FatLayout layout;
  {
    std::unique_ptr<FatImage> fat = open_image(ours);
    layout = fat->layout();
  }
  // The same entry, byte for byte, and the same FAT.
  std::string a = read_file(ours), b = read_file(theirs);
  // 64 bytes are two directory slots: the file's own and the one after it, so a stray second entry
  // would show too.
  EXPECT_EQ(a.substr(layout.root_offset(), 64), b.substr(layout.root_offset(), 64));
  // Twice fat_bytes() from the first FAT takes in the second copy as well.
  EXPECT_EQ(a.substr(layout.fat_offset(0), 2 * layout.fat_bytes()),
            b.substr(layout.fat_offset(0), 2 * layout.fat_bytes()));
  EXPECT_EQ(a.substr(layout.data_offset(), 1500), bytes);
}

TEST_F(FatImageTest, ChainsThatLieCannotBeRead) {
  std::string pristine = make_image(dir_, "chains.img", 1440);
  mtools_mkdir(pristine, "::/SUB");  // cluster 2
  // FILE.BIN in clusters 3, 4, 5.
  mtools_put(pristine, host_file(dir_, "FILE.BIN", pattern_bytes(3 * 512), 1600000000),
             "::/FILE.BIN");
  // The temporary image is gone at the end of this statement, so the layout is copied out and the
  // lock released before the file is read and altered.
  FatLayout layout = open_image(pristine)->layout();
  std::string bytes = read_file(pristine);
  const uint32_t kFirst = 3;
  const struct {
    const char* lie;
    // The true chain is 3, 4, 5, end, and each pair overwrites one link of it. 0xB21 is 2849, one
    // more than 2848, the last cluster number of a standard 1440 KB floppy.
    std::vector<std::pair<uint32_t, uint32_t>> fat;  // cluster, value
    // The size decides how much of the chain is needed. The loop from 5 to 3 is given four
    // clusters' worth so that a reader has to follow it; 3 * 512 + 1 needs a fourth cluster that
    // is not there; 512 needs only the first, and the surplus chain does no harm.
    long size;                                       // -1: as it is
    bool readable;
  } kCases[] = {
      {"as it is", {}, -1, true},
      {"a loop", {{5, 3}}, 4 * 512, false},
      {"a loop onto itself", {{4, 4}}, -1, false},
      {"a free cluster inside", {{4, 0}}, -1, false},
      {"a bad cluster inside", {{4, 0xFF7}}, -1, false},
      {"a cluster past the disk", {{4, 0xB21}}, -1, false},
      {"cluster 1", {{4, 1}}, -1, false},
      {"an end before the size", {{4, 0xFFF}}, -1, false},
      {"a last cluster that is free", {{5, 0}}, -1, false},
      {"a size past the chain", {}, 3 * 512 + 1, false},
      {"a chain past the size", {}, 512, true},
      {"an empty file", {}, 0, true},
  };
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.lie);
    std::string image = dir_ / "lie.img";
    // Each case starts again from the pristine bytes, so that lies do not add up.
    write_file(image, bytes);
    for (const auto& [cluster, value] : lie.fat)
      set_fat_entry(image, layout, cluster, value);
    std::string expected = pattern_bytes(3 * 512);
    if (lie.size >= 0) {
      std::string size(4, '\0');
      for (int i = 0; i < 4; ++i)
        size[i] = char(lie.size >> (8 * i));
      int fd = open(image.c_str(), O_RDWR);
      // SUB has the root's first slot and FILE.BIN the second, at 32; the size field is at 28
      // within it (kEntrySize), little-endian.
      ASSERT_EQ(syscall(SYS_pwrite64, fd, size.data(), 4, layout.root_offset() + 32 + 28), 4);
      close(fd);
      expected.resize(std::min<size_t>(lie.size, expected.size()));
    }
    std::unique_ptr<FatImage> fat = open_image(image);
    FatEntry file = entry_of(fat.get(), kRootDirectory, "FILE.BIN");
    // The cluster numbers in kCases hold only if mtools placed the file here.
    ASSERT_EQ(file.first_cluster, kFirst);
    // Byte by byte, in pieces that straddle the 512-byte clusters, and all in one call: the
    // verdict must not depend on how the reader asks.
    for (size_t chunk : {size_t(1), size_t(500), size_t(65536)})
      EXPECT_EQ(engine_read(fat.get(), file, chunk), lie.readable ? expected : "(unreadable)");
  }
}

// A fresh floppy's first copy straight from a host descriptor: the bytes
// the kernel moves, whether it saw the end, and the file as it ends up,
// with zeros after it in its last cluster.
TEST_F(FatImageTest, CopiesFromADescriptorOntoAFreshFloppy) {
  struct Case {
    const char* name;
    size_t bytes;     // in the host file
    uint32_t opened;  // its size as the caller saw it at open
    // The kernel is asked for one byte more than opened, within the clusters that opened fills.
    // Opened at 1000 there are 1024 bytes of room, so 1001 are asked for; opened at 1024 there is
    // no room for another.
    uint32_t moved;
    // True only when the source gave less than was asked. With whole_clusters the source is in
    // fact used up, but nothing has shown it yet.
    bool at_end;
  };
  const Case kCases[] = {
      {"part_cluster", 1000, 1000, 1000, true},
      {"whole_clusters", 1024, 1024, 1024, false},  // no room for the byte more
      {"grew", 1500, 1000, 1001, false},
      {"grew_past_its_clusters", 3000, 1024, 1024, false},
      {"shrank", 500, 1000, 500, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string image = dir_ / (std::string(c.name) + ".img");
    const char* reason = nullptr;
    // A fresh floppy is needed here: start_fresh() marks all its clusters as zeroed, and
    // make_floppy() has given it a descriptor for the kernel to copy into.
    std::unique_ptr<FatImage> fat = FatImage::make_floppy(image, {1440, 512, 224}, &reason);
    ASSERT_TRUE(fat) << reason;
    uint64_t free_before = fat->free_bytes();
    std::string bytes = pattern_bytes(c.bytes, 5);
    std::string source = host_file(dir_, std::string(c.name) + ".src", bytes, 1600000000);
    int fd = open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FatStatus status;
    std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("COPY.BIN"), &status);
    ASSERT_TRUE(writer);
    uint32_t moved = 0;
    bool at_end = true;
    ASSERT_TRUE(writer->write_from(fd, c.opened, &moved, &at_end));
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(at_end, c.at_end);
    // The rest as the buffer moves it.
    char rest[4096];
    ssize_t got;
    // The kernel's copy moved the descriptor's own offset, so read() goes on where it stopped: 499
    // bytes are left for grew, and none for whole_clusters.
    while (!at_end && (got = read(fd, rest, sizeof rest)) > 0)
      ASSERT_EQ(writer->write(rest, size_t(got)), long(got));
    close(fd);
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    // Rounded up to whole clusters. In the shrank case 1000 bytes were expected, which is two
    // clusters, but the 500 that came may cost only one.
    uint64_t clusters = (bytes.size() + 511) / 512;
    EXPECT_EQ(fat->free_bytes(), free_before - clusters * 512);
    FatLayout layout = fat->layout();
    ASSERT_TRUE(fat->close());
    expect_clean(image);
    EXPECT_EQ(mtools_read(image, "::/COPY.BIN"), bytes);
    std::string disk = read_file(image);
    // The file is alone on the disk and starts at kFirstCluster, so its slack follows its last
    // byte: 24 bytes for a file of 1000, none for one of 1024.
    std::string slack = disk.substr(layout.cluster_offset(kFirstCluster) + bytes.size(),
                                    clusters * 512 - bytes.size());
    EXPECT_EQ(slack, std::string(slack.size(), '\0'));
  }
}

// Where the clusters may hold old bytes, or the kernel will not move the
// source, nothing is taken: the buffer's writes do it all.
TEST_F(FatImageTest, LeavesTheCopyToTheBufferWhereTheKernelCannot) {
  std::string source = host_file(dir_, "SRC.BIN", pattern_bytes(3000, 6), 1600000000);
  // copy_file_range() works between regular files only, so a pipe is refused even though the image
  // is fresh.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const char* reason = nullptr;
  struct Case {
    const char* name;
    std::unique_ptr<FatImage> image;
    int from;
  };
  Case cases[] = {
      {"an image made elsewhere", open_image(make_image(dir_, "mkfs.img", 1440)),
       open(source.c_str(), O_RDONLY)},
      {"a pipe", FatImage::make_floppy(dir_ / "fresh.img", {1440, 512, 224}, &reason),
       pipe_ends[0]},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.image);
    uint64_t free_before = c.image->free_bytes();
    FatStatus status;
    std::unique_ptr<FatWriter> writer =
        c.image->create(kRootDirectory, new_file("COPY.BIN"), &status);
    ASSERT_TRUE(writer);
    uint32_t moved = 0;
    bool at_end = false;
    EXPECT_FALSE(writer->write_from(c.from, 3000, &moved, &at_end));
    // A refusal must not cost any free space, and the writer must stay usable from its first byte,
    // as the next write shows.
    EXPECT_EQ(c.image->free_bytes(), free_before);
    ASSERT_EQ(writer->write("after", 5), 5);
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    EXPECT_EQ(engine_read(c.image.get(), entry_of(c.image.get(), kRootDirectory, "COPY.BIN")),
              "after");
    close(c.from);
  }
  close(pipe_ends[1]);
}

// Where the kernel may not copy (an image made elsewhere), the clusters it
// was offered go to the buffer's copy, and copies follow one another.
TEST_F(FatImageTest, CopiesTheKernelLeftToTheBufferFollowOneAnother) {
  std::string image = make_image(dir_, "mkfs.img", 1440);
  const std::string kBytes[] = {pattern_bytes(3000, 1), pattern_bytes(1500, 2)};
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    for (size_t i = 0; i < 2; ++i) {
      std::string name = "F" + std::to_string(i) + ".BIN";
      std::string source = host_file(dir_, name, kBytes[i], 1600000000);
      int fd = open(source.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file(name.c_str()), &status);
      ASSERT_TRUE(writer);
      uint32_t moved = 0;
      bool at_end = false;
      EXPECT_FALSE(writer->write_from(fd, uint32_t(kBytes[i].size()), &moved, &at_end));
      // The source can go already: the kernel took nothing from it, and the buffer's write uses
      // the bytes in memory.
      close(fd);
      ASSERT_EQ(writer->write(kBytes[i].data(), kBytes[i].size()), long(kBytes[i].size()));
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    }
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F0.BIN").first_cluster, kFirstCluster);
    // 3000 bytes fill six clusters of 512, so the second file starts right after them; a gap would
    // mean that clusters offered to the kernel were not handed on.
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F1.BIN").first_cluster, kFirstCluster + 6);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/F0.BIN"), kBytes[0]);
  EXPECT_EQ(mtools_read(image, "::/F1.BIN"), kBytes[1]);
}

}  // namespace
