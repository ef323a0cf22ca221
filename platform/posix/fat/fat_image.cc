// The image as a whole: opened or made, put on disk, closed; and the host
// file under it, which no call reads or writes outside the volume. The
// engine's other parts: fat_table.cc, fat_directory.cc, fat_file.cc and
// fat_commit.cc.
#include "platform/posix/fat/fat_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>

#include "platform/platform.h"
#include "platform/posix/fat/fat_image_internal.h"
#include "platform/posix/host/block_device.h"
#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/host_path.h"

namespace {

// Keeps errno across the closing of a descriptor that failed us.
void close_keeping_errno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

// ---- Opening and closing

FatImage::FatImage(int fd, bool read_only, const FatLayout& layout)
    : fd_(fd), read_only_(read_only), layout_(layout) {}

FatImage::~FatImage() { close(); }

// The image object for fd, which it closes; fd is closed, and its lock
// with it, also when the object cannot be had.
std::unique_ptr<FatImage> FatImage::owning(int fd, bool read_only, const FatLayout& layout) {
  try {
    return std::unique_ptr<FatImage>(new FatImage(fd, read_only, layout));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw;
  }
}

std::unique_ptr<FatImage> FatImage::adopt(int fd, bool read_only, const char** reason) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    *reason = "is not a regular file";
    close_keeping_errno(fd);
    return nullptr;
  }
  // A device's medium is as large as the device says, whatever its node.
  uint64_t bytes =
      S_ISBLK(st.st_mode) ? block_device_bytes(fd) : static_cast<uint64_t>(st.st_size);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *reason = "is in use by another program";
    close_keeping_errno(fd);
    return nullptr;
  }
  FatLayout layout;
  if (!read_fat_layout(fd, bytes, &layout, reason)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<FatImage> image = owning(fd, read_only, layout);
  if (!image->load_fat() || !image->count_chains()) {
    *reason = "cannot be read";
    return nullptr;
  }
  return image;
}

std::unique_ptr<FatImage> FatImage::open(const std::string& path, const char** reason) {
  bool read_only = false;
  // Never waits on a FIFO or a device: only a regular file (or a block
  // device's medium, which block_device.h opens as its one writer) is taken.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    read_only = true;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    *reason = "cannot be opened";
    return nullptr;
  }
  return adopt(fd, read_only, reason);
}

namespace {

// What a made image's file gets before it has a name: true when written.
using FillImage = std::function<bool(int fd)>;

// Locked before it holds anything, so that it is locked once it has a name.
bool lock_and_write(int fd, const FillImage& fill) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && fill(fd);
}

// A fresh floppy in a file of no name, which a kill leaves nowhere, then
// linked as path, which fails where a file stands: its descriptor, or -1
// with errno (EEXIST when path is taken).
int make_unnamed(const std::string& path, const FillImage& fill) {
  int fd = ::open(directory_of(path).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0)
    return -1;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (!lock_and_write(fd, fill) ||
      linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

// The file named from goes by to from now on, unless a file stands there.
bool rename_unless_taken(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // A file system that takes no flag: a link fails where a file stands too.
  if (errno != EINVAL || link(from.c_str(), to.c_str()) != 0)
    return false;
  unlink(from.c_str());
  return true;
}

// Where the file system keeps no file without a name (or /proc is not
// there to link one): a hidden name of its own beside path, never one of
// a series (it is longer than path), renamed as path only where no file
// stands. A kill before the rename leaves that hidden file.
int make_hidden(const std::string& path, const FillImage& fill) {
  std::string directory = directory_of(path);
  std::string name = path.substr(path.rfind('/') + 1);
  std::string hidden;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char mark[24];
    snprintf(mark, sizeof mark, ".%06lx",
             (static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid()) ^
              attempt) & 0xFFFFFF);
    hidden = directory + "/." + name + mark;
    fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return -1;
  }
  if (fd < 0)
    return -1;
  if (!lock_and_write(fd, fill) || !rename_unless_taken(hidden, path)) {
    int saved = errno;
    unlink(hidden.c_str());
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// The image is whole before it has its name, so that no run, this one
// killed part way or another, ever finds it half made.
std::unique_ptr<FatImage> FatImage::make_floppy(const std::string& path, const FatFloppy& floppy,
                                                const char** reason) {
  *reason = "cannot be made";
  std::unique_ptr<FatImage> image = fresh_floppy(floppy);
  if (!image) {
    errno = EINVAL;
    return nullptr;
  }
  if (!image->put_on_disk(path, reason))
    return nullptr;
  return image;
}

std::unique_ptr<FatImage> FatImage::fresh_floppy(const FatFloppy& floppy) {
  FatLayout layout;
  if (!floppy_layout(floppy, &layout))
    return nullptr;
  std::unique_ptr<FatImage> image = owning(-1, false, layout);
  image->start_fresh();
  image->in_memory_ = true;
  image->floppy_ = floppy;
  return image;
}

bool FatImage::put_on_disk(const std::string& path, const char** reason) {
  *reason = "cannot be made";
  if (!in_memory_) {
    errno = EEXIST;
    return false;
  }
  FillImage fill = [this](int fd) { return write_made(fd); };
  int fd = make_unnamed(path, fill);
  if (fd < 0 && errno != EEXIST)
    fd = make_hidden(path, fill);
  if (fd < 0)
    return false;
  fd_ = fd;
  in_memory_ = false;
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
  return true;
}

// A fresh floppy, then what the run made in memory: FAT 1 and each copy
// whole, and every directory. The FATs' changes stay marked until the
// image is under its name, so that a second attempt writes them again.
bool FatImage::write_made(int fd) {
  if (!write_fresh_floppy(fd, floppy_, serial_from_time()))
    return false;
  if (!fat_changed())
    return true;  // nothing made in memory: the fresh floppy is all
  fd_ = fd;
  bool written = true;
  for (uint32_t copy = 0; written && copy < layout_.fat_count; ++copy)
    written = write_at(layout_.fat_offset(copy), fat_.data(), fat_.size());
  for (const auto& [first_cluster, directory] : directories_)
    written = written && (directory->slots() == 0 ||
                          write_entries(*directory, 0, directory->slots(), false) == FatStatus::kOk);
  fd_ = -1;
  return written;
}

namespace {

// A directory's entry for itself, its parent or a subdirectory, as mmd
// writes one: no size, created and last accessed when it was made.
void fill_directory_entry(uint8_t* entry, const uint8_t* name, uint32_t first_cluster,
                          uint16_t date, uint16_t time) {
  memset(entry, 0, kFatEntryBytes);
  memcpy(entry, name, kShortNameBytes);
  entry[kEntryAttributes] = kAttrDirectory;
  put_entry_times(entry, date, time);
  put_entry_word(entry, kEntryCluster, first_cluster);
}

}  // namespace

FatStatus FatImage::make_directory(uint32_t directory_cluster, const char* name, uint16_t date,
                                   uint16_t time, uint32_t* made) {
  uint8_t field[kShortNameBytes];
  if (!in_memory_ || !short_name_field(name, field) || field[0] == '.')
    return FatStatus::kDenied;
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* parent = this->directory(directory_cluster, &status);
  if (!parent)
    return status;
  uint8_t folded[kShortNameBytes];
  fold_name(field, folded);
  if (parent->named(folded) < parent->end)
    return FatStatus::kDenied;
  // What this run made holds room for one more without growth, which
  // would write.
  uint32_t slot = 0;
  status = find_slots(parent, 1, &slot);
  if (status != FatStatus::kOk)
    return status;
  uint32_t cluster = 0;
  uint32_t count = 0;
  if (!reserve_run(1, &cluster, &count))
    return FatStatus::kNoEntry;
  reserved_[cluster] = 0;  // marked in the FAT from now on
  set_next(cluster, kEndOfChain);
  auto made_directory = std::make_unique<LoadedDirectory>();
  made_directory->first_cluster = cluster;
  made_directory->clusters.push_back(cluster);
  made_directory->bytes.assign(cluster_bytes(), 0);
  static const uint8_t kDot[kShortNameBytes + 1] = ".          ";
  static const uint8_t kDotDot[kShortNameBytes + 1] = "..         ";
  fill_directory_entry(made_directory->entry(0), kDot, cluster, date, time);
  fill_directory_entry(made_directory->entry(1), kDotDot, directory_cluster, date, time);
  fill_directory_entry(parent->entry(slot), field, cluster, date, time);
  parent->find_end();
  parent->index_entry(slot);
  keep_directory(std::move(made_directory));
  *made = cluster;
  return FatStatus::kOk;
}

// What write_fresh_floppy() has just put down, set up as it is written,
// with nothing read back: the FATs' first entries, an empty root, and
// clusters that are free and read as zeros.
void FatImage::start_fresh() {
  fat_.assign(layout_.fat_used_bytes(), 0);
  fat_[0] = layout_.media;
  fat_[1] = 0xFF;
  fat_[2] = 0xFF;
  fat_dirty_.assign(fat_.size() / layout_.sector_bytes, 0);
  fats_agree_ = fats_may_agree();
  reserved_.assign(size_t{layout_.clusters} + kFirstCluster, 0);
  zeroed_.assign(reserved_.size(), 1);
  free_clusters_ = layout_.clusters;
  auto root = std::make_unique<LoadedDirectory>();
  root->bytes.assign(layout_.root_bytes(), 0);
  keep_directory(std::move(root));
}

bool FatImage::close() {
  // What a failed write left behind, such as the freeing of an old chain.
  bool written = true;
  if (fd_ >= 0 && fat_changed())
    written = write_fats() == FatStatus::kOk;
  for (FatReader* reader : readers_)
    reader->image_ = nullptr;
  for (FatWriter* writer : writers_)
    writer->image_ = nullptr;
  readers_.clear();
  writers_.clear();
  last_directory_ = nullptr;
  directories_.clear();
  in_memory_ = false;
  if (fd_ < 0)
    return true;
  int fd = fd_;
  fd_ = -1;
  // The last close of a block device would flush it, but another opener
  // may keep it open while the disk is taken out.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && fsync(fd) != 0)
    written = false;
  return ::close(fd) == 0 && written;
}

// ---- The host file, never outside the volume

// Whether the size bytes at offset lie within the open image's volume.
bool FatImage::within_volume(uint64_t offset, uint64_t size) const {
  return fd_ >= 0 && offset >= layout_.offset &&
         offset + size <= layout_.offset + layout_.volume_bytes();
}

bool FatImage::may_write(uint64_t offset, uint64_t size) const {
  return !read_only_ && within_volume(offset, size);
}

bool FatImage::read_at(uint64_t offset, void* buffer, size_t size) const {
  if (!within_volume(offset, size))
    return false;
  return read_exactly(fd_, static_cast<uint8_t*>(buffer), size, offset);
}

// size bytes, then zeros up to padded: a file's last clusters in one call.
bool FatImage::write_padded_at(uint64_t offset, const void* buffer, size_t size,
                               size_t padded) const {
  static const uint8_t kZeros[65536] = {};
  if (padded < size || padded - size > sizeof kZeros)
    return false;
  struct iovec parts[2] = {{const_cast<void*>(buffer), size},
                           {const_cast<uint8_t*>(kZeros), padded - size}};
  return write_parts_at(offset, parts, 2);
}

// The parts one after another from offset, in as few calls as the host
// takes them; parts is used up.
bool FatImage::write_parts_at(uint64_t offset, struct iovec* parts, int count) const {
  size_t size = 0;
  for (int i = 0; i < count; ++i)
    size += parts[i].iov_len;
  if (!may_write(offset, size))
    return false;
  return move_parts(pwrite_parts, fd_, parts, count, static_cast<off_t>(offset)) == size;
}

// Bytes moved from the host descriptor from, in the kernel, or -1.
ssize_t FatImage::copy_in(int from, uint64_t offset, size_t size) const {
  if (!may_write(offset, size)) {
    errno = EINVAL;
    return -1;
  }
  loff_t at = static_cast<loff_t>(offset);
  for (;;) {
    ssize_t got = copy_file_range(from, nullptr, fd_, &at, size, 0);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

bool FatImage::write_at(uint64_t offset, const void* buffer, size_t size) const {
  if (!may_write(offset, size))
    return false;
  return write_exactly(fd_, static_cast<const uint8_t*>(buffer), size, offset);
}
