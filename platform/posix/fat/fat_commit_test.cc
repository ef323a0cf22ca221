// The switch at commit, removal and set_time, and the image as it is left
// after a failed write or a SIGKILL at any write.
#include "platform/posix/fat/fat_image_test.h"

namespace {

// Replaces one file twice, first with a writer that is dropped and then with one that commits. Up
// to the commit the old entry and its chain must read as before, because the new data goes to
// clusters of its own.
TEST_F(FatImageTest, OverwriteSwitchesAtCommit) {
  std::string image = make_image(dir_, "over.img", 1440);
  std::string old_bytes = pattern_bytes(3 * 512, 1);
  mtools_put(image, host_file(dir_, "my old file.txt", old_bytes, 1600000000),
             "::/my old file.txt");
  // One byte past five sectors, so the copy takes six clusters where the old file has three.
  std::string new_bytes = pattern_bytes(5 * 512 + 1, 2);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t free_before = fat->free_clusters();
    FatEntry old_entry = entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT");
    FatStatus status;
    // Abandoned: the old file as it was.
    {
      std::unique_ptr<FatWriter> writer =
          fat->create(kRootDirectory, new_file("MYOLDF~1.TXT"), &status);
      ASSERT_TRUE(writer);
      ASSERT_EQ(writer->write(new_bytes.data(), new_bytes.size()), long(new_bytes.size()));
      EXPECT_EQ(engine_read(fat.get(), old_entry), old_bytes);
    }
    // The dropped writer must hand back the clusters it had reserved, or the count would stay six
    // short.
    EXPECT_EQ(fat->free_clusters(), free_before);
    EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT")),
              old_bytes);
    // Committed: the new chain, and the old one given back.
    std::vector<uint8_t> long_bytes;
    std::unique_ptr<FatWriter> writer = fat->create(
        kRootDirectory, long_named_file("myoldf~1.txt", u"my old file.txt", &long_bytes), &status);
    ASSERT_TRUE(writer);
    FatStatus second;
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("MYOLDF~1.TXT"), &second));
    EXPECT_EQ(second, FatStatus::kDenied);
    // While a writer is replacing this entry, remove() finds it among the image's writers and
    // refuses before it marks an entry or frees a cluster.
    EXPECT_EQ(fat->remove(old_entry), FatStatus::kDenied);
    ASSERT_EQ(writer->write(new_bytes.data(), new_bytes.size()), long(new_bytes.size()));
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    // The commit keeps six clusters and then frees the three of the old chain, a net loss of
    // three.
    EXPECT_EQ(fat->free_clusters(), free_before + 3 - 6);
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT");
    EXPECT_EQ(engine_read(fat.get(), entry), new_bytes);
    EXPECT_EQ(utf8_from_utf16(entry.long_name), "my old file.txt");
    // The file is replaced in its own slot. Its long name can survive only if the commit starts at
    // the short entry and leaves the entries before it alone.
    EXPECT_EQ(entry.index, old_entry.index);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/my old file.txt"), new_bytes);
}

// Where two images differ, by byte offset.
std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  // Only the length both images share is compared; bytes past the end of the shorter one are not
  // reported.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i])
      at.push_back(i);
  return at;
}

TEST_F(FatImageTest, UnfinishedCopiesChangeOnlyUnmarkedClusters) {
  std::string image = make_image(dir_, "abort.img", 1440);
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "OLD.TXT", pattern_bytes(2000), 1600000000), "::/OLD.TXT");
  FatLayout layout;
  std::set<uint32_t> marked;  // clusters the FAT marks before
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    layout = fat->layout();
    std::vector<FatEntry> entries;
    fat->list(kRootDirectory, &entries);
    // Four clusters of 512 bytes hold OLD.TXT's 2000 bytes. Counting up from the first cluster
    // relies on the chain having no gaps, as in a freshly filled image.
    for (const FatEntry& entry : entries)
      for (uint32_t c = entry.first_cluster; c < entry.first_cluster + 4; ++c)
        marked.insert(c);
  }
  std::string before = read_file(image);

  // Aborted, dropped, and never committed by a process that ended.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    for (int i = 0; i < 3; ++i) {
      FatStatus status;
      // Pass 0 makes a new file in the root and aborts it, pass 1 drops one in SUB, and pass 2
      // drops a replacement of OLD.TXT, whose old clusters must stay untouched.
      std::unique_ptr<FatWriter> writer = fat->create(
          i == 1 ? sub : kRootDirectory, new_file(i == 2 ? "OLD.TXT" : "NEW.TXT"), &status);
      ASSERT_TRUE(writer);
      std::string bytes = pattern_bytes(20 * 512 + 3, unsigned(i));
      ASSERT_EQ(writer->write(bytes.data(), bytes.size()), long(bytes.size()));
      if (i == 0)
        writer->abort();
    }
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char* reason;
    std::unique_ptr<FatImage> fat = FatImage::open(image, &reason);
    FatStatus status;
    std::unique_ptr<FatWriter> writer =
        fat->create(kRootDirectory, new_file("KILLED.TXT"), &status);
    std::string bytes = pattern_bytes(30 * 512);
    writer->write(bytes.data(), bytes.size());
    // SIGKILL lets no destructor run, so this copy gets neither a commit nor an abort, and all
    // that remains of it is what already reached the image file.
    raise(SIGKILL);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string after = read_file(image);
  std::vector<size_t> changed = differences(before, after);
  // Without this, copies that wrote nothing at all would pass the loop below with no byte checked.
  EXPECT_FALSE(changed.empty()) << "the data went somewhere";
  for (size_t at : changed) {
    ASSERT_GE(at, layout.data_offset()) << "a change outside the data area at " << at;
    // A change 1100 bytes into the data area is in cluster 1100 / 512 + 2 = 4. The check before it
    // keeps the unsigned subtraction from wrapping round.
    uint32_t cluster = uint32_t((at - layout.data_offset()) / layout.cluster_bytes) + kFirstCluster;
    ASSERT_FALSE(marked.count(cluster)) << "a change in a marked cluster at " << at;
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/OLD.TXT"), pattern_bytes(2000));
  EXPECT_EQ(run_tool("mdir -i " + shell_quoted(image) + " ::/NEW.TXT").status, 1);
}

TEST_F(FatImageTest, RemovesEntriesAndChain) {
  std::string image = make_image(dir_, "remove.img", 1440);
  mtools_put(image, host_file(dir_, "a long name to remove.txt", pattern_bytes(5000), 1600000000),
             "::/a long name to remove.txt");
  mtools_put(image, host_file(dir_, "KEEP.TXT", "kept", 1600000000), "::/KEEP.TXT");
  long free_before = mdir_free_bytes(image);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "ALONGN~1.TXT");
    // The name has 25 characters and a long-name entry holds 13, hence two entries.
    EXPECT_EQ(entry.long_entries, 2u);
    ASSERT_EQ(fat->remove(entry), FatStatus::kOk);
    // The same FatEntry now describes a deleted slot. It must be refused before its first cluster
    // is used, or a chain that may have a new owner would be freed again.
    EXPECT_EQ(fat->remove(entry), FatStatus::kNotFound);
    EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"KEEP.TXT"});
  }
  expect_clean(image);
  // 5000 bytes fill nine clusters (4608 bytes) and part of a tenth.
  EXPECT_EQ(mdir_free_bytes(image), free_before + 10 * 512);
  ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::");
  EXPECT_EQ(listing.output.find("remove"), std::string::npos) << listing.output;
  EXPECT_EQ(mtools_read(image, "::/KEEP.TXT"), "kept");
}

// A writer that deleted a file by its short entry alone left the long-name
// entries before it: a new file in that place marks them deleted with it,
// or they would stand before it as a long name that is not its own.
TEST_F(FatImageTest, ANewFileInADeletedOnesPlaceTakesTheLongNameLeftThere) {
  for (bool with_long_name : {false, true}) {
    SCOPED_TRACE(with_long_name ? "a new long name" : "no long name");
    std::string image = make_image(dir_, "orphans.img", 1440);
    // An empty file owns no clusters, so marking its entry deleted by hand leaves no lost chain
    // for the later check to find.
    mtools_put(image, host_file(dir_, "an old long name.txt", "", 1600000000),
               "::/an old long name.txt");
    // The temporary image is closed at the end of this statement, before the patch, so the one
    // opened below loads the patched entries.
    FatLayout layout = open_image(image)->layout();
    patch(image, layout.root_offset() + 2 * 32, "\xE5");  // after its two long entries
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      std::vector<uint8_t> longs;
      FatNewFile file =
          long_named_file("NEW.TXT", with_long_name ? u"a new long name.txt" : u"", &longs);
      ASSERT_EQ(put(fat.get(), kRootDirectory, file, "new"), "");
      FatEntry entry = entry_of(fat.get(), kRootDirectory, "NEW.TXT");
      // Slots 0 and 1 hold the old long name and slot 2 the deleted short entry. Without a long
      // name the new file fits in slot 2; with one of 19 characters it needs three slots in a row,
      // 2 to 4, the short entry last, which runs past the old end of the directory.
      EXPECT_EQ(entry.index, with_long_name ? 4u : 2u);
      EXPECT_EQ(utf8_from_utf16(entry.long_name), with_long_name ? "a new long name.txt" : "");
    }
    expect_clean(image);
    ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::");
    EXPECT_EQ(listing.output.find("old"), std::string::npos) << listing.output;
    EXPECT_EQ(mtools_read(image, "::/NEW.TXT"), "new");
    unlink(image.c_str());
  }
}

TEST_F(FatImageTest, SetsDateAndTime) {
  std::string image = make_image(dir_, "time.img", 1440);
  mtools_put(image, host_file(dir_, "WHEN.TXT", "when", 1500000000), "::/WHEN.TXT");
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    ASSERT_EQ(fat->set_time(entry_of(fat.get(), kRootDirectory, "WHEN.TXT"), kDate, kTime),
              FatStatus::kOk);
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "WHEN.TXT");
    EXPECT_EQ(entry.date, kDate);
    EXPECT_EQ(entry.time, kTime);
  }
  expect_clean(image);
  // mtools reads the image file after the engine has closed it, so this proves the time on disk,
  // where the checks above could be met from memory.
  EXPECT_EQ(time_via_mtools(dir_, image, "::/WHEN.TXT"), std::make_pair(kDate, kTime));
}

TEST_F(FatImageTest, FailedWritesLeaveTheImageAsItWas) {
  std::string image = make_image(dir_, "fail.img", 1440);
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "OLD.TXT", pattern_bytes(1000), 1600000000), "::/OLD.TXT");
  std::string pristine = read_file(image);
  // The writes of one copy: data, the FATs with the root's entries after
  // them, and the FATs again for the old chain. Each one failed in turn.
  for (long failing = 0;; ++failing) {
    SCOPED_TRACE(failing);
    write_file(image, pristine);
    std::unique_ptr<FatImage> fat = open_image(image);
    std::string bytes = pattern_bytes(3000, 7);
    FatStatus status;
    std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("OLD.TXT"), &status);
    ASSERT_TRUE(writer);
    // Counting starts after create(), so pass 0 fails the first write made by write() or commit().
    writes_seen = 0;
    fault = Fault::kFail;
    writes_before_fault = failing;
    long taken = writer->write(bytes.data(), bytes.size());
    FatStatus committed =
        taken == long(bytes.size()) ? writer->commit(kDate, kTime) : FatStatus::kIoError;
    // The counter falls below zero once the fault has struck. When failing exceeds the writes a
    // copy makes, it never strikes, and that pass checks the undisturbed copy and ends the loop.
    bool failed = fault == Fault::kFail && writes_before_fault < 0;
    // The fault is lifted before the image closes, because freeing the old chain is tried again at
    // close and has to succeed for the image to come out clean.
    fault = Fault::kNone;
    // The writer refers to its image, so it goes first.
    writer.reset();
    fat.reset();
    expect_clean(image);
    if (!failed) {
      EXPECT_EQ(committed, FatStatus::kOk);
      // On this pass failing equals the number of writes that succeeded: at least the data, the
      // FATs with the root, and the FATs once more.
      EXPECT_GE(failing, 3) << "fewer writes than a copy needs";
      break;
    }
    std::string content = mtools_read(image, "::/OLD.TXT");
    // commit() returns kOk whatever becomes of the old chain, since by then the new entry is on
    // disk.
    if (committed == FatStatus::kOk) {
      // Only the old chain's freeing failed: the copy is whole.
      EXPECT_EQ(content, bytes);
    } else {
      EXPECT_EQ(content, pattern_bytes(1000));
    }
  }
}

// What fsck.fat -n may say of an image after a SIGKILL: lost clusters, and
// FATs that differ.
void expect_at_worst_lost_clusters(const std::string& image) {
  ToolRun fsck = fsck_image(image);
  std::string line;
  size_t begin = 0;
  for (size_t end; (end = fsck.output.find('\n', begin)) != std::string::npos; begin = end + 1) {
    line = fsck.output.substr(begin, end - begin);
    // Anything not listed counts as damage, so a complaint about shared clusters or a wrong file
    // size fails the test.
    bool allowed = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                   line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
                   line.rfind("Reclaimed ", 0) == 0 || line == "Leaving filesystem unchanged." ||
                   line.find(" files, ") != std::string::npos;
    EXPECT_TRUE(allowed) << "fsck.fat said: " << line << "\n" << fsck.output;
  }
}

// The image with its second FAT in the place of the first.
std::string with_second_fat(const std::string& image, const FatLayout& layout, const TempDir& dir) {
  std::string bytes = read_file(image);
  // fsck.fat goes by the first FAT when the two differ, so the second is judged by putting it
  // there. The result goes to a separate file and the image under test is not changed.
  bytes.replace(layout.fat_offset(0), layout.fat_bytes(),
                bytes.substr(layout.fat_offset(1), layout.fat_bytes()));
  std::string copy = dir / "second-fat.img";
  write_file(copy, bytes);
  return copy;
}

TEST_F(FatImageTest, KilledAtAnyWriteLeavesAtWorstLostClusters) {
  std::string image = make_image(dir_, "kill.img", 1440);
  mtools_mkdir(image, "::/SUB");
  const std::string kOld = pattern_bytes(1500, 1), kGone = pattern_bytes(700, 2);
  const std::string kNew = pattern_bytes(4000, 3), kOver = pattern_bytes(2600, 4);
  mtools_put(image, host_file(dir_, "OLD.TXT", kOld, 1600000000), "::/OLD.TXT");
  mtools_put(image, host_file(dir_, "a long gone name.txt", kGone, 1600000000),
             "::/a long gone name.txt");
  FatLayout layout;
  {
    // SUB with one entry left before it grows.
    std::unique_ptr<FatImage> fat = open_image(image);
    layout = fat->layout();
    uint32_t sub = directory_of(fat.get(), "SUB");
    // A 512-byte cluster holds 16 entries: the two dot entries and these 13 leave one. The
    // 27-character name added later needs three long entries and a short one, so its entries cross
    // into a new cluster.
    for (int i = 0; i < 13; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
  }
  std::string pristine = read_file(image);
  // One of each: a new file, a file made anew, a removal, a directory that
  // grows under a long name, a date set.
  const std::u16string kLong = u"grown under a long name.txt";
  auto job = [&]() {
    const char* reason;
    std::unique_ptr<FatImage> fat = FatImage::open(image, &reason);
    std::vector<uint8_t> long_bytes;
    FatNewFile grown = long_named_file("GROWNU~1.TXT", kLong, &long_bytes);
    FatStatus status;
    std::unique_ptr<FatWriter> writer;
    if (!fat || put(fat.get(), kRootDirectory, "NEW.TXT", kNew, 1000) != "" ||
        put(fat.get(), kRootDirectory, "OLD.TXT", kOver) != "" ||
        fat->remove(entry_of(fat.get(), kRootDirectory, "ALONGG~1.TXT")) != FatStatus::kOk ||
        !(writer = fat->create(directory_of(fat.get(), "SUB"), grown, &status)) ||
        writer->write(kNew.data(), kNew.size()) != long(kNew.size()) ||
        writer->commit(kDate, kTime) != FatStatus::kOk ||
        fat->set_time(entry_of(fat.get(), kRootDirectory, "NEW.TXT"), kDate, kTime) !=
            FatStatus::kOk)
      _exit(2);
    // _exit runs no destructors, so whatever the image would write at close is not part of the
    // job.
    _exit(0);
  };
  auto run_job = [&](Fault kind, long writes, size_t tear = 0) {
    pid_t child = fork();
    if (child == 0) {
      // Set after the fork, in the child's own memory, so the parent's work on the image meets no
      // fault.
      fault = kind;
      writes_before_fault = writes;
      writes_seen = 0;
      tear_at = tear;
      job();
    }
    int status;
    waitpid(child, &status, 0);
    return status;
  };
  // How many writes the whole job takes.
  long total = 0;
  // Each pass lets one more write through before the kill. The first job to exit by itself made
  // exactly total writes: with 12 writes, passes 0 to 11 die and pass 12 ends.
  for (;; ++total) {
    write_file(image, pristine);
    int status = run_job(Fault::kKill, total);
    if (WIFEXITED(status)) {
      // Exit code 2 means a step of the job failed, which must not be taken for having run out of
      // writes.
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
  }
  ASSERT_GT(total, 8);
  auto expect_whole_or_gone = [&]() {
    expect_at_worst_lost_clusters(image);
    // A kill between the writes of the two FATs leaves them different, so the image must hold up
    // by either one.
    expect_at_worst_lost_clusters(with_second_fat(image, layout, dir_));
    // Every file whole, old or new, or not there.
    std::string content = mtools_read(image, "::/NEW.TXT");
    EXPECT_TRUE(content == kNew || content.rfind("(mtype failed", 0) == 0) << content.size();
    content = mtools_read(image, "::/OLD.TXT");
    // Unlike the others, OLD.TXT may not be missing: its entry is rewritten in place, so the name
    // has to be there after every kill.
    EXPECT_TRUE(content == kOld || content == kOver) << content.size();
    content = mtools_read(image, "::/a long gone name.txt");
    EXPECT_TRUE(content == kGone || content.rfind("(mtype failed", 0) == 0) << content.size();
    content = mtools_read(image, "::/SUB/grown under a long name.txt");
    EXPECT_TRUE(content == kNew || content.rfind("(mtype failed", 0) == 0) << content.size();
  };
  // The last pass, kill equal to total, lets the job finish and checks its end state too.
  for (long kill = 0; kill <= total; ++kill) {
    SCOPED_TRACE("killed before write " + std::to_string(kill) + " of " + std::to_string(total));
    write_file(image, pristine);
    run_job(Fault::kKill, kill);
    expect_whole_or_gone();
  }
  // A write of the FATs and the entries after them, torn at each sector.
  for (long kill = 0; kill < total; ++kill) {
    // A longer part of the write lands on each pass, one sector more at a time. The loop has no
    // limit of its own and ends when the child reports kNotTorn.
    for (size_t tear = 512;; tear += 512) {
      SCOPED_TRACE("write " + std::to_string(kill) + " torn after " + std::to_string(tear));
      write_file(image, pristine);
      int status = run_job(Fault::kTear, kill, tear);
      if (WIFEXITED(status) && WEXITSTATUS(status) == kNotTorn)
        break;
      expect_whole_or_gone();
    }
  }
}

}  // namespace
