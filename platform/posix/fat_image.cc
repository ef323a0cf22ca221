#include "platform/posix/fat_image.h"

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

#include "platform/letters.h"
#include "platform/platform.h"
#include "platform/posix/descriptor_stream.h"
#include "platform/posix/fat_name_table.h"
#include "platform/posix/fat_names.h"
#include "platform/posix/host_path.h"

namespace {

const uint32_t kFreeCluster = 0;
const uint32_t kEndOfChain = 0xFFFF;  // as written; 0xFFF8 and up end a chain when read
const uint32_t kBadCluster = 0xFFF7;
const uint32_t kFat12High = 0xFF0;    // FAT12 values from here up read as FAT16's
const uint32_t kMostFileBytes = 0xFFFFFFFF;
// Beyond this, one write for every FAT costs more than a write for each.
const uint64_t kMostFatSpan = 64 * 1024;
// The parts of one write of the FATs: each FAT, and the root's entries.
const uint32_t kMostSpanParts = 16;

// Keeps errno across the closing of a descriptor that failed us.
void close_keeping_errno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

bool is_hidden_from_listing(const uint8_t* entry) {
  return entry[0] == kEntryDeleted || is_long_name_entry(entry) ||
         (entry[kEntryAttributes] & kAttrVolume) || is_dot_entry(entry);
}

// A short name as find() takes it: any case, E5h for a stored 05h.
void fold_name(const uint8_t* name, uint8_t field[kShortNameBytes]) {
  for (size_t i = 0; i < kShortNameBytes; ++i)
    field[i] = static_cast<uint8_t>(to_upper(name[i]));
  if (field[0] == kEntryE5)
    field[0] = kEntryDeleted;
}

// Whether a stored short name is the name of field (as fold_name gives it).
bool has_name(const uint8_t* entry, const uint8_t* field) {
  for (size_t i = 0; i < kShortNameBytes; ++i) {
    uint8_t stored = i == 0 && entry[0] == kEntryE5 ? kEntryDeleted : entry[i];
    if (to_upper(stored) != field[i])
      return false;
  }
  return true;
}

// A long name as names are compared on a long-name file system: without
// regard to case, in ASCII and Latin-1.
std::u16string fold_long_name(const std::u16string& name) {
  std::u16string folded(name);
  for (char16_t& unit : folded) {
    bool latin_lower = unit >= 0xE0 && unit <= 0xFE && unit != 0xF7;
    if ((unit >= u'a' && unit <= u'z') || latin_lower)
      unit = static_cast<char16_t>(unit - 0x20);
  }
  return folded;
}

// What long entries, in directory order, spell for the short name that
// follows them, folded; empty for none. False when they spell no name.
bool folded_long_name(const std::vector<uint8_t>& entries, const uint8_t* short_name,
                      std::u16string* folded) {
  folded->clear();
  if (entries.empty())
    return true;
  LongNameRun run;
  for (size_t at = 0; at < entries.size(); at += kFatEntryBytes)
    run.add(&entries[at]);
  uint8_t short_entry[kFatEntryBytes] = {};
  memcpy(short_entry, short_name, kShortNameBytes);
  short_entry[kEntryAttributes] = kAttrArchive;
  run.add(short_entry);
  std::u16string name;
  uint32_t taken = 0;
  if (!run.take(&name, &taken) || taken != entries.size() / kFatEntryBytes)
    return false;
  *folded = fold_long_name(name);
  return true;
}

// Whether a long name says no more than the short name of its entry, in
// some case.
bool is_only_short_name(const std::u16string& long_name, const uint8_t* entry) {
  char text[kShortNameText];
  short_name_text(entry, text);
  std::u16string units(text, text + strlen(text));
  return fold_long_name(long_name) == fold_long_name(units);
}

// The short entry of a new file, as mcopy writes one: created and last
// accessed at its date and time too.
void fill_new_entry(uint8_t* entry, uint32_t first_cluster, uint32_t size, uint16_t date,
                    uint16_t time) {
  entry[kEntryAttributes] = kAttrArchive;
  entry[kEntryCreatedTenths] = 0;
  put_entry_word(entry, kEntryCreatedTime, time);
  put_entry_word(entry, kEntryCreatedDate, date);
  put_entry_word(entry, kEntryAccessDate, date);
  put_entry_word(entry, kEntryClusterHigh, 0);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
  put_entry_word(entry, kEntryCluster, first_cluster);
  put_entry_long(entry, kEntrySize, size);
}

}  // namespace

// A directory as this run knows it: every entry up to its size, and the
// clusters it grew by that no FAT marks yet.
struct FatImage::Directory {
  uint32_t first_cluster = kRootDirectory;
  std::vector<uint32_t> clusters;  // of a subdirectory: its chain, then what it grew by
  size_t linked = 0;               // of clusters, those in its chain on disk
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> held;  // per entry: a writer holds it for a new file
  uint32_t end = 0;           // the first entry whose first byte is 00h, or slots()
  // The first listed entry of each folded name, so that a lookup reads no
  // other entry: a floppy's copies would otherwise scan the directory each.
  FatNameTable names;  // by the name as fold_name gives it
  std::unordered_map<std::u16string, uint32_t> long_names;  // by fold_long_name
  bool long_names_indexed = false;
  uint32_t first_free = 0;  // no free entry lies before it

  uint32_t slots() const { return static_cast<uint32_t>(bytes.size() / kFatEntryBytes); }
  uint8_t* entry(uint32_t index) { return &bytes[size_t{index} * kFatEntryBytes]; }
  const uint8_t* entry(uint32_t index) const { return &bytes[size_t{index} * kFatEntryBytes]; }
  void find_end() {
    end = 0;
    while (end < slots() && entry(end)[0] != kEntryEnd)
      ++end;
  }
  // The first listed entry with this folded name at or after from.
  void index_name(const uint8_t* field, uint32_t from) {
    for (uint32_t index = from; index < end; ++index) {
      if (!is_hidden_from_listing(entry(index)) && has_name(entry(index), field)) {
        names.add(field, index);
        return;
      }
    }
  }
  void index_entry(uint32_t index) {
    uint8_t field[kShortNameBytes];
    fold_name(entry(index), field);
    names.add(field, index);
  }
  void index_names() {
    names.clear();
    // The root never grows: room for all it can hold, once.
    names.reserve(first_cluster == kRootDirectory ? slots() : end);
    for (uint32_t index = 0; index < end; ++index)
      if (!is_hidden_from_listing(entry(index)))
        index_entry(index);
  }
  // The listed entry whose folded name is field, or slots().
  uint32_t named(const uint8_t* field) const {
    uint32_t found = names.find(field);
    return found == FatNameTable::kNone ? slots() : found;
  }
  // The first of the live long-name entries right before index, of at
  // most most of them: index when none stands there.
  uint32_t live_long_entries_before(uint32_t index, uint32_t most) const {
    uint32_t start = index;
    while (start > 0 && index - start < most && is_long_name_entry(entry(start - 1)) &&
           entry(start - 1)[0] != kEntryDeleted)
      --start;
    return start;
  }
  // The first of the live long-name entries right before a free entry at
  // index: no short entry follows them, so they name nothing. Past the
  // end there are none, whatever the bytes say.
  uint32_t orphans_before(uint32_t index) const {
    return index > end ? index : live_long_entries_before(index, UINT32_MAX);
  }
  // The long name of the listed entry at index, and the entries it takes;
  // false when none stands whole right before it.
  bool long_name_at(uint32_t index, std::u16string* name, uint32_t* count) const {
    uint32_t start = live_long_entries_before(index, kMaxLongEntries);
    LongNameRun run;
    for (uint32_t at = start; at <= index; ++at)
      run.add(entry(at));
    return run.take(name, count);
  }
  // The first listed entry whose long name, folded, is folded, or slots().
  // The index is made at the first lookup, as most runs make none.
  uint32_t long_named(const std::u16string& folded) {
    if (!long_names_indexed) {
      long_names.clear();
      LongNameRun run;
      for (uint32_t index = 0; index < end; ++index) {
        run.add(entry(index));
        std::u16string name;
        uint32_t count = 0;
        if (!is_hidden_from_listing(entry(index)) && run.take(&name, &count))
          long_names.emplace(fold_long_name(name), index);
      }
      long_names_indexed = true;
    }
    auto found = long_names.find(folded);
    return found == long_names.end() ? slots() : found->second;
  }
  // Files a new file's long name where the index is made; an index that
  // cannot grow is dropped, to be made again at its next lookup, since the
  // file is on disk by then.
  void index_long_name(const std::u16string& folded, uint32_t index) noexcept {
    if (!long_names_indexed || folded.empty())
      return;
    try {
      long_names.emplace(folded, index);
    } catch (const std::bad_alloc&) {
      long_names_indexed = false;
    }
  }
  void freed(uint32_t index) { first_free = std::min(first_free, index); }
};

bool FatEntry::is_directory() const { return attributes & kAttrDirectory; }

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

// Locks and reads an image open as fd, which it then owns.
std::unique_ptr<FatImage> FatImage::adopt(int fd, bool read_only, const char** reason) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "is not a regular file";
    close_keeping_errno(fd);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *reason = "is in use by another program";
    close_keeping_errno(fd);
    return nullptr;
  }
  FatLayout layout;
  if (!read_fat_layout(fd, static_cast<uint64_t>(st.st_size), &layout, reason)) {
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
  // Never waits on a FIFO or a device: only a regular file is taken.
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
  put_entry_word(entry, kEntryCreatedTime, time);
  put_entry_word(entry, kEntryCreatedDate, date);
  put_entry_word(entry, kEntryAccessDate, date);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
  put_entry_word(entry, kEntryCluster, first_cluster);
}

}  // namespace

FatStatus FatImage::make_directory(uint32_t directory_cluster, const char* name, uint16_t date,
                                   uint16_t time, uint32_t* made) {
  uint8_t field[kShortNameBytes];
  if (!in_memory_ || !short_name_field(name, field) || field[0] == '.')
    return FatStatus::kDenied;
  FatStatus status = FatStatus::kOk;
  Directory* parent = this->directory(directory_cluster, &status);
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
  auto made_directory = std::make_unique<Directory>();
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
  auto root = std::make_unique<Directory>();
  root->bytes.assign(layout_.root_bytes(), 0);
  keep_directory(std::move(root));
}

bool FatImage::load_fat() {
  fat_.resize(layout_.fat_used_bytes());
  if (!read_at(layout_.fat_offset(0), fat_.data(), fat_.size()))
    return false;
  fat_dirty_.assign(fat_.size() / layout_.sector_bytes, 0);
  fats_agree_ = fats_fill_their_sectors();
  reserved_.assign(size_t{layout_.clusters} + kFirstCluster, 0);
  free_clusters_ = 0;
  for (uint32_t cluster = kFirstCluster; cluster <= layout_.last_cluster(); ++cluster)
    free_clusters_ += next_of(cluster) == kFreeCluster;
  return true;
}

// What every entry's chain reaches, which is not free whatever the FAT
// says: a chain that runs into a free cluster would share it with a copy.
bool FatImage::count_chains() {
  auto next = [this](uint32_t cluster) { return next_of(cluster); };
  auto read = [this](uint64_t offset, void* buffer, size_t size) {
    return read_at(offset, buffer, size);
  };
  if (!chains_.count(layout_, next, read))
    return false;
  for (uint32_t cluster = kFirstCluster; cluster <= layout_.last_cluster(); ++cluster)
    free_clusters_ -= next_of(cluster) == kFreeCluster && chains_.reached(cluster);
  return true;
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
  return ::close(fd) == 0 && written;
}

// ---- The FAT

uint32_t FatImage::next_of(uint32_t cluster) const {
  if (layout_.fat16) {
    size_t at = size_t{cluster} * 2;
    return fat_[at] | uint32_t{fat_[at + 1]} << 8;
  }
  size_t at = size_t{cluster} + cluster / 2;
  uint32_t pair = fat_[at] | uint32_t{fat_[at + 1]} << 8;
  uint32_t value = cluster & 1 ? pair >> 4 : pair & 0xFFF;
  return value >= kFat12High ? value | 0xF000 : value;
}

void FatImage::set_next(uint32_t cluster, uint32_t next) {
  put_next(cluster, next);
  mark_changed(cluster, cluster);
}

// Changes the FAT in memory alone; mark_changed() then names its sectors.
void FatImage::put_next(uint32_t cluster, uint32_t next) {
  size_t at;
  if (layout_.fat16) {
    at = size_t{cluster} * 2;
    fat_[at] = uint8_t(next);
    fat_[at + 1] = uint8_t(next >> 8);
  } else {
    at = size_t{cluster} + cluster / 2;
    next &= 0xFFF;
    if (cluster & 1) {
      fat_[at] = uint8_t((fat_[at] & 0x0F) | (next << 4 & 0xF0));
      fat_[at + 1] = uint8_t(next >> 4);
    } else {
      fat_[at] = uint8_t(next);
      fat_[at + 1] = uint8_t((fat_[at + 1] & 0xF0) | (next >> 8 & 0x0F));
    }
  }
}

// The sectors of FAT 1 that hold the entries of clusters first to last.
void FatImage::mark_changed(uint32_t first, uint32_t last) {
  size_t from = layout_.fat16 ? size_t{first} * 2 : size_t{first} + first / 2;
  size_t to = (layout_.fat16 ? size_t{last} * 2 : size_t{last} + last / 2) + 1;
  for (size_t sector = from / layout_.sector_bytes; sector <= to / layout_.sector_bytes; ++sector)
    fat_dirty_[sector] = 1;
}

// A run's clusters each to the next, its last to after.
void FatImage::link_run(ClusterChain::Run run, uint32_t after) {
  uint32_t last = run.start + run.count - 1;
  uint32_t cluster = run.start;
  if (!layout_.fat16) {
    // FAT12 keeps an even cluster's entry and the next one's in three
    // bytes: a pair that links on within the run is written whole.
    if (cluster & 1 && cluster < last) {
      put_next(cluster, cluster + 1);
      ++cluster;
    }
    for (; cluster + 1 < last; cluster += 2) {
      uint8_t* at = &fat_[size_t{cluster} + cluster / 2];
      uint32_t one = cluster + 1, two = cluster + 2;
      at[0] = uint8_t(one);
      at[1] = uint8_t((one >> 8 & 0x0F) | (two << 4 & 0xF0));
      at[2] = uint8_t(two >> 4);
    }
  }
  for (; cluster < last; ++cluster)
    put_next(cluster, cluster + 1);
  put_next(last, after);
  mark_changed(run.start, last);
}

void FatImage::link_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    link_run(chain.run(i), i + 1 < chain.runs() ? chain.run(i + 1).start : kEndOfChain);
}

void FatImage::unlink_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i) {
    ClusterChain::Run run = chain.run(i);
    for (uint32_t cluster = run.start; cluster < run.start + run.count; ++cluster)
      put_next(cluster, kFreeCluster);
    mark_changed(run.start, run.start + run.count - 1);
  }
}


// A cluster still as the run made it fresh is free, with no FAT to read.
bool FatImage::is_taken(uint32_t cluster) const {
  if (!zeroed_.empty() && zeroed_[cluster])
    return false;
  return reserved_[cluster] || next_of(cluster) != kFreeCluster || chains_.reached(cluster);
}

// Every changed sector, to FAT 1 and then to each further copy.
// Whether every FAT is FAT 1 to its last sector, so that the sectors
// between a change to FAT 1 and the same change to the last FAT hold
// nothing but FAT 1 again.
// Two FATs or more, each filling its sectors: only such can be put down
// as copies of FAT 1.
bool FatImage::fats_may_agree() const {
  return layout_.fat_count >= 2 && fat_.size() == layout_.fat_bytes();
}

bool FatImage::fats_fill_their_sectors() const {
  if (!fats_may_agree())
    return false;
  std::vector<uint8_t> other(fat_.size());
  for (uint32_t copy = 1; copy < layout_.fat_count; ++copy)
    if (!read_at(layout_.fat_offset(copy), other.data(), other.size()) || other != fat_)
      return false;
  return true;
}

// Whether write_fat_span has a part for each FAT and for what follows.
bool FatImage::fats_fit_a_span() const { return layout_.fat_count < kMostSpanParts; }

// The first changed sector of FAT 1, or the sector count when none is.
size_t FatImage::first_dirty_sector() const {
  return std::find(fat_dirty_.begin(), fat_dirty_.end(), 1) - fat_dirty_.begin();
}

bool FatImage::fat_changed() const { return first_dirty_sector() < fat_dirty_.size(); }

// One write from FAT 1's first changed sector on, while every FAT is FAT 1:
// the FATs after it whole, but the last only up to last_bytes, then bytes
// that follow the last FAT on disk (the root's first entries). The bytes go
// down in that order, and a write cut short puts down only its first ones.
bool FatImage::write_fat_span(size_t last_bytes, const uint8_t* after, size_t after_bytes) {
  size_t start = first_dirty_sector() * size_t{layout_.sector_bytes};
  struct iovec parts[kMostSpanParts];
  int count = 0;
  for (uint32_t copy = 0; copy < layout_.fat_count; ++copy) {
    size_t from = copy == 0 ? start : 0;
    size_t to = copy + 1 == layout_.fat_count ? last_bytes : fat_.size();
    if (to > from)
      parts[count++] = {&fat_[from], to - from};
  }
  if (after_bytes > 0)
    parts[count++] = {const_cast<uint8_t*>(after), after_bytes};
  return write_parts_at(layout_.fat_offset(0) + start, parts, count);
}

// The changed sectors of every FAT in one write, from the first change to
// FAT 1 to the last change to the last FAT: one call in place of one per
// FAT, and the bytes still go down in the order FAT 1, then FAT 2.
bool FatImage::write_fats_at_once() {
  size_t first = first_dirty_sector();
  size_t last = fat_dirty_.rend() - std::find(fat_dirty_.rbegin(), fat_dirty_.rend(), 1);
  uint64_t start = first * uint64_t{layout_.sector_bytes};
  uint64_t end =
      (layout_.fat_count - 1) * layout_.fat_bytes() + last * uint64_t{layout_.sector_bytes};
  if (first >= last || end - start > kMostFatSpan || !fats_fit_a_span())
    return false;
  return write_fat_span(last * size_t{layout_.sector_bytes}, nullptr, 0);
}

// Whether the root's entries up to to go down with the changed FAT sectors
// in one write: every FAT is FAT 1, the root lies right after the last one,
// and the span is no longer than one write should be.
bool FatImage::is_root_after_fats(const Directory& directory, uint32_t to) const {
  if (directory.first_cluster != kRootDirectory || !fats_agree_ || !fats_fit_a_span())
    return false;
  if (!fat_changed())
    return false;
  uint64_t start = layout_.fat_offset(0) + first_dirty_sector() * uint64_t{layout_.sector_bytes};
  return layout_.root_offset() + uint64_t{to} * kFatEntryBytes - start <= kMostFatSpan;
}

// The changed sectors of every FAT, then the root's entries up to to, in
// that order, in one write.
bool FatImage::write_fats_through_root(const Directory& root, uint32_t to) {
  if (!write_fat_span(fat_.size(), root.entry(0), size_t{to} * kFatEntryBytes)) {
    fats_agree_ = false;  // a failed write may leave the FATs apart
    return false;
  }
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
  return true;
}

FatStatus FatImage::write_fats() {
  uint32_t sector_bytes = layout_.sector_bytes;
  size_t sectors = fat_dirty_.size();
  if (fats_agree_ && fat_changed()) {
    if (!write_fats_at_once())
      fats_agree_ = false;  // a failed write may leave the FATs apart
    else {
      std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
      return FatStatus::kOk;
    }
  }
  for (uint32_t copy = 0; copy < layout_.fat_count; ++copy) {
    for (size_t first = 0; first < sectors;) {
      if (!fat_dirty_[first]) {
        ++first;
        continue;
      }
      size_t last = first;
      while (last < sectors && fat_dirty_[last])
        ++last;
      size_t at = first * sector_bytes;
      if (!write_at(layout_.fat_offset(copy) + at, &fat_[at], (last - first) * sector_bytes))
        return FatStatus::kIoError;
      first = last;
    }
  }
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
  return FatStatus::kOk;
}

// Holds up to most free clusters that follow one another, from the last
// one handed out on.
bool FatImage::reserve_run(uint32_t most, uint32_t* start, uint32_t* count, bool* zeroed) {
  if (free_clusters_ == 0 || most == 0)
    return false;
  uint32_t cluster = next_free_;
  uint32_t looked = 0;
  for (; looked < layout_.clusters; ++looked, ++cluster) {
    if (cluster > layout_.last_cluster())
      cluster = kFirstCluster;
    if (!is_taken(cluster))
      break;
  }
  if (looked == layout_.clusters)
    return false;
  uint32_t limit = std::min(most, layout_.last_cluster() - cluster + 1);
  uint32_t run = fresh_run(cluster, limit);
  while (run < limit && !is_taken(cluster + run))
    ++run;
  memset(&reserved_[cluster], 1, run);
  bool all_zeros = !zeroed_.empty() && !memchr(&zeroed_[cluster], 0, run);
  // Whatever the holder does with it, it may not be zeros from now on.
  if (!zeroed_.empty())
    memset(&zeroed_[cluster], 0, run);
  if (zeroed)
    *zeroed = all_zeros;
  free_clusters_ -= run;
  next_free_ = cluster + run;
  *start = cluster;
  *count = run;
  return true;
}

// The free cluster and those after it, up to limit in all, that are still
// as the run made them fresh: free with no FAT to read, in one search.
uint32_t FatImage::fresh_run(uint32_t cluster, uint32_t limit) const {
  if (zeroed_.empty() || limit <= 1)
    return 1;
  const uint8_t* fresh = &zeroed_[cluster];
  const void* used = memchr(fresh + 1, 0, limit - 1);
  return used ? static_cast<uint32_t>(static_cast<const uint8_t*>(used) - fresh) : limit;
}

void FatImage::release(uint32_t cluster) {
  if (!reserved_[cluster])
    return;
  reserved_[cluster] = 0;
  ++free_clusters_;
}

// A run handed back right after it was reserved is handed out again first,
// so that a refused attempt leaves no gap before the next file.
void FatImage::release_run(uint32_t start, uint32_t count) {
  for (uint32_t cluster = start; cluster < start + count; ++cluster)
    release(cluster);
  if (count > 0 && next_free_ == start + count)
    next_free_ = start;
}

void FatImage::release_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    release_run(chain.run(i).start, chain.run(i).count);
}

// A chain marked on disk now: no longer this run's to give back.
void FatImage::keep_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    memset(&reserved_[chain.run(i).start], 0, chain.run(i).count);
}

// After a commit: the copy's chain runs through clusters no chain reached,
// and the chains through a grown directory's last cluster run on into what
// it grew by.
void FatImage::count_linked(const ClusterChain& chain, const Directory& directory) {
  if (!chains_.known())
    return;
  for (size_t i = 0; i < chain.runs(); ++i)
    for (uint32_t n = 0; n < chain.run(i).count; ++n)
      chains_.set(chain.run(i).start + n, 1);
  const std::vector<uint32_t>& grown = directory.clusters;
  for (size_t i = std::max<size_t>(directory.linked, 1); i < grown.size(); ++i)
    chains_.set(grown[i], std::max<uint32_t>(1, chains_.chains_at(grown[i - 1])));
}

// A file's clusters, each once, up to and with the one whose link goes
// nowhere a chain may go.
std::vector<uint32_t> FatImage::chain_from(uint32_t first) const {
  return walk_chain(layout_, [this](uint32_t cluster) { return next_of(cluster); }, first);
}

// Frees the clusters of a chain that no other chain runs through, in
// memory, and writes the FATs: nothing when none changed. A cluster marked
// bad stays so.
FatStatus FatImage::free_chain(const std::vector<uint32_t>& chain) {
  bool changed = false;
  for (uint32_t cluster : chain) {
    bool reached = chains_.reached(cluster);
    if (chains_.drop(cluster))
      continue;
    uint32_t next = next_of(cluster);
    if (next == kBadCluster)
      continue;
    if (next != kFreeCluster) {
      set_next(cluster, kFreeCluster);
      changed = true;
    } else if (!reached) {
      continue;  // free already, and counted so
    }
    ++free_clusters_;
  }
  return changed ? write_fats() : FatStatus::kOk;
}

// ---- Directories

FatImage::Directory* FatImage::directory(uint32_t first_cluster, FatStatus* status) {
  if (fd_ < 0 && !in_memory_) {
    *status = FatStatus::kIoError;
    return nullptr;
  }
  // A copy asks for the directory that the one before it asked for.
  if (last_directory_ && last_directory_->first_cluster == first_cluster)
    return last_directory_;
  auto known = directories_.find(first_cluster);
  if (known != directories_.end())
    return last_directory_ = known->second.get();
  auto loaded = std::make_unique<Directory>();
  Directory& directory = *loaded;
  directory.first_cluster = first_cluster;
  if (first_cluster == kRootDirectory) {
    directory.bytes.resize(layout_.root_bytes());
    if (!read_at(layout_.root_offset(), directory.bytes.data(), directory.bytes.size())) {
      *status = FatStatus::kIoError;
      return nullptr;
    }
  } else {
    size_t most = std::max<size_t>(1, kMostDirectoryBytes / cluster_bytes());
    std::vector<bool> seen(reserved_.size());
    for (uint32_t cluster = first_cluster;;) {
      if (!layout_.is_cluster(cluster) || seen[cluster] || directory.clusters.size() == most) {
        *status = FatStatus::kBroken;
        return nullptr;
      }
      seen[cluster] = true;
      directory.clusters.push_back(cluster);
      uint32_t next = next_of(cluster);
      if (is_chain_end(next))
        break;
      cluster = next;
    }
    directory.bytes.resize(directory.clusters.size() * size_t{cluster_bytes()});
    for (size_t i = 0; i < directory.clusters.size(); ++i) {
      // Clusters that follow one another on disk are read in one call.
      size_t run = 1;
      while (i + run < directory.clusters.size() &&
             directory.clusters[i + run] == directory.clusters[i] + run)
        ++run;
      if (!read_at(layout_.cluster_offset(directory.clusters[i]),
                   &directory.bytes[i * cluster_bytes()], run * cluster_bytes())) {
        *status = FatStatus::kIoError;
        return nullptr;
      }
      i += run - 1;
    }
  }
  return keep_directory(std::move(loaded));
}

// A directory as read: known to the run from now on, its names indexed.
FatImage::Directory* FatImage::keep_directory(std::unique_ptr<Directory> loaded) {
  Directory& directory = *loaded;
  directory.linked = directory.clusters.size();
  directory.held.assign(directory.slots(), 0);
  directory.find_end();
  directory.index_names();
  Directory* kept = loaded.get();
  directories_[directory.first_cluster] = std::move(loaded);
  return last_directory_ = kept;
}

uint64_t FatImage::entry_offset(const Directory& directory, uint32_t index) const {
  uint64_t at = uint64_t{index} * kFatEntryBytes;
  if (directory.first_cluster == kRootDirectory)
    return layout_.root_offset() + at;
  return layout_.cluster_offset(directory.clusters[at / cluster_bytes()]) + at % cluster_bytes();
}

// Writes entries from .. to-1 as the run holds them: one write as far as
// they lie one after another on disk, the parts in order, or the last part
// first.
FatStatus FatImage::write_entries(const Directory& directory, uint32_t from, uint32_t to,
                                  bool last_first) {
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (uint32_t first = from; first < to;) {
    uint32_t last = first + 1;
    while (last < to &&
           entry_offset(directory, last) == entry_offset(directory, last - 1) + kFatEntryBytes)
      ++last;
    parts.emplace_back(first, last);
    first = last;
  }
  if (last_first)
    std::reverse(parts.begin(), parts.end());
  for (const auto& [first, last] : parts)
    if (!write_at(entry_offset(directory, first), directory.entry(first),
                  size_t{last - first} * kFatEntryBytes))
      return FatStatus::kIoError;
  return FatStatus::kOk;
}

bool FatImage::is_free_slot(const Directory& directory, uint32_t index) const {
  return !directory.held[index] &&
         (index >= directory.end || directory.entry(index)[0] == kEntryDeleted);
}

// Whether entry index lies on disk right after the one before it.
bool FatImage::follows_on_disk(const Directory& directory, uint32_t index) const {
  return index == 0 ||
         entry_offset(directory, index) == entry_offset(directory, index - 1) + kFatEntryBytes;
}

// The first of count free entries in a row that lie together on disk, so
// that one write puts them all down; a subdirectory grows for them.
FatStatus FatImage::find_slots(Directory* directory, uint32_t count, uint32_t* first) {
  uint32_t run = 0;
  for (uint32_t index = std::min(directory->first_free, directory->slots());; ++index) {
    if (index == directory->slots()) {
      if (directory->first_cluster == kRootDirectory)
        return FatStatus::kNoEntry;
      FatStatus status = grow(directory);
      if (status != FatStatus::kOk)
        return status;
    }
    if (run > 0 && !follows_on_disk(*directory, index))
      run = 0;
    bool free = is_free_slot(*directory, index);
    if (!free && index == directory->first_free)
      directory->first_free = index + 1;
    run = free ? run + 1 : 0;
    if (run == count) {
      *first = index + 1 - count;
      return FatStatus::kOk;
    }
  }
}

// Adds a zeroed cluster; no FAT marks it until a commit in the directory.
FatStatus FatImage::grow(Directory* directory) {
  if (directory->bytes.size() + cluster_bytes() > kMostDirectoryBytes) {
    drop_unused_growth(directory);
    return FatStatus::kNoEntry;
  }
  uint32_t cluster, count;
  if (!reserve_run(1, &cluster, &count)) {
    drop_unused_growth(directory);
    return FatStatus::kNoEntry;
  }
  directory->clusters.push_back(cluster);
  directory->bytes.resize(directory->bytes.size() + cluster_bytes(), 0);
  directory->held.resize(directory->slots(), 0);
  std::vector<uint8_t> zeros(cluster_bytes(), 0);
  if (!write_at(layout_.cluster_offset(cluster), zeros.data(), zeros.size())) {
    drop_unused_growth(directory);
    return FatStatus::kIoError;
  }
  return FatStatus::kOk;
}

// Gives back the clusters a directory grew by that no writer holds an entry in.
void FatImage::drop_unused_growth(Directory* directory) {
  uint32_t per_cluster = cluster_bytes() / kFatEntryBytes;
  while (directory->clusters.size() > directory->linked) {
    uint32_t first = directory->slots() - per_cluster;
    for (uint32_t index = first; index < directory->slots(); ++index)
      if (directory->held[index])
        return;
    release(directory->clusters.back());
    directory->clusters.pop_back();
    directory->bytes.resize(size_t{first} * kFatEntryBytes);
    directory->held.resize(first);
  }
}

const uint8_t* FatImage::entry_at(const Directory& directory, uint32_t index) const {
  return index < directory.end ? directory.entry(index) : nullptr;
}

// Whether file (as listed) is still in its place.
bool FatImage::holds(const FatEntry& file, Directory** directory, FatStatus* status) {
  *directory = this->directory(file.directory, status);
  if (!*directory)
    return false;
  const uint8_t* entry = entry_at(**directory, file.index);
  if (!entry || is_hidden_from_listing(entry) ||
      memcmp(entry, file.short_name, kShortNameBytes) != 0 ||
      entry_word(entry, kEntryCluster) != file.first_cluster) {
    *status = FatStatus::kNotFound;
    return false;
  }
  return true;
}

// Whether a writer makes a file of the folded short name in directory.
bool FatImage::is_short_name_written(uint32_t directory, const uint8_t* folded) const {
  for (const FatWriter* other : writers_)
    if (other->directory_ == directory && has_name(other->short_name_, folded))
      return true;
  return false;
}

// Whether another writer makes writer's file: its short name, or its long name.
bool FatImage::is_written(uint32_t directory, const FatWriter& writer) const {
  if (is_short_name_written(directory, writer.folded_name_))
    return true;
  if (writer.long_name_.empty())
    return false;
  for (const FatWriter* other : writers_)
    if (other->directory_ == directory && other->long_name_ == writer.long_name_)
      return true;
  return false;
}

// Gives a new file BASE~N.EXT of the short name it came with, for the
// smallest N that no entry of the directory and no other writer holds,
// and its long entries the checksum of that name.
bool FatImage::take_fresh_alias(const Directory& directory, FatWriter* writer) const {
  uint8_t* name = writer->short_name_;
  size_t base = kBaseBytes;
  while (base > 0 && name[base - 1] == ' ')
    --base;
  // Its own ~N goes.
  size_t digits = base;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
    --digits;
  if (digits > 0 && digits < base && name[digits - 1] == '~')
    base = digits - 1;
  for (unsigned number = 1; number < 10000000; ++number) {
    char tail[kBaseBytes + 1];
    size_t tail_size = static_cast<size_t>(snprintf(tail, sizeof tail, "~%u", number));
    size_t kept = std::min(base, kBaseBytes - tail_size);
    uint8_t alias[kShortNameBytes];
    memset(alias, ' ', kBaseBytes);
    memcpy(alias, name, kept);
    memcpy(alias + kept, tail, tail_size);
    memcpy(alias + kBaseBytes, name + kBaseBytes, kShortNameBytes - kBaseBytes);
    uint8_t folded[kShortNameBytes];
    fold_name(alias, folded);
    if (directory.named(folded) < directory.end ||
        is_short_name_written(writer->directory_, folded))
      continue;
    memcpy(name, alias, kShortNameBytes);
    memcpy(writer->folded_name_, folded, kShortNameBytes);
    uint8_t checksum = short_name_checksum(alias);
    for (size_t at = kLongChecksum; at < writer->long_entries_.size(); at += kFatEntryBytes)
      writer->long_entries_[at] = checksum;
    return true;
  }
  return false;
}

namespace {

void fill_entry(const uint8_t* entry, uint32_t directory, uint32_t index, const LongNameRun& run,
                FatEntry* file) {
  short_name_text(entry, file->name);
  memcpy(file->short_name, entry, kShortNameBytes);
  file->attributes = entry[kEntryAttributes];
  file->case_bits = entry[kEntryCase];
  file->size = entry_long(entry, kEntrySize);
  file->date = entry_word(entry, kEntryDate);
  file->time = entry_word(entry, kEntryTime);
  file->first_cluster = entry_word(entry, kEntryCluster);
  file->directory = directory;
  file->index = index;
  file->long_entries = 0;
  file->long_name.clear();
  run.take(&file->long_name, &file->long_entries);
}

}  // namespace

FatStatus FatImage::list(uint32_t directory_cluster, std::vector<FatEntry>* entries) {
  entries->clear();
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  LongNameRun run;
  for (uint32_t index = 0; index < directory->end; ++index) {
    const uint8_t* entry = directory->entry(index);
    run.add(entry);
    if (is_hidden_from_listing(entry))
      continue;
    entries->emplace_back();
    fill_entry(entry, directory_cluster, index, run, &entries->back());
  }
  return FatStatus::kOk;
}

FatStatus FatImage::find(uint32_t directory_cluster, const char* name, FatEntry* file) {
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  uint8_t field[kShortNameBytes];
  if (!short_name_field(name, field))
    return FatStatus::kNotFound;
  uint32_t index = directory->named(field);
  if (index >= directory->end)
    return FatStatus::kNotFound;
  // A long name is whole within the entries right before it: a run starts
  // afresh at its first entry, and has at most kMaxLongEntries.
  uint32_t start = index;
  while (start > 0 && index - start < kMaxLongEntries &&
         is_long_name_entry(directory->entry(start - 1)) &&
         directory->entry(start - 1)[0] != kEntryDeleted)
    --start;
  LongNameRun run;
  for (uint32_t at = start; at <= index; ++at)
    run.add(directory->entry(at));
  fill_entry(directory->entry(index), directory_cluster, index, run, file);
  return FatStatus::kOk;
}

// ---- Files

std::unique_ptr<FatReader> FatImage::open_file(const FatEntry& file) {
  Directory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status) || file.is_directory())
    return nullptr;
  std::unique_ptr<FatReader> reader(new FatReader(this, file.first_cluster, file.size));
  readers_.push_back(reader.get());
  return reader;
}

std::unique_ptr<FatWriter> FatImage::create(uint32_t directory_cluster, const FatNewFile& file,
                                            FatStatus* status) {
  *status = FatStatus::kOk;
  Directory* directory = this->directory(directory_cluster, status);
  if (!directory)
    return nullptr;
  std::unique_ptr<FatWriter> writer(new FatWriter(this, directory_cluster, file));
  *status = name_new_file(directory, writer.get());
  if (*status != FatStatus::kOk)
    return nullptr;
  if (writer->existing_) {
    writers_.push_back(writer.get());
    return writer;
  }
  uint32_t count = writer->entry_count();
  *status = find_slots(directory, count, &writer->slot_);
  if (*status != FatStatus::kOk)
    return nullptr;
  for (uint32_t slot = writer->slot_; slot < writer->slot_ + count; ++slot)
    directory->held[slot] = 1;
  writers_.push_back(writer.get());
  return writer;
}

// Which file of the directory writer makes, by the rule create() gives: an
// existing one (writer->existing_, at writer->slot_), or a new one, with
// the fresh alias it may need.
FatStatus FatImage::name_new_file(Directory* directory, FatWriter* writer) {
  const uint8_t* name = writer->short_name_;
  if (read_only_ || name[0] == kEntryEnd || name[0] == ' ' || name[0] == '.' ||
      writer->long_entries_.size() > kMaxLongEntries * kFatEntryBytes ||
      !folded_long_name(writer->long_entries_, name, &writer->long_name_))
    return FatStatus::kDenied;
  uint8_t* field = writer->folded_name_;
  fold_name(name, field);
  bool has_long_name = !writer->long_name_.empty();
  uint32_t index = has_long_name ? directory->long_named(writer->long_name_) : directory->end;
  if (index >= directory->end) {
    index = directory->named(field);
    std::u16string held;
    uint32_t held_entries = 0;
    if (index < directory->end && directory->long_name_at(index, &held, &held_entries)) {
      if (has_long_name) {
        // The short name is another long name's: the new file takes its own.
        if (!take_fresh_alias(*directory, writer))
          return FatStatus::kNoEntry;
        index = directory->end;
      } else if (!is_only_short_name(held, directory->entry(index))) {
        writer->dropped_ = held_entries;
      }
    }
  }
  if (index < directory->end) {
    const uint8_t* entry = directory->entry(index);
    if (entry[kEntryAttributes] & (kAttrDirectory | kAttrVolume | kAttrReadOnly))
      return FatStatus::kDenied;
    writer->existing_ = true;
    writer->slot_ = index;
    memcpy(writer->short_name_, entry, kShortNameBytes);  // kept as it is stored
    fold_name(entry, field);
    writer->long_entries_.clear();
  }
  if (is_written(writer->directory_, *writer))
    return FatStatus::kDenied;
  return FatStatus::kOk;
}

FatStatus FatImage::entries_to_create(uint32_t directory_cluster, const FatNewFile& file,
                                      uint32_t* count) {
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  // Named as create() names it, and dropped as one that create() refused.
  FatWriter writer(this, directory_cluster, file);
  status = name_new_file(directory, &writer);
  if (status != FatStatus::kOk)
    return status;
  *count = writer.existing_ ? 0 : writer.entry_count();
  return FatStatus::kOk;
}

// The longest run that find_slots() could give without growing, since it
// takes the first run long enough; a directory grows only past the root,
// and not past DOS's limit.
FatStatus FatImage::directory_room(uint32_t directory_cluster, uint32_t* free_run,
                                   uint32_t* per_cluster) {
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  uint32_t longest = 0;
  uint32_t run = 0;
  for (uint32_t index = std::min(directory->first_free, directory->slots());
       index < directory->slots(); ++index) {
    if (run > 0 && !follows_on_disk(*directory, index))
      run = 0;
    run = is_free_slot(*directory, index) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  *free_run = longest;
  bool grows = directory_cluster != kRootDirectory &&
               directory->bytes.size() + cluster_bytes() <= kMostDirectoryBytes;
  *per_cluster = grows ? cluster_bytes() / kFatEntryBytes : 0;
  return FatStatus::kOk;
}

FatStatus FatImage::commit(FatWriter* writer, uint16_t date, uint16_t time) {
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(writer->directory_, &status);
  if (!directory)
    return status;
  uint32_t long_count = static_cast<uint32_t>(writer->long_entries_.size() / kFatEntryBytes);
  uint32_t index = writer->slot_ + long_count;
  // Taken before the new chain is marked: a chain that lies may run into
  // clusters the copy took.
  std::vector<uint32_t> old_chain;
  if (writer->existing_) {
    const uint8_t* old = entry_at(*directory, index);
    if (!old || memcmp(old, writer->short_name_, kShortNameBytes) != 0)
      return FatStatus::kNotFound;
    old_chain = chain_from(entry_word(old, kEntryCluster));
  }

  // The chain, and the clusters its directory grew by, in memory. The
  // chain's clusters were free; what growth links over is kept for undo.
  const ClusterChain& chain = writer->chain_;
  link_chain(chain);
  std::vector<std::pair<uint32_t, uint32_t>> undo;
  auto link = [&](uint32_t cluster, uint32_t next) {
    undo.emplace_back(cluster, next_of(cluster));
    set_next(cluster, next);
  };
  const std::vector<uint32_t>& grown = directory->clusters;
  for (size_t i = directory->linked; i < grown.size(); ++i) {
    link(grown[i - 1], grown[i]);
    if (i + 1 == grown.size())
      link(grown[i], kEndOfChain);
  }
  auto undo_fat = [&]() {
    for (auto step = undo.rbegin(); step != undo.rend(); ++step)
      set_next(step->first, step->second);
    unlink_chain(chain);
    write_fats();
  };

  // Nothing that follows the writes may run out of memory.
  if (!writer->existing_)
    directory->names.reserve(directory->names.size() + 1);

  // Then the entries: long ones, the short one last. A new file's entries
  // past the directory's end mark the free entries before them deleted, so
  // that no 00h hides them, and end with a 00h again. In a deleted file's
  // place, the long-name entries it left are marked deleted with it, or
  // they would stand before the new one as a long name that is not its own.
  uint32_t from = index - writer->dropped_, to = index + 1;
  uint32_t orphans = writer->slot_;
  if (!writer->existing_) {
    orphans = directory->orphans_before(writer->slot_);
    from = std::min({writer->slot_, directory->end, orphans});
    if (to >= directory->end && to < directory->slots() && directory->entry(to)[0] != kEntryEnd)
      ++to;
  }
  std::vector<uint8_t>& before = entries_before_;
  before.assign(directory->entry(from),
                directory->entry(from) + size_t{to - from} * kFatEntryBytes);
  for (uint32_t gap = from; gap < writer->slot_; ++gap)
    if (gap >= directory->end || gap >= orphans)
      directory->entry(gap)[0] = kEntryDeleted;
  if (!writer->existing_ && to > index + 1)
    memset(directory->entry(index + 1), 0, kFatEntryBytes);
  if (long_count > 0)
    memcpy(directory->entry(writer->slot_), writer->long_entries_.data(),
           writer->long_entries_.size());
  // A long name that named other data goes; the short entry then shows
  // the new file's case.
  for (uint32_t stale = from; stale < index && writer->dropped_ > 0; ++stale)
    directory->entry(stale)[0] = kEntryDeleted;
  uint8_t* entry = directory->entry(index);
  if (!writer->existing_)
    memcpy(entry, writer->short_name_, kShortNameBytes);
  if (!writer->existing_ || writer->dropped_ > 0)
    entry[kEntryCase] = writer->case_bits_;
  fill_new_entry(entry, chain.empty() ? kFreeCluster : chain.first_cluster(), writer->size_, date,
                 time);
  auto undo_entries = [&](bool written) {
    std::copy(before.begin(), before.end(), directory->entry(from));
    if (written)
      write_entries(*directory, from, to, false);
    undo_fat();
  };
  // The FATs first, then the entries: in one write where the root follows
  // the FATs. The entries lie together on disk; the deleted marks before
  // them may not, and go last: until then the file stays behind the 00h.
  if (is_root_after_fats(*directory, to)) {
    if (!write_fats_through_root(*directory, to)) {
      undo_entries(true);
      return FatStatus::kIoError;
    }
  } else if (write_fats() != FatStatus::kOk) {
    undo_entries(false);
    return FatStatus::kIoError;
  } else if (write_entries(*directory, from, to, true) != FatStatus::kOk) {
    undo_entries(true);
    return FatStatus::kIoError;
  }
  if (!writer->existing_) {
    directory->end = std::max(directory->end, index + 1);
    directory->names.add(writer->folded_name_, index);
    directory->index_long_name(writer->long_name_, index);
    directory->freed(orphans);
  }
  if (writer->dropped_ > 0) {
    directory->long_names_indexed = false;
    directory->freed(from);
  }

  keep_chain(chain);
  count_linked(chain, *directory);
  for (size_t i = directory->linked; i < grown.size(); ++i)
    reserved_[grown[i]] = 0;
  directory->linked = grown.size();
  if (!writer->existing_)
    std::fill(directory->held.begin() + writer->slot_, directory->held.begin() + index + 1, 0);
  writer->chain_.clear();
  forget(writer);

  // The old chain, once nothing refers to it; a failed write of it is
  // tried again at close, and the copy is whole either way.
  free_chain(old_chain);
  return FatStatus::kOk;
}

void FatImage::abort(FatWriter* writer) {
  // One that create() refused holds nothing.
  if (std::find(writers_.begin(), writers_.end(), writer) == writers_.end()) {
    writer->image_ = nullptr;
    return;
  }
  release_chain(writer->chain_);
  writer->chain_.clear();
  FatStatus status;
  Directory* directory = this->directory(writer->directory_, &status);
  if (directory && !writer->existing_) {
    uint32_t count = static_cast<uint32_t>(writer->long_entries_.size() / kFatEntryBytes) + 1;
    std::fill(directory->held.begin() + writer->slot_,
              directory->held.begin() + writer->slot_ + count, 0);
    directory->freed(writer->slot_);
    drop_unused_growth(directory);
  }
  forget(writer);
}

FatStatus FatImage::set_time(const FatEntry& file, uint16_t date, uint16_t time) {
  Directory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status))
    return status;
  if (read_only_)
    return FatStatus::kDenied;
  uint8_t* entry = directory->entry(file.index);
  uint8_t before[kFatEntryBytes];
  memcpy(before, entry, sizeof before);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
  if (write_entries(*directory, file.index, file.index + 1, false) != FatStatus::kOk) {
    memcpy(entry, before, sizeof before);
    return FatStatus::kIoError;
  }
  return FatStatus::kOk;
}

FatStatus FatImage::remove(const FatEntry& file) {
  Directory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status))
    return status;
  if (read_only_ || (file.attributes & (kAttrDirectory | kAttrReadOnly)))
    return FatStatus::kDenied;
  for (FatWriter* writer : writers_)
    if (writer->existing_ && writer->directory_ == file.directory && writer->slot_ == file.index)
      return FatStatus::kDenied;
  // Its long-name entries as they stand now.
  LongNameRun run;
  for (uint32_t index = 0; index <= file.index; ++index)
    run.add(directory->entry(index));
  std::u16string long_name;
  uint32_t long_entries = 0;
  run.take(&long_name, &long_entries);

  uint32_t from = file.index - long_entries, to = file.index + 1;
  std::vector<uint8_t> before(directory->entry(from),
                              directory->entry(from) + size_t{to - from} * kFatEntryBytes);
  for (uint32_t index = from; index < to; ++index)
    directory->entry(index)[0] = kEntryDeleted;
  // The long-name entries first: the short one is never on disk without them.
  if (write_entries(*directory, from, to, false) != FatStatus::kOk) {
    std::copy(before.begin(), before.end(), directory->entry(from));
    return FatStatus::kIoError;
  }
  if (long_entries > 0)
    directory->long_names_indexed = false;
  // A broken image may hold the name twice: the next one is found now.
  uint8_t field[kShortNameBytes];
  fold_name(file.short_name, field);
  if (directory->names.find(field) == file.index) {
    directory->names.remove(field);
    directory->index_name(field, file.index + 1);
  }
  directory->freed(from);
  return free_chain(chain_from(file.first_cluster));
}

void FatImage::forget(FatReader* reader) {
  readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
  reader->image_ = nullptr;
}

void FatImage::forget(FatWriter* writer) {
  writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
  writer->image_ = nullptr;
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
  return move_parts(pwritev, fd_, parts, count, static_cast<off_t>(offset)) == size;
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

// ---- ClusterChain

uint32_t ClusterChain::last_cluster() const {
  const Run& last = more_.empty() ? first_ : more_.back();
  return last.start + last.count - 1;
}

void ClusterChain::add(uint32_t start, uint32_t count) {
  if (count == 0)
    return;
  if (empty()) {
    first_ = {start, count};
    return;
  }
  Run& last = last_run();
  if (last.start + last.count == start)
    last.count += count;
  else
    more_.push_back({start, count});
}

void ClusterChain::clear() {
  first_ = {0, 0};
  more_.clear();
}

// ---- FatReader

FatReader::FatReader(FatImage* image, uint32_t first_cluster, uint32_t size)
    : image_(image), cluster_(first_cluster), size_(size) {}

FatReader::~FatReader() {
  if (image_)
    image_->forget(this);
}

// The cluster after cluster, if the chain goes on there, to a cluster it
// has not been through.
bool FatReader::follow(uint32_t cluster, uint32_t* next) {
  if (seen_.empty()) {
    seen_.resize(size_t{image_->layout_.last_cluster()} + 1);
    seen_[cluster] = true;
  }
  *next = image_->next_of(cluster);
  if (!image_->layout_.is_cluster(*next) || seen_[*next])
    return false;
  seen_[*next] = true;
  return true;
}

// Whether cluster can hold the file's data: in the volume, and marked in
// the FAT as part of a chain.
bool FatReader::is_member(uint32_t cluster) const {
  if (!image_->layout_.is_cluster(cluster))
    return false;
  uint32_t next = image_->next_of(cluster);
  return image_->layout_.is_cluster(next) || is_chain_end(next);
}

long FatReader::read(void* buffer, size_t size) {
  if (!image_ || failed_)
    return -1;
  const FatLayout& layout = image_->layout_;
  uint32_t cluster_bytes = layout.cluster_bytes;
  size_t want = std::min<size_t>(size, size_ - position_);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < want) {
    if ((at_boundary_ && !follow(cluster_, &cluster_)) || !is_member(cluster_)) {
      failed_ = true;
      return -1;
    }
    at_boundary_ = false;
    // Through the clusters that follow one another on disk, in one read.
    uint32_t start = cluster_;
    size_t run = std::min<size_t>(cluster_bytes - position_ % cluster_bytes, want - done);
    bool jumped = false;
    while (done + run < want) {
      uint32_t next;
      if (!follow(cluster_, &next) || !is_member(next)) {
        failed_ = true;
        return -1;
      }
      if (next != cluster_ + 1) {
        cluster_ = next;
        jumped = true;
        break;
      }
      cluster_ = next;
      run += std::min<size_t>(cluster_bytes, want - done - run);
    }
    if (!image_->read_at(layout.cluster_offset(start) + position_ % cluster_bytes, out + done,
                         run)) {
      failed_ = true;
      return -1;
    }
    done += run;
    position_ += static_cast<uint32_t>(run);
    at_boundary_ = !jumped && position_ % cluster_bytes == 0;
  }
  return static_cast<long>(done);
}

// ---- FatWriter

FatWriter::FatWriter(FatImage* image, uint32_t directory, const FatNewFile& file)
    : image_(image), directory_(directory), case_bits_(file.case_bits) {
  memcpy(short_name_, file.short_name, kShortNameBytes);
  if (short_name_[0] == kEntryDeleted)
    short_name_[0] = kEntryE5;
  if (file.long_entries)
    long_entries_.assign(file.long_entries,
                         file.long_entries + file.long_entry_count * kFatEntryBytes);
}

FatWriter::~FatWriter() { abort(); }

void FatWriter::abort() {
  if (image_)
    image_->abort(this);
}

// The last cluster's bytes, zeros at first; made only when a part cluster
// must be kept, which a copy straight from a descriptor never needs.
uint8_t* FatWriter::tail() {
  if (tail_.empty())
    tail_.resize(image_->cluster_bytes());
  return tail_.data();
}

bool FatWriter::put_tail() {
  return image_->write_at(image_->layout_.cluster_offset(chain_.last_cluster()), tail(),
                          image_->cluster_bytes());
}

long FatWriter::write(const void* data, size_t size) {
  if (!image_ || failed_)
    return -1;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t cluster_bytes = image_->cluster_bytes();
  size = std::min<size_t>(size, kMostFileBytes - size_);
  size_t taken = 0;
  while (taken < size) {
    size_t left = size - taken;
    if (tail_bytes_ > 0 || left < cluster_bytes) {
      uint32_t cluster, count;
      if (tail_bytes_ == 0) {
        if (!image_->reserve_run(1, &cluster, &count))
          break;
        chain_.add(cluster, 1);
      }
      size_t part = std::min<size_t>(cluster_bytes - tail_bytes_, left);
      memcpy(tail() + tail_bytes_, in + taken, part);
      tail_on_disk_ = false;
      tail_bytes_ += static_cast<uint32_t>(part);
      taken += part;
      if (tail_bytes_ == cluster_bytes) {
        if (!put_tail()) {
          failed_ = true;
          return -1;
        }
        tail_bytes_ = 0;
      }
      continue;
    }
    // Whole clusters go straight from the caller's bytes, a run at a time;
    // a part cluster at the end goes with them when the run reaches it,
    // and is kept too, in case more bytes follow.
    uint32_t start, count;
    uint32_t wanted = static_cast<uint32_t>((left + cluster_bytes - 1) / cluster_bytes);
    if (!image_->reserve_run(wanted, &start, &count))
      break;
    size_t bytes = std::min(left, size_t{count} * cluster_bytes);
    size_t part = bytes % cluster_bytes;
    chain_.add(start, count);
    bool written = part == 0
                       ? image_->write_at(image_->layout_.cluster_offset(start), in + taken, bytes)
                       : image_->write_padded_at(image_->layout_.cluster_offset(start),
                                                 in + taken, bytes, size_t{count} * cluster_bytes);
    if (!written) {
      failed_ = true;
      return -1;
    }
    if (part > 0) {
      memcpy(tail(), in + taken + bytes - part, part);
      tail_bytes_ = static_cast<uint32_t>(part);
      tail_on_disk_ = true;
    }
    taken += bytes;
  }
  size_ += static_cast<uint32_t>(taken);
  return static_cast<long>(taken);
}

bool FatWriter::write_from(int from, uint32_t size, uint32_t* moved, bool* at_end) {
  if (!image_ || failed_ || size_ > 0 || !chain_.empty() || size == 0 || size >= kMostFileBytes)
    return false;
  uint32_t cluster_bytes = image_->cluster_bytes();
  uint32_t wanted = static_cast<uint32_t>((uint64_t{size} + cluster_bytes - 1) / cluster_bytes);
  uint32_t start, count;
  bool zeroed = false;
  if (!image_->reserve_run(wanted, &start, &count, &zeroed))
    return false;
  if (count < wanted || !zeroed) {
    image_->release_run(start, count);
    return false;
  }
  uint64_t room = uint64_t{count} * cluster_bytes;
  uint64_t asked = std::min<uint64_t>(room, uint64_t{size} + 1);
  uint64_t offset = image_->layout_.cluster_offset(start);
  uint64_t done = 0;
  bool ended = false;
  while (done < asked) {
    ssize_t got = image_->copy_in(from, offset + done, static_cast<size_t>(asked - done));
    if (got < 0 && done == 0) {
      // The kernel will not (another file system): the buffer does it all.
      image_->release_run(start, count);
      return false;
    }
    if (got <= 0) {
      ended = got == 0;  // an error is the buffer's to find
      break;
    }
    done += static_cast<uint64_t>(got);
    if (done == size && asked > size) {
      ended = true;  // short of the byte more
      break;
    }
  }
  keep_moved(start, count, static_cast<uint32_t>(done), ended);
  *moved = static_cast<uint32_t>(done);
  *at_end = ended;
  return true;
}

// After moved bytes went into the run of count clusters from start: the
// clusters they fill are the file's, the others go back, and a part cluster
// at the end is the tail, read back when more bytes may follow.
void FatWriter::keep_moved(uint32_t start, uint32_t count, uint32_t moved, bool at_end) {
  uint32_t cluster_bytes = image_->cluster_bytes();
  uint32_t used = static_cast<uint32_t>((uint64_t{moved} + cluster_bytes - 1) / cluster_bytes);
  chain_.add(start, used);
  image_->release_run(start + used, count - used);
  size_ = moved;
  tail_bytes_ = moved % cluster_bytes;
  tail_on_disk_ = true;  // zeros after it, as the cluster held
  if (tail_bytes_ > 0 && !at_end &&
      !image_->read_at(image_->layout_.cluster_offset(chain_.last_cluster()), tail(), tail_bytes_))
    failed_ = true;
}

FatStatus FatWriter::commit(uint16_t date, uint16_t time) {
  if (!image_ || failed_)
    return FatStatus::kIoError;
  if (tail_bytes_ > 0 && !tail_on_disk_) {
    memset(tail() + tail_bytes_, 0, image_->cluster_bytes() - tail_bytes_);
    if (!put_tail()) {
      failed_ = true;
      return FatStatus::kIoError;
    }
    tail_bytes_ = 0;
  }
  return image_->commit(this, date, time);
}
