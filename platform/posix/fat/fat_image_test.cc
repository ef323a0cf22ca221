// The image as a whole: opened by one run at a time, closed, behind an MBR,
// made fresh on disk or in memory.
#include "platform/posix/fat/fat_image.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/posix/fat/fat_image_test.h"

// Every pwrite of this test binary comes here, so that a test can end the
// process, or fail the write, at the n-th one: what SIGKILL or a full or
// failing disk does between two of the engine's writes, or, torn, in the
// middle of one, where the kernel puts down the first bytes and no more.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  // The count goes up before the fault check, so a write that is then failed, torn or killed is
  // counted too.
  ++writes_seen;
  // With writes_before_fault at 2, two writes pass and the third is hit; at 0 the next one is. The
  // countdown stands still while no fault is set, and once past zero it no longer matches, so a
  // plain failure strikes one write and the later ones go through.
  if (fault != Fault::kNone && writes_before_fault-- == 0) {
    // A tear at or past the end would put down the whole write. The process then ends with a
    // status of its own instead of by a signal, so that whoever waits for it can tell the two
    // apart.
    if (fault == Fault::kTear && tear_at >= size)
      _exit(kNotTorn);
    // The system call is made directly, as a call to pwrite() would come back into this function.
    if (fault == Fault::kTear)
      syscall(SYS_pwrite64, fd, buffer, tear_at, offset);
    // SIGKILL cannot be caught, so no destructor runs after it and the file stays exactly as the
    // writes so far left it. Other faults fall through to the EIO below.
    if (fault == Fault::kKill || fault == Fault::kTear)
      raise(SIGKILL);
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pwrite64, fd, buffer, size, offset);
}

// The same count and countdown serve both functions, so the n-th write is the n-th of either kind,
// and a gathered write counts once however many parts it has.
extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  ++writes_seen;
  if (fault != Fault::kNone && writes_before_fault-- == 0) {
    if (fault == Fault::kTear) {
      std::vector<struct iovec> first;
      // Trims the list of parts to the first tear_at bytes. With parts of 512, 512 and 1024 bytes
      // and tear_at 700, it keeps 512 and 188 and stops. Moving parts and count is harmless, since
      // a tear never reaches the full write at the end.
      for (size_t left = tear_at; count-- > 0 && left > 0; ++parts) {
        first.push_back({parts->iov_base, std::min(left, parts->iov_len)});
        left -= first.back().iov_len;
      }
      size_t torn = 0;
      for (const struct iovec& part : first)
        torn += part.iov_len;
      // The parts ran out before tear_at bytes were gathered, so there is no such point inside
      // this write.
      if (torn < tear_at)
        _exit(kNotTorn);
      // The raw call takes the offset as a low and a high half; a 64-bit long holds all of it in
      // the low one, so the high one is 0.
      syscall(SYS_pwritev, fd, first.data(), static_cast<int>(first.size()),
              static_cast<long>(offset), 0L);
    }
    if (fault == Fault::kKill || fault == Fault::kTear)
      raise(SIGKILL);
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pwritev, fd, parts, count, static_cast<long>(offset), 0L);
}

namespace {

TEST_F(FatImageTest, OneOpenerAtATime) {
  std::string image = make_image(dir_, "lock.img", 1440);
  std::string before = read_file(image);
  std::unique_ptr<FatImage> first = open_image(image);
  const char* reason = nullptr;
  // An flock belongs to the open file description, not to the process, so a second open() is
  // refused even within the same process.
  EXPECT_FALSE(FatImage::open(image, &reason));
  EXPECT_STREQ(reason, "is in use by another program");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens the path anew instead of using the descriptor it inherited. _exit() keeps it
  // from running the destructors and the test framework's ending that belong to the parent.
  if (child == 0)
    _exit(FatImage::open(image, &reason) ? 1 : 0);
  int status;
  // The wait also ends the child's inherited copy of the descriptor, so that the close below
  // cannot find the lock shared with another process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";
  EXPECT_EQ(read_file(image), before);
  ASSERT_TRUE(first->close());
  // The image opened here is a temporary, closed again at the end of the statement.
  EXPECT_TRUE(FatImage::open(image, &reason)) << "the lock went with the close";
}

TEST_F(FatImageTest, ClosedImageFailsItsReadersAndWriters) {
  std::string image = make_image(dir_, "closed.img", 1440);
  mtools_put(image, host_file(dir_, "A.TXT", "abc", 1600000000), "::/A.TXT");
  std::unique_ptr<FatImage> fat = open_image(image);
  std::unique_ptr<FatReader> reader = fat->open_file(entry_of(fat.get(), kRootDirectory, "A.TXT"));
  FatStatus status;
  std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("B.TXT"), &status);
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(writer->write("b", 1), 1);
  fat->close();
  char byte;
  EXPECT_EQ(reader->read(&byte, 1), -1);
  EXPECT_EQ(writer->write("b", 1), -1);
  EXPECT_EQ(writer->commit(kDate, kTime), FatStatus::kIoError);
  // The image goes first on purpose: the destructors of the writer and the reader must then manage
  // without it.
  fat.reset();  // the reader and writer outlive it
  writer.reset();
  reader.reset();
  expect_clean(image);
}

TEST_F(FatImageTest, ReadsAndWritesThePartitionBehindAnMbr) {
  std::string image = dir_ / "mbr.img";
  write_file(image, "");
  // Grows the empty file to 40 MiB of zeros, the first 1 MiB of which stays outside the volume.
  ASSERT_EQ(truncate(image.c_str(), 40 << 20), 0);
  // The offset is in sectors of 512 bytes, 2048 of them being 1 MiB; the size is in KiB, 39936
  // being the 39 MiB left.
  ASSERT_EQ(run_tool("mkfs.fat --offset 2048 " + shell_quoted(image) + " 39936").status, 0);
  std::string mbr(512, '\0');
  // The first partition entry starts at byte 446: its type is at +4 (06h, FAT16), its first sector
  // at +8 and its sector count at +12.
  mbr[446 + 4] = 0x06;
  // 40 MiB is 40 << 11 = 81920 sectors; less the 2048 before the volume, 79872 remain, which are
  // the 39936 KiB formatted above.
  const uint32_t start = 2048, count = (40u << 11) - 2048;
  for (int i = 0; i < 4; ++i) {
    // Both numbers are stored low byte first: 2048 goes in as 00 08 00 00.
    mbr[446 + 8 + i] = char(start >> (8 * i));
    mbr[446 + 12 + i] = char(count >> (8 * i));
  }
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  // The text is 14 bytes long, as is the range it replaces, so the partition entry and the
  // signature do not shift.
  mbr.replace(0, 14, "boot code here");
  int fd = open(image.c_str(), O_RDWR);
  // Calls the kernel directly, so that this write stays out of the fault counting above. The file
  // is opened without truncation, which keeps the volume behind the MBR.
  ASSERT_EQ(syscall(SYS_pwrite64, fd, mbr.data(), 512, 0), 512);
  close(fd);
  // The suffix is mtools' way to name a volume that starts 1 MiB into the file.
  std::string volume = image + "@@1M";
  mtools_put(volume, host_file(dir_, "THEIRS.BIN", pattern_bytes(50000, 5), 1600000000),
             "::/THEIRS.BIN");
  // Taken after mtools has written and before the engine opens the image, so a difference found
  // later comes from the engine.
  std::string head = read_file(image).substr(0, 1 << 20);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    ASSERT_TRUE(fat);
    EXPECT_TRUE(fat->layout().fat16);
    EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "THEIRS.BIN")),
              pattern_bytes(50000, 5));
    ASSERT_EQ(put(fat.get(), kRootDirectory, "OURS.BIN", pattern_bytes(70000, 6)), "");
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(volume));
  }
  EXPECT_EQ(mtools_read(volume, "::/OURS.BIN"), pattern_bytes(70000, 6));
  std::string bytes = read_file(image);
  EXPECT_TRUE(bytes.compare(0, 1 << 20, head) == 0) << "the MBR and the gap stay";
  std::string alone = dir_ / "volume.img";
  // Cuts the volume out into a file of its own, so that it can be checked as a bare one.
  write_file(alone, bytes.substr(1 << 20));
  expect_clean(alone);
}

TEST_F(FatImageTest, MakesAFreshFloppy) {
  for (long kib : kFormats) {
    SCOPED_TRACE(kib);
    std::string image = dir_ / ("fresh" + std::to_string(kib) + ".img");
    std::string theirs = make_image(dir_, "theirs.img", kib);
    FatLayout layout;
    // The layout is copied before the temporary image is destroyed, which also gives up its lock
    // on the file.
    layout = open_image(theirs)->layout();
    // Takes cluster size and root entries from the reference floppy, as free space compares only
    // between equal geometries.
    FatFloppy floppy{kib, long(layout.cluster_bytes), long(layout.root_entries)};
    const char* reason = nullptr;
    std::unique_ptr<FatImage> fat = FatImage::make_floppy(image, floppy, &reason);
    ASSERT_TRUE(fat) << reason;
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(theirs));
    EXPECT_FALSE(FatImage::make_floppy(image, floppy, &reason));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(FatImage::open(image, &reason)) << "locked from the start";
    ASSERT_EQ(put(fat.get(), kRootDirectory, "ON.TXT", "on a fresh floppy"), "");
    fat->close();
    expect_clean(image);
    EXPECT_EQ(mtools_read(image, "::/ON.TXT"), "on a fresh floppy");
    unlink(theirs.c_str());
  }
  const char* reason = nullptr;
  // 1000 KiB is no floppy format; the refusal must also leave no file behind.
  EXPECT_FALSE(FatImage::make_floppy(dir_ / "odd.img", {1000, 512, 224}, &reason));
  EXPECT_FALSE(exists(dir_ / "odd.img"));
}

// The first two entries of a directory on disk ("." and ".." of a
// subdirectory), but for their dates and times.
std::string first_entries(const std::string& image, uint64_t offset) {
  std::string bytes(64, '\0');
  int fd = ::open(image.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), off_t(offset)), 64);
  close(fd);
  std::string kept;
  // Of each 32-byte entry this keeps bytes 0-13, 20-21 and 26-31, that is name, attributes, first
  // cluster and size. It skips 14-19 and 22-25, where the dates and times lie.
  for (size_t at : {size_t{0}, size_t{32}})
    kept += bytes.substr(at, 14) + bytes.substr(at + 20, 2) + bytes.substr(at + 26, 6) + "|";
  return kept;
}

// A fresh floppy in memory takes its directories as mmd makes them, counts
// their clusters, and appears only when put on disk, whole and locked.
TEST_F(FatImageTest, AFreshFloppyInMemoryTakesDirectoriesBeforeItIsMade) {
  for (long kib : kFormats) {
    SCOPED_TRACE(kib);
    std::string image = dir_ / "fresh.img";
    std::string theirs = make_image(dir_, "theirs.img", kib);
    const FatLayout layout = open_image(theirs)->layout();
    FatFloppy floppy{kib, long(layout.cluster_bytes), long(layout.root_entries)};
    std::unique_ptr<FatImage> fat = FatImage::fresh_floppy(floppy);
    ASSERT_TRUE(fat);
    EXPECT_TRUE(fat->in_memory());
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(theirs));

    uint32_t a = 0, b = 0;
    ASSERT_EQ(fat->make_directory(kRootDirectory, "A", kDate, kTime, &a), FatStatus::kOk);
    ASSERT_EQ(fat->make_directory(a, "B", kDate, kTime, &b), FatStatus::kOk);
    // Names match without regard to case, so "a" is the "A" made above. The refused calls are
    // handed b as well and must leave it alone, since b still has to name the directory B further
    // down.
    EXPECT_EQ(fat->make_directory(kRootDirectory, "a", kDate, kTime, &b), FatStatus::kDenied);
    EXPECT_EQ(fat->make_directory(kRootDirectory, "NOT A NAME", kDate, kTime, &b),
              FatStatus::kDenied);
    mtools_mkdir(theirs, "::/A");
    mtools_mkdir(theirs, "::/A/B");
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(theirs));
    EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"A"});
    EXPECT_EQ(names_in(fat.get(), a), std::set<std::string>{"B"});
    EXPECT_EQ(names_in(fat.get(), b), std::set<std::string>{});
    EXPECT_FALSE(exists(image));

    // Put where a file stands, it leaves that file and stays in memory.
    write_file(image, "taken");
    const char* reason = nullptr;
    EXPECT_FALSE(fat->put_on_disk(image, &reason));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(fat->in_memory());
    EXPECT_EQ(read_file(image), "taken");
    unlink(image.c_str());

    ASSERT_TRUE(fat->put_on_disk(image, &reason)) << reason;
    EXPECT_FALSE(fat->in_memory());
    EXPECT_FALSE(FatImage::open(image, &reason)) << "locked from the start";
    ASSERT_EQ(put(fat.get(), b, "IN.TXT", "in A\\B"), "");
    long free = long(fat->free_bytes());
    // Free space is noted before the close and compared with what mtools counts on the finished
    // file, so clusters taken in memory must be marked on disk too.
    fat->close();
    expect_clean(image);
    EXPECT_EQ(mdir_free_bytes(image), free);
    EXPECT_EQ(mtools_read(image, "::/A/B/IN.TXT"), "in A\\B");
    EXPECT_EQ(first_entries(image, layout.root_offset()),
              first_entries(theirs, layout.root_offset()));
    // The same cluster number is looked up in both images, so this also demands that directories
    // be given the clusters mtools chose.
    EXPECT_EQ(first_entries(image, layout.cluster_offset(a)),
              first_entries(theirs, layout.cluster_offset(a)));
    EXPECT_EQ(first_entries(image, layout.cluster_offset(b)),
              first_entries(theirs, layout.cluster_offset(b)));
    unlink(image.c_str());
    unlink(theirs.c_str());
  }
}

// A floppy that make_floppy() sets up as it writes it, and the same floppy
// written alone and opened as it stands: the same free space, and the same
// bytes after the same copies, removal and overwrite.
TEST_F(FatImageTest, AFreshFloppyIsTheFloppyReadBack) {
  std::vector<FatFloppy> floppies;
  for (const FloppyFormat& format : kFloppyFormats)
    floppies.push_back(format.fat);
  // The root cannot grow, and 16 entries are one 512-byte sector, so the names added below have to
  // fit in them.
  floppies.push_back({1440, 2048, 16});
  floppies.push_back({720, 512, 64});
  for (const FatFloppy& floppy : floppies) {
    SCOPED_TRACE(std::to_string(floppy.kib) + "/" + std::to_string(floppy.cluster_bytes) + "/" +
                 std::to_string(floppy.root_entries));
    std::string made = dir_ / "made.img", opened = dir_ / "opened.img";
    const char* reason = nullptr;
    int fd = ::open(opened.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fresh_floppy(fd, floppy, 0x12345678));
    close(fd);
    std::unique_ptr<FatImage> images[] = {FatImage::make_floppy(made, floppy, &reason),
                                          open_image(opened)};
    ASSERT_TRUE(images[0] && images[1]);
    const FatLayout& a = images[0]->layout();
    const FatLayout& b = images[1]->layout();
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.sector_bytes, b.sector_bytes);
    EXPECT_EQ(a.cluster_bytes, b.cluster_bytes);
    EXPECT_EQ(a.reserved_sectors, b.reserved_sectors);
    EXPECT_EQ(a.fat_count, b.fat_count);
    EXPECT_EQ(a.fat_sectors, b.fat_sectors);
    EXPECT_EQ(a.root_entries, b.root_entries);
    EXPECT_EQ(a.total_sectors, b.total_sectors);
    EXPECT_EQ(a.clusters, b.clusters);
    EXPECT_EQ(a.media, b.media);
    EXPECT_EQ(a.fat16, b.fat16);
    EXPECT_EQ(images[0]->free_clusters(), images[1]->free_clusters());
    uint32_t cluster_bytes = a.cluster_bytes;
    uint32_t free_after[2];
    for (int i = 0; i < 2; ++i) {
      FatImage* fat = images[i].get();
      EXPECT_EQ(names_in(fat, kRootDirectory), std::set<std::string>{});
      for (size_t size : sizes_for(cluster_bytes)) {
        std::string name = "F" + std::to_string(size) + ".BIN";
        ASSERT_EQ(put(fat, kRootDirectory, name.c_str(), pattern_bytes(size, unsigned(size))), "");
      }
      ASSERT_EQ(fat->remove(entry_of(fat, kRootDirectory, "F1.BIN")), FatStatus::kOk);
      ASSERT_EQ(put(fat, kRootDirectory, "F0.BIN", pattern_bytes(3 * cluster_bytes, 9)), "");
      ASSERT_EQ(put(fat, kRootDirectory, "LAST.BIN", "last"), "");
      // A copy let go, then one that fills the disk: it wraps around to
      // the clusters freed and let go, past those still held.
      FatStatus status;
      std::unique_ptr<FatWriter> dropped = fat->create(kRootDirectory, new_file("DROP"), &status);
      ASSERT_TRUE(dropped);
      std::string two = pattern_bytes(2 * cluster_bytes, 4);
      ASSERT_EQ(dropped->write(two.data(), two.size()), long(two.size()));
      dropped.reset();
      // The size is worked out after the dropped writer has given back its two clusters, so the
      // file needs those as well and must end with none free.
      std::string rest = pattern_bytes(size_t{fat->free_clusters()} * cluster_bytes, 5);
      ASSERT_EQ(put(fat, kRootDirectory, "REST.BIN", rest, 3 * cluster_bytes), "");
      EXPECT_EQ(fat->free_clusters(), 0u);
      free_after[i] = fat->free_clusters();
      ASSERT_TRUE(fat->close());
    }
    EXPECT_EQ(free_after[0], free_after[1]);
    std::string made_bytes = read_file(made), opened_bytes = read_file(opened);
    ASSERT_EQ(made_bytes.size(), opened_bytes.size());
    // Copies the four serial bytes across, so that the comparison can cover the whole image.
    made_bytes.replace(39, 4, opened_bytes, 39, 4);  // the serial number, from the time
    EXPECT_TRUE(made_bytes == opened_bytes);
    expect_clean(made);
    EXPECT_EQ(mtools_read(made, "::/F0.BIN"), pattern_bytes(3 * cluster_bytes, 9));
    unlink(made.c_str());
    unlink(opened.c_str());
  }
}

}  // namespace
