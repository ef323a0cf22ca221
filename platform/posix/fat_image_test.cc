/*
 * Checks a FAT12 and FAT16 image engine against mtools and fsck.fat: what one side writes the
 * other reads back, and fsck.fat judges the result. The engine hands out writers, whose bytes
 * become a file at commit() and are given up if the writer is aborted or destroyed before that. A
 * test makes an image in its own temporary directory, damages it by hand where the case needs it,
 * then works on it through put(), entry_of() and the writers, and normally closes it before
 * fsck.fat looks. The globals at the top are shared by the replaced pwrite() and pwritev() and by
 * the tests that arm a fault; the helpers that patch an image call the kernel directly and so stay
 * outside that count.
 */
#include "platform/posix/fat_image.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/fat_names.h"  // utf8_from_utf16
#include "platform/posix/fat_test_tools.h"
#include "platform/posix/floppy_formats.h"
#include "tests/support/temp_dir.h"

// Every pwrite of this test binary comes here, so that a test can end the
// process, or fail the write, at the n-th one: what SIGKILL or a full or
// failing disk does between two of the engine's writes, or, torn, in the
// middle of one, where the kernel puts down the first bytes and no more.
namespace {

// What happens to the write the countdown lands on: kKill ends the process before a byte is
// written, kFail returns -1 with EIO and lets the process go on, kTear writes the first tear_at
// bytes and then ends the process.
enum class Fault { kNone, kKill, kFail, kTear };
Fault fault = Fault::kNone;
// Writes still to let through before the fault. The comparison comes before the decrement, so with
// 2 the writes that see 2 and 1 pass, the one that sees 0 is hit, and the counter stands at -1.
// From there it goes on down, so one arming hits one write, and a negative value tells a test that
// the fault has struck.
long writes_before_fault = 0;
long writes_seen = 0;
// How many bytes a torn write still puts down, counted from its start and, for pwritev(), across
// its parts.
size_t tear_at = 0;
const int kNotTorn = 3;  // the exit status of a child whose write was too short to tear there

}  // namespace

// Defined in the test binary, this takes the place of the C library's function of the same name
// for the code linked into it. The real work goes through syscall(), since a call to pwrite() here
// would come back to this function.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  ++writes_seen;
  // The left side of the && guards the countdown: with no fault armed the counter stays where it
  // is.
  if (fault != Fault::kNone && writes_before_fault-- == 0) {
    // A tear has to leave something out. If tear_at covers the whole write, nothing is written and
    // the exit status tells the parent that larger tears of this write are pointless: a 512-byte
    // write with tear_at 512 ends here.
    if (fault == Fault::kTear && tear_at >= size)
      _exit(kNotTorn);
    if (fault == Fault::kTear)
      syscall(SYS_pwrite64, fd, buffer, tear_at, offset);
    // SIGKILL cannot be caught, so no destructor or exit handler runs after this point and the
    // image file stays as the writes so far left it.
    if (fault == Fault::kKill || fault == Fault::kTear)
      raise(SIGKILL);
    // Reached with kFail alone. The caller sees an ordinary I/O error, and nothing of this write
    // is in the file.
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pwrite64, fd, buffer, size, offset);
}

// Uses the same countdown as pwrite(), so writes are numbered in the order they are made,
// whichever of the two calls makes them.
extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  ++writes_seen;
  if (fault != Fault::kNone && writes_before_fault-- == 0) {
    if (fault == Fault::kTear) {
      std::vector<struct iovec> first;
      // Cuts the list of parts down to its first tear_at bytes: parts of 512 and 1024 bytes with
      // tear_at 1024 become 512 and 512. The last part kept may be shortened, and the ones after
      // it are dropped.
      for (size_t left = tear_at; count-- > 0 && left > 0; ++parts) {
        first.push_back({parts->iov_base, std::min(left, parts->iov_len)});
        left -= first.back().iov_len;
      }
      size_t torn = 0;
      for (const struct iovec& part : first)
        torn += part.iov_len;
      // The sum falls below tear_at when the parts ran out first. A write of exactly tear_at bytes
      // passes here, unlike in pwrite(): it lands whole and the process dies right after it.
      if (torn < tear_at)
        _exit(kNotTorn);
      // The raw call takes the offset as a low and a high half; where long has 64 bits the low one
      // holds it all and the high one is 0.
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

// 4 March 2021, 10:20:30.
const uint16_t kDate = (41 << 9) | (3 << 5) | 4;
// FAT keeps seconds in units of two, so 15 stands for 30 seconds, and an odd second could not come
// back as it went in. The year in kDate counts from 1980, so 41 is 2021.
const uint16_t kTime = (10 << 11) | (20 << 5) | 15;

// Floppy sizes in KiB, as make_image() and FatFloppy take them.
const long kFormats[] = {360, 720, 1200, 1440, 2880};

// Describes a file by its short name alone. A name that does not fit the short-name field throws,
// which ends the test at the mistaken name instead of handing a half-filled field to create().
FatNewFile new_file(const char* name) {
  FatNewFile file;
  if (!short_name_field(name, file.short_name))
    throw std::runtime_error(std::string("no short name: ") + name);
  return file;
}

// A new file of that short name with the long-name entries of long_name,
// kept in *bytes; none for an empty one.
FatNewFile long_named_file(const char* name, const std::u16string& long_name,
                           std::vector<uint8_t>* bytes) {
  FatNewFile file = new_file(name);
  bytes->clear();
  if (long_name.empty())
    return file;
  // The entries are built from the short name too, since on disk each long-name entry carries a
  // checksum of it; the short field must therefore be set first.
  for (const Entry& entry : long_entries(long_name, file.short_name))
    bytes->insert(bytes->end(), entry.begin(), entry.end());
  // Taken after the last insert, as a growing vector may move its storage. The file points into
  // *bytes, so the caller keeps that vector alive and unchanged while the file is in use.
  file.long_entries = bytes->data();
  // A directory entry is 32 bytes, so 128 bytes make 4 entries.
  file.long_entry_count = bytes->size() / 32;
  return file;
}

// Writes a whole file through the engine: "" when it is on the image, else what went wrong.
std::string put(FatImage* image, uint32_t directory, const char* name, const std::string& bytes,
                size_t chunk = 65536, uint16_t date = kDate, uint16_t time = kTime) {
  FatStatus status;
  std::unique_ptr<FatWriter> writer = image->create(directory, new_file(name), &status);
  // A refusal comes as a null writer, with the reason in status.
  if (!writer)
    return "create failed: " + std::to_string(static_cast<int>(status));
  // Without bytes there is no write() at all: an empty file is just create() and commit().
  // Otherwise the last piece is what remains, so 1536 bytes in chunks of 1000 go as 1000 and 536.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t part = std::min(chunk, bytes.size() - at);
    long taken = writer->write(bytes.data() + at, part);
    // A short or failed write returns here with the writer uncommitted, and its destructor gives
    // up the copy. FillsTheDiskToItsLastCluster counts on that: the file whose one byte found no
    // room must not appear.
    if (taken != static_cast<long>(part))
      return "write took " + std::to_string(taken) + " of " + std::to_string(part);
  }
  status = writer->commit(date, time);
  return status == FatStatus::kOk ? ""
                                  : "commit failed: " + std::to_string(static_cast<int>(status));
}

// Returns the entry as it stands at the time of the call. After an overwrite or a removal a test
// has to look the name up again, unless it wants the stale entry on purpose. A missing name
// throws, which ends the test.
FatEntry entry_of(FatImage* image, uint32_t directory, const char* name) {
  FatEntry entry;
  if (image->find(directory, name, &entry) != FatStatus::kOk)
    throw std::runtime_error(std::string("no entry ") + name);
  return entry;
}

// The engine identifies a directory by its first cluster, and this gets that number for a
// directory of the root; it does not look any deeper.
uint32_t directory_of(FatImage* image, const char* name) {
  return entry_of(image, kRootDirectory, name).first_cluster;
}

// A set folds equal names into one, so its size falls short of the entry count if a directory
// lists a name twice.
std::set<std::string> names_in(FatImage* image, uint32_t directory) {
  std::vector<FatEntry> entries;
  EXPECT_EQ(image->list(directory, &entries), FatStatus::kOk);
  std::set<std::string> names;
  for (const FatEntry& entry : entries)
    names.insert(entry.name);
  return names;
}

std::string host_file(const TempDir& dir, const std::string& name, const std::string& bytes,
                      time_t mtime) {
  std::string path = dir / name;
  write_file(path, bytes);
  // Set after the write, which would otherwise leave the current time on the file.
  set_mtime(path, mtime, 0);
  return path;
}

// The DOS words of a file that mcopy -m copies out of the image.
std::pair<uint16_t, uint16_t> time_via_mtools(const TempDir& dir, const std::string& image,
                                              const std::string& path) {
  std::string out = dir / "out.bin";
  // With the result of an earlier call gone, the time read below can come from this copy alone.
  unlink(out.c_str());
  // With -n mcopy overwrites without asking, so it cannot stop at a prompt.
  ToolRun run = run_tool("mcopy -m -n -i " + shell_quoted(image) + " " + shell_quoted(path) + " " +
                         shell_quoted(out));
  if (run.status != 0)
    throw std::runtime_error("mcopy out failed: " + run.output);
  uint16_t date, time;
  dos_words(stat_of(out).st_mtime, &date, &time);
  return {date, time};
}

void expect_clean(const std::string& image) {
  ToolRun fsck = fsck_image(image);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// The free bytes that mdir gives at the end of a listing.
long mdir_free_bytes(const std::string& image) {
  ToolRun run = run_tool("mdir -i " + shell_quoted(image) + " ::");
  size_t at = run.output.find(" bytes free");
  // No real count is negative, so an mdir that failed shows up as a mismatch in the caller's
  // comparison.
  if (at == std::string::npos)
    return -1;
  // The start of the line that holds the phrase. If no newline comes before it, rfind() gives
  // npos, and npos + 1 wraps to 0, the start of the output.
  size_t begin = run.output.rfind('\n', at) + 1;
  std::string digits;
  // mdir groups the digits with blanks, as in "1 457 664 bytes free", so they are picked out one
  // by one and joined to 1457664.
  for (size_t i = begin; i < at; ++i)
    if (isdigit(static_cast<unsigned char>(run.output[i])))
      digits += run.output[i];
  return std::stol(digits);
}

// A FAT12 or FAT16 entry set in both FATs of an image file, by hand.
void set_fat_entry(const std::string& image, const FatLayout& layout, uint32_t cluster,
                   uint32_t value) {
  int fd = open(image.c_str(), O_RDWR);
  // A failed ASSERT returns from this helper, not from the test that called it.
  ASSERT_GE(fd, 0);
  // Both copies get the same value, so the damage lies in the chain itself and not in a difference
  // between the FATs.
  for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
    uint8_t pair[2];
    // A FAT12 entry is 12 bits, so entries start one and a half bytes apart: cluster 4 at byte 6,
    // cluster 5 at byte 7. In FAT12 and FAT16 alike the entry lies within two bytes, which are
    // read, changed and written back.
    off_t at = static_cast<off_t>(layout.fat_offset(copy) +
                                  (layout.fat16 ? cluster * 2 : cluster + cluster / 2));
    ASSERT_EQ(pread(fd, pair, 2, at), 2);
    if (layout.fat16) {
      pair[0] = uint8_t(value);
      pair[1] = uint8_t(value >> 8);
    } else if (cluster & 1) {
      // An odd cluster owns the high half of the first byte and the whole second one. Setting
      // cluster 5 to 3 puts 3 into the high half of byte 7 and 0 into byte 8; the low half of byte
      // 7 belongs to cluster 4 and stays.
      pair[0] = uint8_t((pair[0] & 0x0F) | (value << 4 & 0xF0));
      pair[1] = uint8_t(value >> 4);
    } else {
      // An even cluster owns the first byte and the low half of the second. Setting cluster 4 to
      // B21h puts 21h into byte 6 and Bh into the low half of byte 7, whose high half belongs to
      // cluster 5.
      pair[0] = uint8_t(value);
      pair[1] = uint8_t((pair[1] & 0xF0) | (value >> 8 & 0x0F));
    }
    // Straight to the kernel, past the replaced pwrite(), so that a change by hand is neither
    // counted nor hit by an armed fault.
    ASSERT_EQ(syscall(SYS_pwrite64, fd, pair, 2, at), 2);
  }
  close(fd);
}

// The entry of a cluster in FAT 1 of an image file, FAT12's as stored.
uint32_t fat_entry(const std::string& image, const FatLayout& layout, uint32_t cluster) {
  std::string bytes = read_file(image);
  size_t at = layout.fat_offset(0) + (layout.fat16 ? cluster * 2 : cluster + cluster / 2);
  // The casts to uint8_t keep a byte of 80h or more from being sign-extended into the upper bits
  // where char is signed.
  uint32_t pair = uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8;
  if (layout.fat16)
    return pair;
  // Undoes the packing of set_fat_entry(). With cluster 2 linked to 3 and cluster 3 to 4, the FAT
  // holds 03h 40h 00h from byte 3 on; cluster 3 reads 0040h at byte 4 and shifts it down to 4.
  return cluster & 1 ? pair >> 4 : pair & 0xFFF;
}

// Bytes put into an image file by hand, at offset.
void patch(const std::string& image, uint64_t offset, const std::string& bytes) {
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The tests patch an image while no FatImage has it open, so the next open reads the changed
  // bytes.
  ASSERT_EQ(syscall(SYS_pwrite64, fd, bytes.data(), bytes.size(), offset), long(bytes.size()));
  close(fd);
}

// A 16-bit value in the little-endian order of the disk: word(2) is 02h 00h. The braces list two
// characters, so a zero byte stays part of the string.
std::string word(uint32_t value) { return {char(value), char(value >> 8)}; }

// A copy of an image as fsck.fat -a mends it, which must then be clean.
std::string mended(const TempDir& dir, const std::string& image) {
  // The work is done on a copy, so the caller can still inspect the image as the engine left it.
  // The name is fixed: a second call replaces the result of the first.
  std::string copy = dir / "mended.img";
  write_file(copy, read_file(image));
  // The exit status is not looked at, because fsck.fat gives 1 when it has corrected something.
  // The second run, inside expect_clean(), decides whether the copy is whole now.
  run_tool("fsck.fat -a " + shell_quoted(copy));
  expect_clean(copy);
  return copy;
}

// Common ground of the tests. googletest builds a new object for each test, so each one has a
// directory of its own. Without the outside tools SetUp() skips the test and its body does not
// run.
class FatImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_fat_tools())
      GTEST_SKIP() << "needs dosfstools and mtools";
  }
  // An ASSERT that fails while a fault is armed leaves the test early, and the fault would
  // otherwise strike in a later one.
  void TearDown() override { fault = Fault::kNone; }

  // A failure is recorded here, but the pointer returned is then null. The image stays locked
  // until it is closed or the object goes, so tests end one object's scope before they open the
  // same file again.
  static std::unique_ptr<FatImage> open_image(const std::string& path) {
    const char* reason = "";
    std::unique_ptr<FatImage> image = FatImage::open(path, &reason);
    EXPECT_TRUE(image) << path << " " << reason;
    return image;
  }

  // Images of every floppy format and a FAT16 hard disk.
  std::vector<std::string> every_kind_of_image() {
    std::vector<std::string> images;
    for (long kib : kFormats)
      images.push_back(make_image(dir_, "f" + std::to_string(kib) + ".img", kib));
    images.push_back(make_image(dir_, "hd32m.img", 32768));
    return images;
  }

  TempDir dir_;
};

// Sizes around one cluster and a few clusters.
std::vector<size_t> sizes_for(uint32_t cluster_bytes) {
  // With clusters of 512 bytes these are 0, 1, 511, 512, 513, 1543 and 100000: no cluster at all,
  // one not quite full, one exactly full, one byte into the next, and chains of 4 and 196
  // clusters. Tests name files by their index in this list, so its order matters.
  return {0, 1, cluster_bytes - 1, cluster_bytes, cluster_bytes + 1, 3 * cluster_bytes + 7, 100000};
}

// The map of what was put on the image is the yardstick: each file the engine lists must be in it,
// with its bytes and time, and the count at the end shows that none was missed.
TEST_F(FatImageTest, ReadsWhatMcopyWrites) {
  const time_t kWhen = 1600000000;  // even seconds, as FAT keeps them
  for (const std::string& image : every_kind_of_image()) {
    SCOPED_TRACE(image);
    uint32_t cluster_bytes;
    {
      // Opened to learn the cluster size and closed at the end of the block, before mtools writes
      // to the file.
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
      // The times are two seconds apart, so an entry read with its neighbour's time is caught; a
      // step of one second would be lost in FAT's resolution.
      mtools_put(image, host_file(dir_, name, files[name], kWhen + 2 * long(i)), "::/" + name);
    }
    // The last name is UTF-8 and split into pieces because a hex escape takes in as many hex
    // digits as follow: \x9C with "be" right behind it would be read as one longer escape.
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
      std::string name = entry.long_name.empty() ? entry.name : utf8_from_utf16(entry.long_name);
      // A name that fits 8.3 but for its case needs no long-name entry: the bits 08h and 10h say
      // that the base and the extension are to be shown in lower case.
      if (name == "LOWER.TXT") {
        EXPECT_EQ(entry.case_bits, 0x18);  // mcopy keeps "lower.txt" in the case bits
        name = "lower.txt";
      }
      SCOPED_TRACE(name);
      // Stops before files[name] is used below, which would add an empty element for an unknown
      // name.
      ASSERT_TRUE(files.count(name));
      seen.insert(name);
      EXPECT_EQ(engine_read(fat.get(), entry), files[name]);
      uint16_t date, time;
      dos_words(stat_of(dir_ / name).st_mtime, &date, &time);
      EXPECT_EQ(entry.date, date);
      EXPECT_EQ(entry.time, time);
      EXPECT_EQ(entry.attributes, 0x20);
    }
    // Seven sizes and three long names make ten files.
    EXPECT_EQ(seen.size(), files.size());
    // Both names are looked up in lower case though they are stored in upper case: find() does not
    // tell the two apart.
    FatEntry inside = entry_of(fat.get(), directory_of(fat.get(), "sub"), "inside.txt");
    EXPECT_EQ(engine_read(fat.get(), inside), "in the subdirectory");
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(image));
  }
}

// The engine's object goes at the end of the inner block, so fsck.fat and mtools judge what has
// reached the file and nothing that is still held in memory.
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
        // The same names again under SUB, in chunks of 4096 bytes, so a mix-up between the two
        // directories would show.
        EXPECT_EQ(put(fat.get(), sub, name.c_str(), bytes, 4096), "");
        files["::/SUB/" + name] = bytes;
      }
      EXPECT_TRUE(fat->close());
    }
    expect_clean(image);
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(mtools_read(image, path), bytes);
    }
    // FILE6.BIN is the 100000-byte file, the last of the sizes.
    std::pair<uint16_t, uint16_t> words = time_via_mtools(dir_, image, "::/SUB/FILE6.BIN");
    EXPECT_EQ(words.first, kDate);
    EXPECT_EQ(words.second, kTime);
  }
}

// The same file goes onto two equal images, once by the engine and once by mcopy, and the raw
// bytes are compared rather than what a reader makes of them.
TEST_F(FatImageTest, WritesTheEntryMcopyWrites) {
  std::string ours = make_image(dir_, "ours.img", 1440);
  std::string theirs = make_image(dir_, "theirs.img", 1440);
  std::string bytes = pattern_bytes(1500);
  std::string host = host_file(dir_, "HELLO.TXT", bytes, 1614853230);  // kDate, kTime in UTC
  mtools_put(theirs, host, "::/HELLO.TXT");
  uint16_t date, time;
  // mcopy takes the time from this host file, so the engine is given the words computed from the
  // same one.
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
  // 64 bytes are two entries: the file's own and the free one after it, so a stray write behind
  // the entry shows up too.
  EXPECT_EQ(a.substr(layout.root_offset(), 64), b.substr(layout.root_offset(), 64));
  // The FATs lie one behind the other, so twice fat_bytes() from the start of the first covers
  // both.
  EXPECT_EQ(a.substr(layout.fat_offset(0), 2 * layout.fat_bytes()),
            b.substr(layout.fat_offset(0), 2 * layout.fat_bytes()));
  // The first file on an empty image starts at the first data cluster, and its 1500 bytes lie in
  // three clusters in a row.
  EXPECT_EQ(a.substr(layout.data_offset(), 1500), bytes);
}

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
        // Three bytes short of full clusters still takes that many: 3 * 512 - 3 = 1533 bytes need
        // 3. The files lie one behind another, so they start at clusters 2, 3, 5, 8, 12, 17, 23,
        // 30 and 38, a mix of even and odd.
        std::string bytes = pattern_bytes(clusters * layout.cluster_bytes - 3, clusters);
        ASSERT_EQ(put(fat.get(), kRootDirectory, name.c_str(), bytes), "");
        mtools_put(theirs, host_file(dir_, name, bytes, 1600000000), "::/" + name);
      }
    }
    std::string a = read_file(ours), b = read_file(theirs);
    EXPECT_EQ(a.substr(layout.fat_offset(0), 2 * layout.fat_bytes()),
              b.substr(layout.fat_offset(0), 2 * layout.fat_bytes()));
    // The next round makes its images under the same names.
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
    // Whole clusters mixed with pieces: 300 and 212 together make one cluster, so one write stops
    // in the middle of a cluster and the next goes on there, with a write of the other file in
    // between.
    const size_t kSteps[] = {512, 1024, 300, 212, 1536, 512};
    size_t at_one = 0, at_two = 0;
    // Runs until both files are through. The first five steps add up to 3584 bytes, where TWO
    // ends; ONE has 4708 and needs three more rounds, in which TWO writes zero bytes and must get
    // 0 back.
    for (size_t i = 0; at_one < one.size() || at_two < two.size(); ++i) {
      size_t step = kSteps[i % 6];
      size_t part = std::min(step, one.size() - at_one);
      ASSERT_EQ(first->write(one.data() + at_one, part), long(part));
      at_one += part;
      part = std::min(step, two.size() - at_two);
      ASSERT_EQ(second->write(two.data() + at_two, part), long(part));
      at_two += part;
    }
    // Committed in the opposite order of creation, so the entries are not written in the order in
    // which they were handed out.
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
      // 5000 bytes more than fit, so that the 3333-byte write that meets the end of the disk still
      // reads from inside the buffer.
      bytes = pattern_bytes(room + 5000);
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("ALL.BIN"), &status);
      ASSERT_TRUE(writer);
      // A write that meets the end of the disk falls short, to the byte.
      long taken = 0, got;
      // The short write ends the loop and is added after it. With 1457152 bytes free, 437 writes
      // of 3333 make 1456521 and the last one takes 631.
      while ((got = writer->write(bytes.data() + taken, 3333)) == 3333)
        taken += got;
      taken += got;
      EXPECT_EQ(uint64_t(taken), room);
      EXPECT_EQ(fat->free_clusters(), 0u);
      // A full disk answers with 0, a short write, and not with -1, an error.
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
    // mdir gives 1 for a name it cannot find: the writer given up inside put() left no entry
    // behind.
    EXPECT_EQ(run_tool("mdir -i " + shell_quoted(image) + " ::/NONE.BIN").status, 1);
  }
}

TEST_F(FatImageTest, RootDirectoryHoldsItsEntriesAndNoMore) {
  std::string image = make_image(dir_, "root.img", 1440);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    // The root of this floppy has 224 entries and cannot grow as a subdirectory can. These names
    // need one entry each, so they fill it exactly.
    for (int i = 0; i < 224; ++i)
      ASSERT_EQ(put(fat.get(), kRootDirectory, ("F" + std::to_string(i)).c_str(), "x"), "") << i;
    FatStatus status;
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("ONEMORE"), &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // A removed file's entry is free again, for one entry and no more.
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "F7")), FatStatus::kOk);
    uint8_t field[kShortNameBytes];
    short_name_field("LONGER", field);
    // 13 characters fill one long-name entry, so this file needs two entries in a row where one is
    // free. The refusal must leave that one alone, as ONEMORE takes it next.
    std::vector<Entry> long_ones = long_entries(u"a longer name", field);
    FatNewFile longer = new_file("LONGER");
    longer.long_entries = long_ones[0].data();
    longer.long_entry_count = 1;
    EXPECT_FALSE(fat->create(kRootDirectory, longer, &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    EXPECT_EQ(put(fat.get(), kRootDirectory, "ONEMORE", "y"), "");
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/ONEMORE"), "y");
  EXPECT_EQ(mtools_read(image, "::/F223"), "x");
}

TEST_F(FatImageTest, SubdirectoryGrowsByAZeroedCluster) {
  std::string image = make_image(dir_, "grow.img", 1440);
  mtools_mkdir(image, "::/SUB");
  // Leftovers in the cluster the directory will take must not show.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    // Removing a file frees its clusters in the FAT without clearing them, so J bytes are left
    // where SUB may grow. A directory ends at an entry whose first byte is zero; in a cluster that
    // was not cleared, the J bytes would be read as entries.
    ASSERT_EQ(put(fat.get(), kRootDirectory, "JUNK.BIN", std::string(8 * 512, 'J')), "");
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "JUNK.BIN")), FatStatus::kOk);
  }
  std::unique_ptr<FatImage> fat = open_image(image);
  uint32_t sub = directory_of(fat.get(), "SUB");
  // 16 entries in a 512-byte cluster, two of them "." and "..".
  for (int i = 0; i < 14; ++i)
    ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
  uint32_t free_before = fat->free_clusters();
  FatStatus status;
  // The 17th entry needs a second cluster, and create() takes it before any data is written.
  std::unique_ptr<FatWriter> writer = fat->create(sub, new_file("F14"), &status);
  ASSERT_TRUE(writer);
  EXPECT_EQ(fat->free_clusters(), free_before - 1) << "the new cluster counts at once";
  writer->abort();
  EXPECT_EQ(fat->free_clusters(), free_before) << "and is given back with the copy";
  ASSERT_EQ(put(fat.get(), sub, "F14", "fifteenth"), "");
  // One cluster for the directory and one for the nine bytes of the file.
  EXPECT_EQ(fat->free_clusters(), free_before - 2);
  // F0 to F14; the list leaves out "." and "..".
  EXPECT_EQ(names_in(fat.get(), sub).size(), 15u);
  fat->close();
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/SUB/F14"), "fifteenth");
  EXPECT_EQ(mtools_read(image, "::/SUB/F0"), "");
  ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::/SUB");
  // 15 files and "." and "..", nothing of what the new cluster held before.
  EXPECT_NE(listing.output.find("17 files"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("JJJ"), std::string::npos) << listing.output;
}

TEST_F(FatImageTest, SubdirectoryThatCannotGrowRefusesNewNames) {
  std::string image = make_image(dir_, "full.img", 1440);
  mtools_mkdir(image, "::/SUB");
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    for (int i = 0; i < 14; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
    std::string all(fat->free_bytes(), 'x');
    // SUB's 16 entries are used up, and with ALL.BIN on the disk there is no cluster left for it
    // to grow by.
    ASSERT_EQ(put(fat.get(), kRootDirectory, "ALL.BIN", all), "");
    FatStatus status;
    EXPECT_FALSE(fat->create(sub, new_file("F14"), &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // A long name that needs two more clusters gets them both or none.
    ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "ALL.BIN")), FatStatus::kOk);
    // Leaves exactly one cluster free where the long name needs two.
    ASSERT_EQ(put(fat.get(), kRootDirectory, "ALL.BIN", std::string(fat->free_bytes() - 512, 'x')),
              "");
    uint8_t field[kShortNameBytes];
    short_name_field("LONG", field);
    // 200 characters at 13 to an entry make 16 long-name entries, 17 with the short one, and a
    // cluster holds 16.
    std::vector<Entry> long_ones = long_entries(std::u16string(200, u'n'), field);
    std::vector<uint8_t> bytes;
    for (const Entry& entry : long_ones)
      bytes.insert(bytes.end(), entry.begin(), entry.end());
    FatNewFile longer = new_file("LONG");
    longer.long_entries = bytes.data();
    longer.long_entry_count = long_ones.size();
    EXPECT_FALSE(fat->create(sub, longer, &status));
    EXPECT_EQ(status, FatStatus::kNoEntry);
    // The refused create() has not kept the one cluster that was there.
    EXPECT_EQ(fat->free_clusters(), 1u);
  }
  expect_clean(image);
}

TEST_F(FatImageTest, LongNameEntriesGoRightBeforeTheShortOne) {
  std::string image = make_image(dir_, "long.img", 1440);
  mtools_mkdir(image, "::/SUB");
  const std::u16string kName = u"a name that is long enough for three entries.txt";
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    // The first cluster of SUB has 14 entries left: the name's 5 cross into a new one.
    for (int i = 0; i < 11; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
    for (uint32_t directory : {kRootDirectory, sub}) {
      std::vector<uint8_t> bytes;
      // 48 characters at 13 to an entry make the 4 long-name entries checked below, so the file
      // needs 5 entries in a row. In SUB 13 of 16 are taken: three go to the end of the first
      // cluster and two into the next.
      FatNewFile file = long_named_file("ANAMET~1.TXT", kName, &bytes);
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(directory, file, &status);
      ASSERT_TRUE(writer);
      ASSERT_EQ(writer->write("long", 4), 4);
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
      FatEntry entry = entry_of(fat.get(), directory, "ANAMET~1.TXT");
      EXPECT_EQ(entry.long_name, kName);
      EXPECT_EQ(entry.long_entries, 4u);
    }
  }
  expect_clean(image);
  // The listing shows that mdir ties the long entries to the short one, and the read shows that
  // the long name leads to the right chain.
  for (const char* path : {"::/", "::/SUB/"}) {
    ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " " + path);
    EXPECT_NE(listing.output.find("a name that is long enough for three entries.txt"),
              std::string::npos)
        << listing.output;
    EXPECT_EQ(
        mtools_read(image, std::string(path) + "a name that is long enough for three entries.txt"),
        "long");
  }
}

TEST_F(FatImageTest, OverwriteSwitchesAtCommit) {
  std::string image = make_image(dir_, "over.img", 1440);
  std::string old_bytes = pattern_bytes(3 * 512, 1);
  mtools_put(image, host_file(dir_, "my old file.txt", old_bytes, 1600000000),
             "::/my old file.txt");
  std::string new_bytes = pattern_bytes(5 * 512 + 1, 2);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t free_before = fat->free_clusters();
    FatEntry old_entry = entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT");
    FatStatus status;
    // Abandoned: the old file as it was.
    {
      // Goes out of scope without a commit(), which must have the same effect as abort().
      std::unique_ptr<FatWriter> writer =
          fat->create(kRootDirectory, new_file("MYOLDF~1.TXT"), &status);
      ASSERT_TRUE(writer);
      ASSERT_EQ(writer->write(new_bytes.data(), new_bytes.size()), long(new_bytes.size()));
      // The new bytes are already on the disk, in other clusters; the old entry still leads to the
      // old ones.
      EXPECT_EQ(engine_read(fat.get(), old_entry), old_bytes);
    }
    EXPECT_EQ(fat->free_clusters(), free_before);
    EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT")),
              old_bytes);
    // Committed: the new chain, and the old one given back.
    std::vector<uint8_t> long_bytes;
    std::unique_ptr<FatWriter> writer = fat->create(
        kRootDirectory, long_named_file("myoldf~1.txt", u"my old file.txt", &long_bytes), &status);
    ASSERT_TRUE(writer);
    FatStatus second;
    // An entry with an open writer is taken: neither a second writer nor a removal gets at it
    // before the commit.
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("MYOLDF~1.TXT"), &second));
    EXPECT_EQ(second, FatStatus::kDenied);
    EXPECT_EQ(fat->remove(old_entry), FatStatus::kDenied);
    ASSERT_EQ(writer->write(new_bytes.data(), new_bytes.size()), long(new_bytes.size()));
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    // Three clusters come back from the old file, and 5 * 512 + 1 bytes take six.
    EXPECT_EQ(fat->free_clusters(), free_before + 3 - 6);
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "MYOLDF~1.TXT");
    EXPECT_EQ(engine_read(fat.get(), entry), new_bytes);
    EXPECT_EQ(utf8_from_utf16(entry.long_name), "my old file.txt");
    // The same slot in the directory: the entry is replaced where it stands and no second one is
    // made.
    EXPECT_EQ(entry.index, old_entry.index);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/my old file.txt"), new_bytes);
}

// Which entry a copy goes into, as on a long-name file system: the one of
// its long name, whatever its short name; else a short name of its own.
TEST_F(FatImageTest, CreateTakesTheFileOfItsLongName) {
  struct Case {
    const char* what;
    const char* alias;  // the short name the copy comes with
    std::u16string long_name;
    uint8_t case_bits;  // 08h: the base in lower case
    const char* stored;  // the short name it is on the image under
    const char* kept_long_name;
    size_t files;  // in the root afterwards
  };
  // The two long names already stand under MYOLDF~1.TXT and OTHERL~1.TXT. A copy with a long name
  // goes by that name, so a clash of aliases alone makes it take the next number, ~2. A copy
  // without one goes by its short name, replaces the file behind it and drops a long name that is
  // a different one; "Readme.txt" differs from README.TXT in case alone and is kept.
  const Case kCases[] = {
      {"its long name under another alias", "MYOLDF~2.TXT", u"my old file.txt", 0,
       "MYOLDF~1.TXT", "my old file.txt", 3},
      {"its long name in another case", "MYOLDF~3.TXT", u"MY OLD File.TXT", 0, "MYOLDF~1.TXT",
       "my old file.txt", 3},
      {"its alias under another long name", "MYOLDF~1.TXT", u"my new file.txt", 0,
       "MYOLDF~2.TXT", "my new file.txt", 4},
      {"an alias that cuts the base", "OTHERL~1.TXT", u"other long name, again.txt", 0,
       "OTHERL~2.TXT", "other long name, again.txt", 4},
      {"a short name under another long name", "OTHERL~1.TXT", u"", 0x08,
       "OTHERL~1.TXT", "", 3},
      {"a short name under its own long name", "README.TXT", u"", 0, "README.TXT", "Readme.txt",
       3},
  };
  const std::map<std::string, std::string> kOnImage = {
      {"my old file.txt", "old file"},
      {"other long name.txt", "other"},
      {"Readme.txt", "read me"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Alias and description together give each case an image name of its own.
    std::string image = make_image(dir_, std::string(c.alias) + c.what + ".img", 1440);
    for (const auto& [name, bytes] : kOnImage)
      mtools_put(image, host_file(dir_, name, bytes, 1600000000), "::/" + name);
    std::string bytes = pattern_bytes(2000, 3);
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      std::vector<uint8_t> long_bytes;
      FatNewFile file = long_named_file(c.alias, c.long_name, &long_bytes);
      file.case_bits = c.case_bits;
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, file, &status);
      ASSERT_TRUE(writer);
      char shown[kShortNameText];
      // The writer knows the short name it settled on before the commit, and it may not be the one
      // it was asked for.
      short_name_text(writer->short_name(), shown);
      EXPECT_STREQ(shown, c.stored);
      ASSERT_EQ(writer->write(bytes.data(), bytes.size()), long(bytes.size()));
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
      std::vector<FatEntry> entries;
      ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
      EXPECT_EQ(entries.size(), c.files);
      std::set<std::string> long_names;
      for (const FatEntry& entry : entries) {
        std::string long_name = utf8_from_utf16(entry.long_name);
        if (!long_name.empty()) {
          // The second member is false if the name was there before, which would mean that a copy
          // was added beside the file it should have replaced.
          EXPECT_TRUE(long_names.insert(long_name).second) << long_name << " twice";
        }
        if (strcmp(entry.name, c.stored) == 0) {
          EXPECT_EQ(long_name, c.kept_long_name);
          // Without its long name it shows in the copy's case.
          if (!c.kept_long_name[0]) {
            EXPECT_EQ(entry.case_bits, c.case_bits);
          }
          EXPECT_EQ(engine_read(fat.get(), entry), bytes);
        } else {
          // Every other file keeps its name and its bytes.
          ASSERT_EQ(kOnImage.count(long_name), 1u) << entry.name;
          // The check above comes first because at() throws for a name the map does not hold.
          EXPECT_EQ(engine_read(fat.get(), entry), kOnImage.at(long_name));
        }
      }
    }
    expect_clean(image);
  }
}

TEST_F(FatImageTest, CreateRefusesWhatDosRefuses) {
  std::string image = make_image(dir_, "refuse.img", 1440, "-n LABEL");
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "RO.TXT", "read only", 1600000000), "::/RO.TXT");
  ASSERT_EQ(run_tool("mattrib -i " + shell_quoted(image) + " +r ::/RO.TXT").status, 0);
  std::unique_ptr<FatImage> fat = open_image(image);
  // A directory and a read-only file are refused both as the target of a copy and for removal.
  for (const char* name : {"SUB", "RO.TXT"}) {
    SCOPED_TRACE(name);
    FatStatus status;
    EXPECT_FALSE(fat->create(kRootDirectory, new_file(name), &status));
    EXPECT_EQ(status, FatStatus::kDenied);
    EXPECT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, name)), FatStatus::kDenied);
  }
  // The label is no file: a file may take its name.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory), (std::set<std::string>{"SUB", "RO.TXT"}));
  // The label is an entry of the root like the others, told apart by its attributes, so the same
  // name can stand there once as label and once as file.
  EXPECT_EQ(put(fat.get(), kRootDirectory, "LABEL", "not the label"), "");
  // A name being written is written once.
  FatStatus status;
  std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("TWICE"), &status);
  ASSERT_TRUE(writer);
  // In lower case, so the name of an open writer is compared without regard to case, like one on
  // the disk.
  EXPECT_FALSE(fat->create(kRootDirectory, new_file("twice"), &status));
  EXPECT_EQ(status, FatStatus::kDenied);
  // Let go without a commit, so TWICE is not on the image that fsck.fat checks.
  writer.reset();
  fat->close();
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/RO.TXT"), "read only");
}

// Where two images differ, by byte offset.
std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i])
      at.push_back(i);
  return at;
}

// Before a commit the data may already go into free clusters, but the FATs, the directories and
// the clusters in use must stay as they are. Comparing the whole image before and after catches a
// change wherever it lands.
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
    // SUB has cluster 2, and OLD.TXT with its 2000 bytes has clusters 3 to 6. Four clusters from
    // each start give 2 to 5 and 3 to 6, together just the five in use.
    for (const FatEntry& entry : entries)
      for (uint32_t c = entry.first_cluster; c < entry.first_cluster + 4; ++c)
        marked.insert(c);
  }
  std::string before = read_file(image);

  // Aborted, dropped, and never committed by a process that ended.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    // Round 0 aborts a new file in the root, round 1 drops one in SUB, and round 2 drops a copy
    // over OLD.TXT.
    for (int i = 0; i < 3; ++i) {
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(
          i == 1 ? sub : kRootDirectory, new_file(i == 2 ? "OLD.TXT" : "NEW.TXT"), &status);
      ASSERT_TRUE(writer);
      std::string bytes = pattern_bytes(20 * 512 + 3, unsigned(i));
      ASSERT_EQ(writer->write(bytes.data(), bytes.size()), long(bytes.size()));
      if (i == 0)
        writer->abort();
    }
  }
  // A child is needed because SIGKILL ends the whole process; the writer's destructor does not
  // run, so nothing tidies up after the write.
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
    raise(SIGKILL);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string after = read_file(image);
  std::vector<size_t> changed = differences(before, after);
  // Without any change the loop below would check nothing.
  EXPECT_FALSE(changed.empty()) << "the data went somewhere";
  for (size_t at : changed) {
    ASSERT_GE(at, layout.data_offset()) << "a change outside the data area at " << at;
    // The data area begins with cluster 2. With 512-byte clusters, a change 2560 bytes into it
    // lies in cluster 5 + 2 = 7, the first one that is not marked.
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
  // Measured with both files in place, so the later difference is the removed chain alone: 5000
  // bytes in 10 clusters.
  long free_before = mdir_free_bytes(image);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "ALONGN~1.TXT");
    EXPECT_EQ(entry.long_entries, 2u);
    ASSERT_EQ(fat->remove(entry), FatStatus::kOk);
    // The same entry once more, now stale: remove() reports that the file is gone instead of
    // freeing its chain a second time.
    EXPECT_EQ(fat->remove(entry), FatStatus::kNotFound);
    EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"KEEP.TXT"});
  }
  expect_clean(image);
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
    // The file is empty, so no cluster is lost when its short entry is struck out by hand.
    mtools_put(image, host_file(dir_, "an old long name.txt", "", 1600000000),
               "::/an old long name.txt");
    FatLayout layout = open_image(image)->layout();
    // E5h as the first byte of the name marks an entry as deleted.
    patch(image, layout.root_offset() + 2 * 32, "\xE5");  // after its two long entries
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      std::vector<uint8_t> longs;
      FatNewFile file =
          long_named_file("NEW.TXT", with_long_name ? u"a new long name.txt" : u"", &longs);
      FatStatus status;
      std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, file, &status);
      ASSERT_TRUE(writer);
      ASSERT_EQ(writer->write("new", 3), 3);
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
      FatEntry entry = entry_of(fat.get(), kRootDirectory, "NEW.TXT");
      // The old name used entries 0 to 2, and of these entry 2 is free. A lone short entry fits
      // there. The new long name has 19 characters and needs two entries before the short one, so
      // the three take 2, 3 and 4.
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
    // Looked up again to see that the engine itself now gives the new words; mtools shows
    // afterwards that they reached the file.
    FatEntry entry = entry_of(fat.get(), kRootDirectory, "WHEN.TXT");
    EXPECT_EQ(entry.date, kDate);
    EXPECT_EQ(entry.time, kTime);
  }
  expect_clean(image);
  EXPECT_EQ(time_via_mtools(dir_, image, "::/WHEN.TXT"), std::make_pair(kDate, kTime));
}

TEST_F(FatImageTest, ListsAsDosYieldsNames) {
  std::string image = make_image(dir_, "list.img", 1440, "-n MYLABEL");
  mtools_mkdir(image, "::/SUB");
  mtools_put(image, host_file(dir_, "GONE.TXT", "", 1600000000), "::/GONE.TXT");
  ASSERT_EQ(run_tool("mdel -i " + shell_quoted(image) + " ::/GONE.TXT").status, 0);
  // The root now holds the label in entry 0, SUB in 1 and a deleted entry in 2, so the entries
  // made by hand start at 3.
  FatLayout layout = open_image(image)->layout();
  // Entries by hand after those: 05h for E5h, blanks inside, hidden and
  // system bits, then the end, then one that the end hides.
  std::string root = read_file(image).substr(layout.root_offset(), 7 * 32);
  // Builds one raw entry: the name in bytes 0 to 10, the attributes in byte 11 and the low byte of
  // the size in byte 28. The rest is zero, so the entry has no cluster.
  auto entry = [](const char* field, uint8_t attributes, uint32_t size) {
    std::string bytes(32, '\0');
    bytes.replace(0, 11, field);
    bytes[11] = char(attributes);
    bytes[28] = char(size);
    return bytes;
  };
  // These are entries 3 to 7. On disk 05h stands for a first letter E5h, as E5h itself marks a
  // deleted entry. The 32 zero bytes are entry 6 and end the directory, which puts HIDDEN in entry
  // 7 beyond it. The first literal is split so that \x05 does not take in B and C as hex digits.
  std::string added = entry(
                          "\x05"
                          "BC     TXT",
                          0x20, 0) +
                      entry("A B     C  ", 0x26, 0) + entry("MAKEFILE   ", 0x01, 0) +
                      std::string(32, '\0') + entry("HIDDEN  TXT", 0x20, 0);
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(syscall(SYS_pwrite64, fd, added.data(), added.size(), layout.root_offset() + 3 * 32),
            long(added.size()));
  close(fd);

  std::unique_ptr<FatImage> fat = open_image(image);
  std::vector<FatEntry> entries;
  ASSERT_EQ(fat->list(kRootDirectory, &entries), FatStatus::kOk);
  std::vector<std::pair<std::string, int>> listed;
  for (const FatEntry& file : entries)
    listed.emplace_back(file.name, file.attributes);
  // 26h is archive with hidden and system, and 01h is read-only: none of these bits keeps a file
  // off the list.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"SUB", 0x10},
                                                              {"\xE5"
                                                               "BC.TXT",
                                                               0x20},
                                                              {"A B.C", 0x26},
                                                              {"MAKEFILE", 0x01}}));
  FatEntry found;
  EXPECT_EQ(fat->find(kRootDirectory,
                      "\xE5"
                      "bc.txt",
                      &found),
            FatStatus::kOk);
  EXPECT_EQ(fat->find(kRootDirectory, "makefile", &found), FatStatus::kOk);
  EXPECT_EQ(fat->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
  EXPECT_EQ(fat->find(kRootDirectory, "GONE.TXT", &found), FatStatus::kNotFound);
  EXPECT_EQ(fat->find(kRootDirectory, "MYLABEL", &found), FatStatus::kNotFound);
  // This cannot be a short name, and the answer is the same as for a missing file.
  EXPECT_EQ(fat->find(kRootDirectory, "TOO LONG NAME", &found), FatStatus::kNotFound);
  EXPECT_EQ(names_in(fat.get(), directory_of(fat.get(), "SUB")), std::set<std::string>{});
  // A new file goes into the first free entry, the deleted one, and the
  // one the end hid stays hidden.
  ASSERT_EQ(put(fat.get(), kRootDirectory, "NEW.TXT", "new"), "");
  ASSERT_EQ(put(fat.get(), kRootDirectory, "NEWER.TXT", "newer"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "NEW.TXT").index, 2u);
  // NEWER.TXT takes entry 6, where the end mark stood. The end then has to move on to entry 7, or
  // the old HIDDEN entry there would come into view.
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "NEWER.TXT").index, 6u);
  EXPECT_EQ(fat->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
  // A file made under a raw name field, which may begin with E5h or 05h.
  auto make_under = [&](const char* field) {
    FatNewFile file;
    memcpy(file.short_name, field, kShortNameBytes);
    FatStatus status;
    std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, file, &status);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
  };
  // A name with E5h first is made anew in its place, given either way.
  for (const char* field : {"\xE5"
                            "BC     TXT",
                            "\x05"
                            "bc     txt"}) {
    // Both forms must reach the file in entry 3, and the lower-case letters of the second make no
    // difference.
    make_under(field);
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory,
                       "\xE5"
                       "BC.TXT")
                  .index,
              3u);
  }
  // SUB, NEW.TXT, the name with E5h, A B.C, MAKEFILE and NEWER.TXT.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory).size(), 6u);
  // One that this run makes is found by its name too, and made anew in
  // its place.
  uint32_t made_at = 0;
  for (const char* field : {"\xE5"
                            "NEW    TXT",
                            "\x05"
                            "new    txt"}) {
    make_under(field);
    uint32_t index = entry_of(fat.get(), kRootDirectory,
                              "\xE5"
                              "NEW.TXT")
                         .index;
    // 0 can serve as "not yet set" because entry 0 holds the label, so no file has that index.
    if (made_at == 0)
      made_at = index;
    EXPECT_EQ(index, made_at);
  }
  EXPECT_EQ(names_in(fat.get(), kRootDirectory).size(), 7u);
  fat->close();
  EXPECT_EQ(mtools_read(image, "::/NEWER.TXT"), "newer");
  ToolRun listing = run_tool("mdir -i " + shell_quoted(image) + " ::");
  EXPECT_EQ(listing.output.find("HIDDEN"), std::string::npos) << listing.output;
  // Opened anew, so the end mark is read from the disk and not from what the first object
  // remembers.
  EXPECT_EQ(open_image(image)->find(kRootDirectory, "HIDDEN.TXT", &found), FatStatus::kNotFound);
}

TEST_F(FatImageTest, FilesCommittedOutOfTurnAreAllSeen) {
  std::string image = make_image(dir_, "turns.img", 1440);
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatStatus status;
    std::unique_ptr<FatWriter> first = fat->create(kRootDirectory, new_file("FIRST"), &status);
    // A create refused takes nothing from the writers before it.
    EXPECT_FALSE(fat->create(kRootDirectory, new_file("first"), &status));
    std::unique_ptr<FatWriter> second = fat->create(kRootDirectory, new_file("SECOND"), &status);
    std::unique_ptr<FatWriter> third = fat->create(kRootDirectory, new_file("THIRD"), &status);
    ASSERT_TRUE(first && second && third);
    // THIRD is committed while the two entries before it are still unwritten. A zero first byte in
    // either of them would end the directory there and hide THIRD, so something else has to stand
    // in them.
    ASSERT_EQ(third->write("3", 1), 1);
    ASSERT_EQ(third->commit(kDate, kTime), FatStatus::kOk);
    ASSERT_EQ(first->commit(kDate, kTime), FatStatus::kOk);
    ASSERT_EQ(second->commit(kDate, kTime), FatStatus::kOk);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/THIRD"), "3");
  EXPECT_EQ(names_in(open_image(image).get(), kRootDirectory),
            (std::set<std::string>{"FIRST", "SECOND", "THIRD"}));
  // An abandoned writer's entry stays free between committed ones.
  {
    std::unique_ptr<FatImage> fat = open_image(image);
    FatStatus status;
    // Still open while FOURTH takes an entry after it. It is let go at the end of the block,
    // before fat, since it is declared later.
    std::unique_ptr<FatWriter> dropped = fat->create(kRootDirectory, new_file("DROPPED"), &status);
    ASSERT_EQ(put(fat.get(), kRootDirectory, "FOURTH", "4"), "");
  }
  expect_clean(image);
  EXPECT_EQ(names_in(open_image(image).get(), kRootDirectory),
            (std::set<std::string>{"FIRST", "SECOND", "THIRD", "FOURTH"}));
}

// Entries that the run frees (a removal, a writer let go) take the next
// new name, in the run that freed them.
TEST_F(FatImageTest, EntriesFreedInTheRunTakeTheNextNames) {
  std::string image = make_image(dir_, "reuse.img", 1440);
  std::unique_ptr<FatImage> fat = open_image(image);
  for (const char* name : {"A", "B", "C", "D"})
    ASSERT_EQ(put(fat.get(), kRootDirectory, name, name), "");
  ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "B")), FatStatus::kOk);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "E", "e"), "");
  // A to D are in entries 0 to 3, so the place B left is 1.
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "E").index, 1u);
  FatStatus status;
  std::unique_ptr<FatWriter> dropped = fat->create(kRootDirectory, new_file("DROPPED"), &status);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "F", "f"), "");
  dropped.reset();
  // DROPPED held entry 4 while F was made, so F went to 5; the reset has freed 4 for G.
  ASSERT_EQ(put(fat.get(), kRootDirectory, "G", "g"), "");
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F").index, 5u);
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "G").index, 4u);
  ASSERT_EQ(fat->remove(entry_of(fat.get(), kRootDirectory, "A")), FatStatus::kOk);
  ASSERT_EQ(put(fat.get(), kRootDirectory, "H", "h"), "");
  // The lowest free entry is taken, so H goes to 0 and not to 6 behind the last file.
  EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "H").index, 0u);
  EXPECT_TRUE(fat->close());
  expect_clean(image);
  const std::map<std::string, std::string> kept = {{"C", "C"}, {"D", "D"}, {"E", "e"},
                                                    {"F", "f"}, {"G", "g"}, {"H", "h"}};
  for (const auto& [name, bytes] : kept)
    EXPECT_EQ(mtools_read(image, "::/" + name), bytes) << name;
}

// A broken image may list one name twice: a lookup gives the first, and
// once that is gone, the next.
TEST_F(FatImageTest, ANameListedTwiceIsFoundInTurn) {
  std::string image = make_image(dir_, "twice.img", 1440);
  mtools_put(image, host_file(dir_, "TWIN.TXT", "first", 1600000000), "::/TWIN.TXT");
  mtools_put(image, host_file(dir_, "OTHER.TXT", "second", 1600000000), "::/OTHER.TXT");
  FatLayout layout = open_image(image)->layout();
  // Entry 1 starts 32 bytes into the root. Its eleven name bytes are replaced while its cluster
  // and size stay, so the twins can be told apart by what they contain.
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The second entry takes the first one's name, in lower case.
  ASSERT_EQ(syscall(SYS_pwrite64, fd, "twin    txt", 11, static_cast<off_t>(layout.root_offset() + 32)),
            11);
  close(fd);
  std::unique_ptr<FatImage> fat = open_image(image);
  FatEntry first = entry_of(fat.get(), kRootDirectory, "TWIN.TXT");
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(engine_read(fat.get(), first), "first");
  // Removing the first must not take the name out of the lookup while the second still has it.
  ASSERT_EQ(fat->remove(first), FatStatus::kOk);
  FatEntry second = entry_of(fat.get(), kRootDirectory, "twin.txt");
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(engine_read(fat.get(), second), "second");
  // A copy under that name replaces the one that is left.
  ASSERT_EQ(put(fat.get(), kRootDirectory, "TWIN.TXT", "third"), "");
  EXPECT_EQ(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "TWIN.TXT")), "third");
  // The replaced entry keeps the name bytes it had on disk, so the file is still listed in lower
  // case.
  EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"twin.txt"});
}

// For each kind of damage the chain 3, 4, 5 or the file's size is changed in a new copy of the
// image. A read must then give the right bytes or fail as a whole, and not pass off part of the
// file or a cluster read twice as its content.
TEST_F(FatImageTest, ChainsThatLieCannotBeRead) {
  std::string pristine = make_image(dir_, "chains.img", 1440);
  mtools_mkdir(pristine, "::/SUB");  // cluster 2
  // FILE.BIN in clusters 3, 4, 5.
  mtools_put(pristine, host_file(dir_, "FILE.BIN", pattern_bytes(3 * 512), 1600000000),
             "::/FILE.BIN");
  FatLayout layout = open_image(pristine)->layout();
  std::string bytes = read_file(pristine);
  const uint32_t kFirst = 3;
  // Clusters 2 to 2848 exist on this disk, and B21h is 2849, the first past them. The loop back to
  // 3 comes with a size of four clusters, so a reader that missed it would deliver 3, 4, 5 and 3
  // again. A chain longer than the size does no harm: the read ends with the size.
  const struct {
    const char* lie;
    std::vector<std::pair<uint32_t, uint32_t>> fat;  // cluster, value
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
    write_file(image, bytes);
    for (const auto& [cluster, value] : lie.fat)
      set_fat_entry(image, layout, cluster, value);
    std::string expected = pattern_bytes(3 * 512);
    // The size is four little-endian bytes at offset 28 of the entry, and FILE.BIN is entry 1,
    // behind SUB. A size of 3 * 512 + 1 = 1537 is written as 01h 06h 00h 00h.
    if (lie.size >= 0) {
      std::string size(4, '\0');
      for (int i = 0; i < 4; ++i)
        size[i] = char(lie.size >> (8 * i));
      int fd = open(image.c_str(), O_RDWR);
      ASSERT_EQ(syscall(SYS_pwrite64, fd, size.data(), 4, layout.root_offset() + 32 + 28), 4);
      close(fd);
      expected.resize(std::min<size_t>(lie.size, expected.size()));
    }
    std::unique_ptr<FatImage> fat = open_image(image);
    FatEntry file = entry_of(fat.get(), kRootDirectory, "FILE.BIN");
    ASSERT_EQ(file.first_cluster, kFirst);
    // One byte at a time, in pieces that straddle clusters, and in one go: the verdict must not
    // depend on how far a single read reaches.
    for (size_t chunk : {size_t(1), size_t(500), size_t(65536)})
      EXPECT_EQ(engine_read(fat.get(), file, chunk), lie.readable ? expected : "(unreadable)");
  }
}

TEST_F(FatImageTest, OverwriteOfAChainThatLiesKeepsTheCopy) {
  std::string image = make_image(dir_, "runs-on.img", 1440);
  // OLD.BIN in clusters 2, 3, 4; then 3 marked free, so its chain runs
  // into a cluster that the new copy takes.
  mtools_put(image, host_file(dir_, "OLD.BIN", pattern_bytes(3 * 512), 1600000000), "::/OLD.BIN");
  // Cluster 2 still links to 3 although 3 now looks free. If the copy took 3, giving back the old
  // chain after the commit would free a cluster of the new file.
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
    // In the second case SUB and LOOP take clusters 2 and 3, so OLD.BIN starts at 4 there and at 2
    // otherwise. Its second cluster is the one marked free.
    uint32_t first = c.in_subdirectory ? 4 : 2;
    uint32_t free_cluster = first + 1;
    set_fat_entry(image, layout, free_cluster, 0);
    // Bytes 26 and 27 of an entry hold its first cluster. With 2 in them LOOP leads back to SUB,
    // and a walk through the directories that did not notice would not come to an end.
    if (c.in_subdirectory)  // LOOP is SUB again
      patch(image, layout.cluster_offset(2) + 2 * 32 + 26, word(2));
    // mdir goes by the FAT and so counts the reached cluster as free.
    long fat_free = mdir_free_bytes(image) / 512;
    std::string bytes = pattern_bytes(6 * 512 + 100, 3);
    {
      std::unique_ptr<FatImage> fat = open_image(image);
      // One less than mdir: the cluster that OLD.BIN's chain runs into is held back.
      EXPECT_EQ(long(fat->free_clusters()), fat_free - 1);
      ASSERT_EQ(put(fat.get(), kRootDirectory, "NEW.BIN", bytes), "");
      // 6 * 512 + 100 bytes take 7 clusters.
      EXPECT_EQ(long(fat->free_clusters()), fat_free - 1 - 7);
    }
    // The engine goes around this cluster and leaves its FAT entry as it found it.
    EXPECT_EQ(fat_entry(image, layout, free_cluster), 0u);
    // Whatever fsck.fat does to OLD.BIN because of the broken link, the copy must come through the
    // repair whole.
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
    // Clusters 6 and 7 hold the first 1024 bytes of B; 4 and 5 hold the second half of A, which
    // B's chain now reads.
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
      // The copy over A.BIN is 512 bytes long and takes one cluster again.
      EXPECT_EQ(fat->free_clusters(), free_before + 2 - (overwrite ? 1 : 0));
      EXPECT_TRUE(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "B.BIN")) == b);
      // What the other chain holds is not handed out either.
      ASSERT_EQ(put(fat.get(), kRootDirectory, "FILL.BIN",
                    pattern_bytes(size_t{fat->free_clusters()} * 512, 4)),
                "");
      EXPECT_TRUE(engine_read(fat.get(), entry_of(fat.get(), kRootDirectory, "B.BIN")) == b);
    }
    EXPECT_TRUE(mtools_read(image, "::/B.BIN") == b);
    // Since the chain was turned, nothing leads to clusters 8 and 9 although they are marked. The
    // image becomes clean once fsck.fat has dealt with them, and B must survive that.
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
    // Three links that lead nowhere: below the first cluster, a value that is neither a cluster
    // nor an end mark, and one past the last cluster, 2849 on the 1440 KiB floppy.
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
            // From cluster 2 up to the broken link are at - 1 clusters: one if the link is in 2,
            // two if it is in 3. The overwrite takes one for its three bytes.
            EXPECT_EQ(fat->free_clusters(), free_before + (at - 1) - (overwrite ? 1 : 0));
          }
          // Zero after an overwrite too: the new copy went elsewhere, since the old chain is given
          // back after the new one is in place.
          for (uint32_t cluster = 2; cluster <= at; ++cluster)
            EXPECT_EQ(fat_entry(image, layout, cluster), 0u) << cluster;
          // No valid link leads to cluster 3 any more, so it keeps its link to 4 and is not
          // guessed to be part of the file.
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

// SUB fits into its one cluster, yet a wrong value in that cluster's FAT entry is enough to refuse
// the listing, and create() as well, since it would add to a directory whose extent is not known.
TEST_F(FatImageTest, DirectoriesThatLieCannotBeListed) {
  std::string pristine = make_image(dir_, "dirs.img", 1440);
  mtools_mkdir(pristine, "::/SUB");  // cluster 2
  FatLayout layout = open_image(pristine)->layout();
  // F00h is 3840, beyond the last cluster 2848, and FF7h is the FAT12 mark for a bad cluster.
  const struct {
    const char* lie;
    uint32_t value;
  } kCases[] = {{"a loop", 2}, {"a free cluster", 0}, {"past the disk", 0xF00}, {"bad", 0xFF7}};
  for (const auto& lie : kCases) {
    SCOPED_TRACE(lie.lie);
    std::string image = dir_ / "lie.img";
    write_file(image, read_file(pristine));
    set_fat_entry(image, layout, 2, lie.value);
    std::unique_ptr<FatImage> fat = open_image(image);
    uint32_t sub = directory_of(fat.get(), "SUB");
    std::vector<FatEntry> entries;
    EXPECT_EQ(fat->list(sub, &entries), FatStatus::kBroken);
    FatStatus status;
    EXPECT_FALSE(fat->create(sub, new_file("NEW.TXT"), &status));
    EXPECT_EQ(status, FatStatus::kBroken);
  }
  std::unique_ptr<FatImage> fat = open_image(pristine);
  std::vector<FatEntry> entries;
  EXPECT_EQ(fat->list(5000, &entries), FatStatus::kBroken);  // no such cluster
}

TEST_F(FatImageTest, OneOpenerAtATime) {
  std::string image = make_image(dir_, "lock.img", 1440);
  std::string before = read_file(image);
  std::unique_ptr<FatImage> first = open_image(image);
  const char* reason = nullptr;
  // Tried from the same process, where plain fcntl() record locks would not turn away a second
  // holder.
  EXPECT_FALSE(FatImage::open(image, &reason));
  EXPECT_STREQ(reason, "is in use by another program");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit() ends the child at once, so neither the rest of the test nor the destructor of its copy
  // of first runs there.
  if (child == 0)
    _exit(FatImage::open(image, &reason) ? 1 : 0);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened it";
  EXPECT_EQ(read_file(image), before);
  ASSERT_TRUE(first->close());
  // The object first still exists here; its close() alone has given the lock back.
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
  // A closed image answers -1 and not 0, which a caller would take for the end of the file.
  EXPECT_EQ(reader->read(&byte, 1), -1);
  EXPECT_EQ(writer->write("b", 1), -1);
  EXPECT_EQ(writer->commit(kDate, kTime), FatStatus::kIoError);
  fat.reset();  // the reader and writer outlive it
  // These destructors run when the FatImage object is gone, so they must not reach into it.
  writer.reset();
  reader.reset();
  expect_clean(image);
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
    // A fresh image for each round, as an earlier one may have ended with the copy committed.
    write_file(image, pristine);
    std::unique_ptr<FatImage> fat = open_image(image);
    std::string bytes = pattern_bytes(3000, 7);
    FatStatus status;
    std::unique_ptr<FatWriter> writer = fat->create(kRootDirectory, new_file("OLD.TXT"), &status);
    ASSERT_TRUE(writer);
    writes_seen = 0;
    // Armed after create(), so the count begins with the writes of write() and commit().
    fault = Fault::kFail;
    writes_before_fault = failing;
    long taken = writer->write(bytes.data(), bytes.size());
    // A short or failed write() skips the commit, and the writer is then dropped as an abandoned
    // copy.
    FatStatus committed =
        taken == long(bytes.size()) ? writer->commit(kDate, kTime) : FatStatus::kIoError;
    // A negative counter means that the fault struck: with failing at 0 the first write sees 0 and
    // leaves -1. If it is still 0 or more, the copy made no write with that number. This has to be
    // read before the fault is disarmed.
    bool failed = fault == Fault::kFail && writes_before_fault < 0;
    // Disarmed before the writer and the image go, so that a write made on their way out reaches
    // the file.
    fault = Fault::kNone;
    writer.reset();
    fat.reset();
    expect_clean(image);
    // The first round in which nothing failed ends the loop: each write of the copy has had its
    // turn, and failing is now their number.
    if (!failed) {
      EXPECT_EQ(committed, FatStatus::kOk);
      EXPECT_GE(failing, 3) << "fewer writes than a copy needs";
      break;
    }
    std::string content = mtools_read(image, "::/OLD.TXT");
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
    // The list names what is allowed, so a message that is not on it, such as one about files
    // sharing clusters, fails the test. The exit status would not do, as fsck.fat gives 1 for lost
    // clusters too.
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
  // With the second FAT in this place, fsck.fat judges what that copy says, which matters when a
  // kill has left the two different.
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
    // With "." and ".." that makes 15 of 16 entries. The long name of the job has 27 characters
    // and needs three entries and the short one, so SUB has to grow.
    for (int i = 0; i < 13; ++i)
      ASSERT_EQ(put(fat.get(), sub, ("F" + std::to_string(i)).c_str(), ""), "");
  }
  std::string pristine = read_file(image);
  // One of each: a new file, a file made anew, a removal, a directory that
  // grows under a long name, a date set.
  const std::u16string kLong = u"grown under a long name.txt";
  // Runs in the child. The || chain takes the steps in order and stops at the first that fails,
  // with status 2; status 0 means that all went through. _exit() skips the destructors, so no
  // close at the end adds anything to the file.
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
    _exit(0);
  };
  // The fault is armed after fork(), on the child's copy of the globals, so the parent's own
  // writes are not touched. Counting starts before the image is opened, which covers any write
  // made by the open.
  auto run_job = [&](Fault kind, long writes, size_t tear = 0) {
    pid_t child = fork();
    if (child == 0) {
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
  // Finds the number by trying: as long as a write with the number total exists, the child dies by
  // the signal. The first normal exit means that the job takes exactly total writes.
  for (;; ++total) {
    write_file(image, pristine);
    int status = run_job(Fault::kKill, total);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
  }
  // A very small count would mean that the engine's writes do not come through the replaced calls,
  // and the loops below would test next to nothing.
  ASSERT_GT(total, 8);
  auto expect_whole_or_gone = [&]() {
    // Both FATs have to hold up, each read in the place of the first.
    expect_at_worst_lost_clusters(image);
    expect_at_worst_lost_clusters(with_second_fat(image, layout, dir_));
    // Every file whole, old or new, or not there.
    std::string content = mtools_read(image, "::/NEW.TXT");
    // mtools_read() gives a text that begins like this if mtype fails, which is a valid outcome
    // for the files that the job makes or removes.
    EXPECT_TRUE(content == kNew || content.rfind("(mtype failed", 0) == 0) << content.size();
    content = mtools_read(image, "::/OLD.TXT");
    // OLD.TXT exists before the job and after it, so it has to be there at any point, with either
    // content.
    EXPECT_TRUE(content == kOld || content == kOver) << content.size();
    content = mtools_read(image, "::/a long gone name.txt");
    EXPECT_TRUE(content == kGone || content.rfind("(mtype failed", 0) == 0) << content.size();
    content = mtools_read(image, "::/SUB/grown under a long name.txt");
    EXPECT_TRUE(content == kNew || content.rfind("(mtype failed", 0) == 0) << content.size();
  };
  // Up to and including total: in the last round no write is hit, and the finished job must pass
  // the same checks.
  for (long kill = 0; kill <= total; ++kill) {
    SCOPED_TRACE("killed before write " + std::to_string(kill) + " of " + std::to_string(total));
    write_file(image, pristine);
    run_job(Fault::kKill, kill);
    expect_whole_or_gone();
  }
  // A write of the FATs and the entries after them, torn at each sector.
  for (long kill = 0; kill < total; ++kill) {
    // Ends when the child exits with kNotTorn. That takes a write with this number, so kill stays
    // below total: past the last write the job would end with 0 and this loop would not stop. A
    // pwrite() of 512 bytes or less is through at the first try.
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

TEST_F(FatImageTest, ReadsAndWritesThePartitionBehindAnMbr) {
  std::string image = dir_ / "mbr.img";
  write_file(image, "");
  // 40 MiB in all: 1 MiB for the MBR and the gap, then a volume of 39936 KiB that starts at sector
  // 2048.
  ASSERT_EQ(truncate(image.c_str(), 40 << 20), 0);
  ASSERT_EQ(run_tool("mkfs.fat --offset 2048 " + shell_quoted(image) + " 39936").status, 0);
  std::string mbr(512, '\0');
  // The first of the four 16-byte partition entries starts at 446. Its byte 4 is the type, here
  // FAT16, and the first sector and the sector count follow at bytes 8 and 12.
  mbr[446 + 4] = 0x06;
  // 40 MiB are 40 * 2048 = 81920 sectors. Without the first 2048 there are 79872, which is the
  // 39936 KiB given to mkfs.fat.
  const uint32_t start = 2048, count = (40u << 11) - 2048;
  // Both numbers are little-endian: 2048 is written as 00h 08h 00h 00h.
  for (int i = 0; i < 4; ++i) {
    mbr[446 + 8 + i] = char(start >> (8 * i));
    mbr[446 + 12 + i] = char(count >> (8 * i));
  }
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  // Text where an unpartitioned volume has the start of its boot sector, and something to find
  // again in the comparison at the end.
  mbr.replace(0, 14, "boot code here");
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_EQ(syscall(SYS_pwrite64, fd, mbr.data(), 512, 0), 512);
  close(fd);
  // mtools takes @@1M as an offset into the file: 1 MiB, the 2048 sectors of 512 bytes from above.
  std::string volume = image + "@@1M";
  mtools_put(volume, host_file(dir_, "THEIRS.BIN", pattern_bytes(50000, 5), 1600000000),
             "::/THEIRS.BIN");
  // Taken after mtools has finished, so a later difference in the first MiB would be the engine's
  // doing.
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
  // Cut out at 1 MiB, the volume is a file that begins with its own boot sector, as fsck.fat
  // expects it.
  write_file(alone, bytes.substr(1 << 20));
  expect_clean(alone);
}

// A fresh floppy's first copy straight from a host descriptor: the bytes
// the kernel moves, whether it saw the end, and the file as it ends up,
// with zeros after it in its last cluster.
TEST_F(FatImageTest, CopiesFromADescriptorOntoAFreshFloppy) {
  struct Case {
    const char* name;
    size_t bytes;     // in the host file
    uint32_t opened;  // its size as the caller saw it at open
    uint32_t moved;
    bool at_end;
  };
  // One byte more than the size seen at open shows whether the file ends there. 1000 bytes leave
  // room for it in their two clusters: 1000 bytes moved means the end, 1001 means the file grew.
  // 1024 bytes leave no room, so the end stays unknown and the loop below has to find it. With 500
  // bytes where 1000 were expected, the end was reached too.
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
    // read() goes on where the descriptor stands, so write_from() has to leave it right after the
    // bytes it moved. For "grew" that is after 1001 bytes, with 499 to come.
    while (!at_end && (got = read(fd, rest, sizeof rest)) > 0)
      ASSERT_EQ(writer->write(rest, size_t(got)), long(got));
    close(fd);
    ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    // Rounded up: 1000 bytes take 2 clusters and 3000 take 6. "shrank" ends with 1 although 1000
    // bytes were announced, so a cluster that is not needed must be free again.
    uint64_t clusters = (bytes.size() + 511) / 512;
    EXPECT_EQ(fat->free_bytes(), free_before - clusters * 512);
    FatLayout layout = fat->layout();
    ASSERT_TRUE(fat->close());
    expect_clean(image);
    EXPECT_EQ(mtools_read(image, "::/COPY.BIN"), bytes);
    std::string disk = read_file(image);
    // From the end of the file to the end of its last cluster: 24 bytes for 1000, none for 1024.
    std::string slack = disk.substr(layout.cluster_offset(kFirstCluster) + bytes.size(),
                                    clusters * 512 - bytes.size());
    EXPECT_EQ(slack, std::string(slack.size(), '\0'));
  }
}

// Where the clusters may hold old bytes, or the kernel will not move the
// source, nothing is taken: the buffer's writes do it all.
TEST_F(FatImageTest, LeavesTheCopyToTheBufferWhereTheKernelCannot) {
  std::string source = host_file(dir_, "SRC.BIN", pattern_bytes(3000, 6), 1600000000);
  int pipe_ends[2];
  // The write end stays open and nothing is written to it, so a read from the pipe would wait
  // without end. write_from() has to turn the pipe down without such a read.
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
    // A refusal costs nothing: no cluster stays taken.
    EXPECT_EQ(c.image->free_bytes(), free_before);
    // The same writer can still be used, and the file then holds just these five bytes.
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
      close(fd);
      ASSERT_EQ(writer->write(kBytes[i].data(), kBytes[i].size()), long(kBytes[i].size()));
      ASSERT_EQ(writer->commit(kDate, kTime), FatStatus::kOk);
    }
    // 3000 bytes take six clusters, 2 to 7, so the second file starts at 8: the clusters offered
    // to the kernel in vain leave no gap.
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F0.BIN").first_cluster, kFirstCluster);
    EXPECT_EQ(entry_of(fat.get(), kRootDirectory, "F1.BIN").first_cluster, kFirstCluster + 6);
  }
  expect_clean(image);
  EXPECT_EQ(mtools_read(image, "::/F0.BIN"), kBytes[0]);
  EXPECT_EQ(mtools_read(image, "::/F1.BIN"), kBytes[1]);
}

TEST_F(FatImageTest, MakesAFreshFloppy) {
  for (long kib : kFormats) {
    SCOPED_TRACE(kib);
    std::string image = dir_ / ("fresh" + std::to_string(kib) + ".img");
    std::string theirs = make_image(dir_, "theirs.img", kib);
    FatLayout layout;
    layout = open_image(theirs)->layout();
    // Cluster size and root entries are those of the image from make_image(), so the two floppies
    // must have the same number of free bytes.
    FatFloppy floppy{kib, long(layout.cluster_bytes), long(layout.root_entries)};
    const char* reason = nullptr;
    std::unique_ptr<FatImage> fat = FatImage::make_floppy(image, floppy, &reason);
    ASSERT_TRUE(fat) << reason;
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(theirs));
    // An existing file is refused and not overwritten. errno is looked at right after, before
    // another call can change it.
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
  // A disk of 1000 KiB is refused, and the refusal must not leave a file behind.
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
  // Of each 32-byte entry, bytes 14 to 19 and 22 to 25 are left out. What stays is the name with
  // the attributes, the two halves of the first cluster, and the size.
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
    // The refused calls get &b as well. Further on b is used as the cluster of B, so a refusal
    // must leave it as it was.
    EXPECT_EQ(fat->make_directory(kRootDirectory, "a", kDate, kTime, &b), FatStatus::kDenied);
    EXPECT_EQ(fat->make_directory(kRootDirectory, "NOT A NAME", kDate, kTime, &b),
              FatStatus::kDenied);
    mtools_mkdir(theirs, "::/A");
    mtools_mkdir(theirs, "::/A/B");
    // The floppy in memory and the one mtools wrote must have lost the same space to their two
    // directories.
    EXPECT_EQ(long(fat->free_bytes()), mdir_free_bytes(theirs));
    EXPECT_EQ(names_in(fat.get(), kRootDirectory), std::set<std::string>{"A"});
    EXPECT_EQ(names_in(fat.get(), a), std::set<std::string>{"B"});
    EXPECT_EQ(names_in(fat.get(), b), std::set<std::string>{});
    EXPECT_FALSE(exists(image));

    // Put where a file stands, it leaves that file and stays in memory.
    write_file(image, "taken");
    const char* reason = nullptr;
    // A failed put_on_disk() does not use the floppy up: once the file is out of the way, the call
    // below succeeds with the same object.
    EXPECT_FALSE(fat->put_on_disk(image, &reason));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(fat->in_memory());
    EXPECT_EQ(read_file(image), "taken");
    unlink(image.c_str());

    ASSERT_TRUE(fat->put_on_disk(image, &reason)) << reason;
    EXPECT_FALSE(fat->in_memory());
    EXPECT_FALSE(FatImage::open(image, &reason)) << "locked from the start";
    ASSERT_EQ(put(fat.get(), b, "IN.TXT", "in A\\B"), "");
    // Asked before the close and compared with mdir after it.
    long free = long(fat->free_bytes());
    fat->close();
    expect_clean(image);
    EXPECT_EQ(mdir_free_bytes(image), free);
    EXPECT_EQ(mtools_read(image, "::/A/B/IN.TXT"), "in A\\B");
    // In the root these are A and the unused entry behind it; in A and B they are "." and "..",
    // whose cluster numbers have to match those that mtools wrote.
    EXPECT_EQ(first_entries(image, layout.root_offset()),
              first_entries(theirs, layout.root_offset()));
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
  // Two more shapes: large clusters with a root of 16 entries, which is one sector of 512 bytes,
  // and a root of 64 entries, which is four.
  floppies.push_back({1440, 2048, 16});
  floppies.push_back({720, 512, 64});
  for (const FatFloppy& floppy : floppies) {
    SCOPED_TRACE(std::to_string(floppy.kib) + "/" + std::to_string(floppy.cluster_bytes) + "/" +
                 std::to_string(floppy.root_entries));
    std::string made = dir_ / "made.img", opened = dir_ / "opened.img";
    const char* reason = nullptr;
    // O_EXCL makes this fail if the file of an earlier round is still there.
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
    // Copied, since a refers into an image that is closed in the loop, while the size is needed
    // after it.
    uint32_t cluster_bytes = a.cluster_bytes;
    uint32_t free_after[2];
    for (int i = 0; i < 2; ++i) {
      FatImage* fat = images[i].get();
      EXPECT_EQ(names_in(fat, kRootDirectory), std::set<std::string>{});
      for (size_t size : sizes_for(cluster_bytes)) {
        // Named by size, so F0.BIN is the empty file and F1.BIN the one of a single byte; both are
        // used again below.
        std::string name = "F" + std::to_string(size) + ".BIN";
        ASSERT_EQ(put(fat, kRootDirectory, name.c_str(), pattern_bytes(size, unsigned(size))), "");
      }
      // Leaves a hole of one cluster near the start. The empty F0.BIN then gets its first chain,
      // of three clusters, by an overwrite.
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
      // Exactly as many bytes as there are free clusters, so this file has to use the hole and the
      // two clusters just given back.
      std::string rest = pattern_bytes(size_t{fat->free_clusters()} * cluster_bytes, 5);
      ASSERT_EQ(put(fat, kRootDirectory, "REST.BIN", rest, 3 * cluster_bytes), "");
      EXPECT_EQ(fat->free_clusters(), 0u);
      free_after[i] = fat->free_clusters();
      ASSERT_TRUE(fat->close());
    }
    EXPECT_EQ(free_after[0], free_after[1]);
    std::string made_bytes = read_file(made), opened_bytes = read_file(opened);
    ASSERT_EQ(made_bytes.size(), opened_bytes.size());
    made_bytes.replace(39, 4, opened_bytes, 39, 4);  // the serial number, from the time
    // Equal bytes throughout mean that both objects chose the same clusters and the same entries
    // at each step.
    EXPECT_TRUE(made_bytes == opened_bytes);
    expect_clean(made);
    EXPECT_EQ(mtools_read(made, "::/F0.BIN"), pattern_bytes(3 * cluster_bytes, 9));
    unlink(made.c_str());
    unlink(opened.c_str());
  }
}

}  // namespace
