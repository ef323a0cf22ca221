// The FAT image tests' own fixture and helpers, shared by the tests of the
// engine's parts: fat_image_test.cc, fat_table_test.cc,
// fat_directory_test.cc, fat_file_test.cc and fat_commit_test.cc.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_TEST_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_TEST_H_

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
#include "platform/posix/fat/fat_image.h"
#include "platform/posix/fat/fat_names.h"  // utf8_from_utf16
#include "platform/posix/fat/fat_test_tools.h"
#include "platform/posix/fat/floppy_formats.h"
#include "tests/support/temp_dir.h"

// What fat_image_test.cc's pwrite and pwritev do at the n-th write of the
// test binary.
enum class Fault { kNone, kKill, kFail, kTear };
inline Fault fault = Fault::kNone;
inline long writes_before_fault = 0;
inline long writes_seen = 0;
inline size_t tear_at = 0;
const int kNotTorn = 3;  // the exit status of a child whose write was too short to tear there

// 4 March 2021, 10:20:30.
const uint16_t kDate = (41 << 9) | (3 << 5) | 4;
const uint16_t kTime = (10 << 11) | (20 << 5) | 15;

const long kFormats[] = {360, 720, 1200, 1440, 2880};

inline FatNewFile new_file(const char* name) {
  FatNewFile file;
  if (!short_name_field(name, file.short_name))
    throw std::runtime_error(std::string("no short name: ") + name);
  return file;
}

// A new file of that short name with the long-name entries of long_name,
// kept in *bytes; none for an empty one.
inline FatNewFile long_named_file(const char* name, const std::u16string& long_name,
                           std::vector<uint8_t>* bytes) {
  FatNewFile file = new_file(name);
  bytes->clear();
  if (long_name.empty())
    return file;
  for (const Entry& entry : long_entries(long_name, file.short_name))
    bytes->insert(bytes->end(), entry.begin(), entry.end());
  file.long_entries = bytes->data();
  file.long_entry_count = bytes->size() / 32;
  return file;
}

// Writes a whole file through the engine: "" when it is on the image, else what went wrong.
inline std::string put(FatImage* image, uint32_t directory, const FatNewFile& file,
                       const std::string& bytes, size_t chunk = 65536, uint16_t date = kDate,
                       uint16_t time = kTime) {
  FatStatus status;
  std::unique_ptr<FatWriter> writer = image->create(directory, file, &status);
  if (!writer)
    return "create failed: " + std::to_string(static_cast<int>(status));
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t part = std::min(chunk, bytes.size() - at);
    long taken = writer->write(bytes.data() + at, part);
    if (taken != static_cast<long>(part))
      return "write took " + std::to_string(taken) + " of " + std::to_string(part);
  }
  status = writer->commit(date, time);
  return status == FatStatus::kOk ? ""
                                  : "commit failed: " + std::to_string(static_cast<int>(status));
}

inline std::string put(FatImage* image, uint32_t directory, const char* name,
                       const std::string& bytes, size_t chunk = 65536, uint16_t date = kDate,
                       uint16_t time = kTime) {
  return put(image, directory, new_file(name), bytes, chunk, date, time);
}

inline FatEntry entry_of(FatImage* image, uint32_t directory, const char* name) {
  FatEntry entry;
  if (image->find(directory, name, &entry) != FatStatus::kOk)
    throw std::runtime_error(std::string("no entry ") + name);
  return entry;
}

inline uint32_t directory_of(FatImage* image, const char* name) {
  return entry_of(image, kRootDirectory, name).first_cluster;
}

inline std::set<std::string> names_in(FatImage* image, uint32_t directory) {
  std::vector<FatEntry> entries;
  EXPECT_EQ(image->list(directory, &entries), FatStatus::kOk);
  std::set<std::string> names;
  for (const FatEntry& entry : entries)
    names.insert(entry.name);
  return names;
}

inline std::string host_file(const TempDir& dir, const std::string& name, const std::string& bytes,
                      time_t mtime) {
  std::string path = dir / name;
  write_file(path, bytes);
  set_mtime(path, mtime, 0);
  return path;
}

// The DOS words of a file that mcopy -m copies out of the image.
inline std::pair<uint16_t, uint16_t> time_via_mtools(const TempDir& dir, const std::string& image,
                                              const std::string& path) {
  std::string out = dir / "out.bin";
  unlink(out.c_str());
  ToolRun run = run_tool("mcopy -m -n -i " + shell_quoted(image) + " " + shell_quoted(path) + " " +
                         shell_quoted(out));
  if (run.status != 0)
    throw std::runtime_error("mcopy out failed: " + run.output);
  uint16_t date, time;
  dos_words(stat_of(out).st_mtime, &date, &time);
  return {date, time};
}

inline void expect_clean(const std::string& image) {
  ToolRun fsck = fsck_image(image);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// The free bytes that mdir gives at the end of a listing.
inline long mdir_free_bytes(const std::string& image) {
  ToolRun run = run_tool("mdir -i " + shell_quoted(image) + " ::");
  size_t at = run.output.find(" bytes free");
  if (at == std::string::npos)
    return -1;
  size_t begin = run.output.rfind('\n', at) + 1;
  std::string digits;
  for (size_t i = begin; i < at; ++i)
    if (isdigit(static_cast<unsigned char>(run.output[i])))
      digits += run.output[i];
  return std::stol(digits);
}

// A FAT12 or FAT16 entry set in both FATs of an image file, by hand.
inline void set_fat_entry(const std::string& image, const FatLayout& layout, uint32_t cluster,
                   uint32_t value) {
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
    uint8_t pair[2];
    off_t at = static_cast<off_t>(layout.fat_offset(copy) +
                                  (layout.fat16 ? cluster * 2 : cluster + cluster / 2));
    ASSERT_EQ(pread(fd, pair, 2, at), 2);
    if (layout.fat16) {
      pair[0] = uint8_t(value);
      pair[1] = uint8_t(value >> 8);
    } else if (cluster & 1) {
      pair[0] = uint8_t((pair[0] & 0x0F) | (value << 4 & 0xF0));
      pair[1] = uint8_t(value >> 4);
    } else {
      pair[0] = uint8_t(value);
      pair[1] = uint8_t((pair[1] & 0xF0) | (value >> 8 & 0x0F));
    }
    ASSERT_EQ(syscall(SYS_pwrite64, fd, pair, 2, at), 2);
  }
  close(fd);
}

// The entry of a cluster in FAT 1 of an image file, FAT12's as stored.
inline uint32_t fat_entry(const std::string& image, const FatLayout& layout, uint32_t cluster) {
  std::string bytes = read_file(image);
  size_t at = layout.fat_offset(0) + (layout.fat16 ? cluster * 2 : cluster + cluster / 2);
  uint32_t pair = uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8;
  if (layout.fat16)
    return pair;
  return cluster & 1 ? pair >> 4 : pair & 0xFFF;
}

// Bytes put into an image file by hand, at offset.
inline void patch(const std::string& image, uint64_t offset, const std::string& bytes) {
  int fd = open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(syscall(SYS_pwrite64, fd, bytes.data(), bytes.size(), offset), long(bytes.size()));
  close(fd);
}

inline std::string word(uint32_t value) { return {char(value), char(value >> 8)}; }

// A copy of an image as fsck.fat -a mends it, which must then be clean.
inline std::string mended(const TempDir& dir, const std::string& image) {
  std::string copy = dir / "mended.img";
  write_file(copy, read_file(image));
  run_tool("fsck.fat -a " + shell_quoted(copy));
  expect_clean(copy);
  return copy;
}

class FatImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_fat_tools())
      GTEST_SKIP() << "needs dosfstools and mtools";
  }
  void TearDown() override { fault = Fault::kNone; }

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
inline std::vector<size_t> sizes_for(uint32_t cluster_bytes) {
  return {0, 1, cluster_bytes - 1, cluster_bytes, cluster_bytes + 1, 3 * cluster_bytes + 7, 100000};
}

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_TEST_H_
