// A FAT12 or FAT16 disk image, read and written in place by the host layer:
// a bare volume or the first FAT partition behind an MBR, locked (flock,
// exclusive) from open to close.
//
// What is on disk at every moment:
// - While a file is written, only its data moves: into clusters that no FAT
//   marks and no other writer holds. A subdirectory that must grow gets a
//   zeroed cluster the same way, unmarked.
// - commit() then writes FAT 1, then FAT 2 (each changed sector once), then
//   the directory entries; for the root, which lies right after the FATs,
//   all in one write, as a write cut short puts down only its first bytes.
//   The entries' write makes a new file appear, or switches an existing one
//   to its new chain, whose old chain is then freed, FAT 1 then FAT 2. A new
//   file's entries lie together on disk, so that one write puts them down.
// - remove() marks the entries E5h, the long-name ones first, then frees
//   the chain in FAT 1, then in FAT 2.
// So a writer that never commits leaves nothing to undo on disk, and
// abort() only frees memory: a signal handler that ends the process need not
// call it. The caller holds the ending signals around commit() and remove();
// a SIGKILL inside them leaves at worst lost clusters, or FATs that differ
// in clusters no entry references (and in the last cluster of a directory
// that grew). Nothing is buffered across calls but FAT sectors whose write
// failed: close() tries those again and releases the lock.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/fat/fat_chains.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/fat/fat_layout.h"

const uint32_t kRootDirectory = 0;  // directories go by first cluster

enum class FatStatus {
  kOk,
  kNotFound,
  kBroken,   // the image's own structures lie: a chain or directory that cannot be read
  kIoError,  // the host refused a read or write
  kNoEntry,  // the directory has no free entry and cannot grow
  kDenied,   // a directory, a label, a read-only file or image, a name being written
};

// One entry of a directory listing.
struct FatEntry {
  char name[kShortNameText];            // as DOS yields it
  uint8_t short_name[kShortNameBytes];  // as stored
  uint8_t attributes;
  uint8_t case_bits;  // kLowerCaseBase, kLowerCaseExt
  uint32_t size;
  uint16_t date;
  uint16_t time;
  uint32_t first_cluster;    // of a subdirectory: the directory to list
  std::u16string long_name;  // empty when no long name stands before it
  uint32_t directory;        // that holds it
  uint32_t index;            // of its short entry there
  uint32_t long_entries;     // before it

  bool is_directory() const;
};

// A new file: its short name (blank-filled, as stored), case bits, and the
// 32-byte entries to place right before its short entry.
struct FatNewFile {
  uint8_t short_name[kShortNameBytes];
  uint8_t case_bits = 0;
  const uint8_t* long_entries = nullptr;
  size_t long_entry_count = 0;
};

// A file's clusters, in order, as runs that follow one another on disk; a
// file of one run, as most copies are, is kept without an allocation.
class ClusterChain {
 public:
  struct Run {
    uint32_t start;
    uint32_t count;
  };

  bool empty() const { return first_.count == 0; }
  size_t runs() const { return empty() ? 0 : 1 + more_.size(); }
  Run run(size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  uint32_t first_cluster() const { return first_.start; }
  uint32_t last_cluster() const;
  // Adds count clusters from start at the end.
  void add(uint32_t start, uint32_t count);
  void clear() {
    first_ = {0, 0};
    more_.clear();
  }

 private:
  Run& last_run() { return more_.empty() ? first_ : more_.back(); }

  Run first_ = {0, 0};
  std::vector<Run> more_;
};

class FatReader;
class FatWriter;

class FatImage {
 public:
  // Opens and locks the image: null with *reason (a text to follow its
  // name) and errno when it cannot be used.
  static std::unique_ptr<FatImage> open(const std::string& path, const char** reason);
  // Locks and reads the image open as fd, a regular file or a block
  // device's medium (its size from the device), which it then owns; null
  // as open() gives it.
  static std::unique_ptr<FatImage> adopt(int fd, bool read_only, const char** reason);
  // Makes path, which must not exist, a fresh floppy and opens it: whole
  // and locked before it appears under path.
  static std::unique_ptr<FatImage> make_floppy(const std::string& path, const FatFloppy& floppy,
                                               const char** reason);
  // A fresh floppy in memory alone, as make_floppy() would make it: its
  // listings and free space are a made one's, and it may take directories
  // (make_directory) before put_on_disk() makes its file. Null for a
  // floppy of no format.
  static std::unique_ptr<FatImage> fresh_floppy(const FatFloppy& floppy);
  ~FatImage();
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

  // Writes out FAT sectors that a failed write left, and releases the
  // lock; readers and writers still open fail from then on, and writers'
  // reservations are dropped. On a block device every change is then on
  // the medium (fsync), whoever else holds the device open. False when a
  // write, that flush or the host's close fails.
  bool close();

  // Puts an image that fresh_floppy() made, with what it holds, under
  // path, which must not exist: whole and locked before it appears there.
  // False with *reason and errno, and the image still in memory.
  bool put_on_disk(const std::string& path, const char** reason);
  // Made by fresh_floppy() and not yet put on disk.
  bool in_memory() const { return in_memory_; }
  // A subdirectory name ("NAME.EXT") of directory in an image in memory,
  // as mmd makes one: its "." and "..", dated date and time, in a cluster
  // taken from the free space; its first cluster to *made.
  FatStatus make_directory(uint32_t directory, const char* name, uint16_t date, uint16_t time,
                           uint32_t* made);

  const FatLayout& layout() const { return layout_; }
  // Opened for reading alone: every change is refused.
  bool is_read_only() const { return read_only_; }
  uint32_t cluster_bytes() const { return layout_.cluster_bytes; }
  // Clusters that no FAT marks, no chain reaches and nothing of this run holds.
  uint32_t free_clusters() const { return free_clusters_; }
  uint64_t free_bytes() const { return uint64_t{free_clusters_} * layout_.cluster_bytes; }

  // The files and subdirectories of a directory, in their order there.
  FatStatus list(uint32_t directory, std::vector<FatEntry>* entries);
  // A file or subdirectory by its short name ("NAME.EXT", any case).
  FatStatus find(uint32_t directory, const char* name, FatEntry* entry);

  // Reads a file that list() or find() gave; null when it is no file.
  std::unique_ptr<FatReader> open_file(const FatEntry& file);
  // Makes a new file, or an existing one's data anew; its data goes in
  // with write() and appears at commit(). As on a long-name file system,
  // a file with long entries is the one of that long name (compared
  // without regard to case), whatever its short name, and keeps its
  // entries; a new one whose short name another long name holds gets a
  // fresh BASE~N of its own. A file without them is the one of its short
  // name, which loses a long name that is more than that short name: the
  // name went with the data it named.
  std::unique_ptr<FatWriter> create(uint32_t directory, const FatNewFile& file, FatStatus* status);
  // The entries that create(directory, file) would take there now: 0 when
  // it writes over an existing file, else the file's long entries and its
  // short one.
  FatStatus entries_to_create(uint32_t directory, const FatNewFile& file, uint32_t* count);
  // What the directory has for new files: the most entries that one
  // create() takes there without growing it, and the entries that each
  // cluster it grows by adds (0 for the root, or at DOS's limit).
  FatStatus directory_room(uint32_t directory, uint32_t* free_run, uint32_t* per_cluster);
  FatStatus set_time(const FatEntry& file, uint16_t date, uint16_t time);
  FatStatus remove(const FatEntry& file);

 private:
  friend class FatReader;
  friend class FatWriter;
  struct LoadedDirectory;

  // fat_image.cc: the image as a whole, and the host file under it.
  FatImage(int fd, bool read_only, const FatLayout& layout);
  static std::unique_ptr<FatImage> owning(int fd, bool read_only, const FatLayout& layout);
  void start_fresh();
  bool write_made(int fd);
  bool within_volume(uint64_t offset, uint64_t size) const;
  bool may_write(uint64_t offset, uint64_t size) const;
  bool read_at(uint64_t offset, void* buffer, size_t size) const;
  bool write_at(uint64_t offset, const void* buffer, size_t size) const;
  ssize_t copy_in(int from, uint64_t offset, size_t size) const;
  bool write_padded_at(uint64_t offset, const void* buffer, size_t size, size_t padded) const;
  bool write_parts_at(uint64_t offset, struct iovec* parts, int count) const;

  // fat_table.cc: the FAT, and the clusters the run holds.
  bool load_fat();
  bool count_chains();
  void set_next(uint32_t cluster, uint32_t next);
  void put_next(uint32_t cluster, uint32_t next);
  void mark_changed(uint32_t first, uint32_t last);
  void link_run(ClusterChain::Run run, uint32_t after);
  bool is_taken(uint32_t cluster) const;
  FatStatus write_fats();
  bool fats_may_agree() const;
  bool fats_fill_their_sectors() const;
  bool write_fat_span(size_t last_bytes, const uint8_t* after, size_t after_bytes);
  bool write_fats_at_once();
  bool reserve_run(uint32_t most, uint32_t* start, uint32_t* count, bool* zeroed = nullptr);
  uint32_t fresh_run(uint32_t cluster, uint32_t limit) const;
  void release(uint32_t cluster);
  void release_run(uint32_t start, uint32_t count);
  void release_chain(const ClusterChain& chain);
  std::vector<uint32_t> chain_from(uint32_t first) const;
  FatStatus free_chain(const std::vector<uint32_t>& chain);
  // fat_image_internal.h, so that every part asks them without a call.
  inline uint32_t next_of(uint32_t cluster) const;
  inline bool fats_fit_a_span() const;
  inline size_t first_dirty_sector() const;
  inline bool fat_changed() const;

  // fat_directory.cc: directories as the run holds them, and names.
  LoadedDirectory* directory(uint32_t first_cluster, FatStatus* status);
  LoadedDirectory* keep_directory(std::unique_ptr<LoadedDirectory> loaded);
  uint64_t entry_offset(const LoadedDirectory& directory, uint32_t index) const;
  FatStatus write_entries(const LoadedDirectory& directory, uint32_t from, uint32_t to,
                          bool last_first);
  bool is_free_slot(const LoadedDirectory& directory, uint32_t index) const;
  bool follows_on_disk(const LoadedDirectory& directory, uint32_t index) const;
  FatStatus find_slots(LoadedDirectory* directory, uint32_t count, uint32_t* first);
  FatStatus grow(LoadedDirectory* directory);
  void drop_unused_growth(LoadedDirectory* directory);
  const uint8_t* entry_at(const LoadedDirectory& directory, uint32_t index) const;
  bool holds(const FatEntry& file, LoadedDirectory** directory, FatStatus* status);
  bool is_short_name_written(uint32_t directory, const uint8_t* folded) const;
  bool is_written(uint32_t directory, const FatWriter& writer) const;
  bool take_fresh_alias(const LoadedDirectory& directory, FatWriter* writer) const;
  FatStatus name_new_file(LoadedDirectory* directory, FatWriter* writer);

  // fat_file.cc: readers and writers let go.
  void forget(FatReader* reader);
  void forget(FatWriter* writer);

  // fat_commit.cc: a writer's switch, or its abort.
  struct Switch;  // commit(), step by step
  FatStatus commit(FatWriter* writer, uint16_t date, uint16_t time);
  void abort(FatWriter* writer);
  void link_chain(const ClusterChain& chain);
  void unlink_chain(const ClusterChain& chain);
  bool is_root_after_fats(const LoadedDirectory& directory, uint32_t to) const;
  bool write_fats_through_root(const LoadedDirectory& root, uint32_t to);
  void keep_chain(const ClusterChain& chain);
  void count_linked(const ClusterChain& chain, const LoadedDirectory& directory);

  int fd_;
  bool read_only_;
  bool in_memory_ = false;
  FatFloppy floppy_ = {};  // of an image in memory: what put_on_disk() writes
  FatLayout layout_;
  std::vector<uint8_t> fat_;        // FAT 1, the sectors that hold entries
  std::vector<uint8_t> fat_dirty_;  // per sector of fat_
  std::vector<uint8_t> reserved_;   // per cluster: held by this run, not yet marked
  std::vector<uint8_t> zeroed_;     // per cluster: nothing but zeros (a floppy this run made)
  FatChains chains_;                // of an image opened: what its entries' chains reach
  bool fats_agree_ = false;         // every FAT is FAT 1, to its last sector
  uint32_t free_clusters_ = 0;
  uint32_t next_free_ = kFirstCluster;
  std::unordered_map<uint32_t, std::unique_ptr<LoadedDirectory>> directories_;
  LoadedDirectory* last_directory_ = nullptr;  // of directories_, the one last asked for
  std::vector<FatReader*> readers_;
  std::vector<FatWriter*> writers_;
  std::vector<uint8_t> entries_before_;  // what commit() puts back on failure
};

// Reads a file along its chain, up to its size.
class FatReader {
 public:
  ~FatReader();
  FatReader(const FatReader&) = delete;
  FatReader& operator=(const FatReader&) = delete;

  // Bytes read, 0 at the end, -1 when its chain ends early, loops, leaves
  // the volume or meets a free or bad cluster, or the image cannot be read.
  long read(void* buffer, size_t size);

 private:
  friend class FatImage;
  FatReader(FatImage* image, uint32_t first_cluster, uint32_t size);
  bool follow(uint32_t cluster, uint32_t* next);
  bool is_member(uint32_t cluster) const;

  FatImage* image_;
  uint32_t cluster_;
  uint32_t size_;
  uint32_t position_ = 0;
  std::vector<bool> seen_;    // clusters the chain has been through, once it goes on
  bool at_boundary_ = false;  // position_ ends cluster_, so the next byte is in the next
  bool failed_ = false;
};

// Writes a new file's data; the file appears only at commit().
class FatWriter {
 public:
  ~FatWriter();  // aborts unless committed
  FatWriter(const FatWriter&) = delete;
  FatWriter& operator=(const FatWriter&) = delete;

  // Bytes taken: all of them, fewer when no cluster is left (or the file
  // would pass 4 GiB - 1), -1 when the image cannot be written.
  long write(const void* data, size_t size);
  // The first bytes of the file straight from the host descriptor from, in
  // the kernel (copy_file_range), into free clusters that follow one another
  // and hold only zeros, so that the last one needs no padding: the size
  // bytes that from held when opened, and where the last cluster has room
  // for it, the byte more whose absence shows the end. False, with nothing
  // done, unless the writer holds nothing yet and such clusters are free or
  // the kernel takes the first bytes; else *moved gets the bytes taken and
  // *at_end whether the source ended with them, and write() takes the rest.
  bool write_from(int from, uint32_t size, uint32_t* moved, bool* at_end);
  // The switch, with the file's date and time: FatStatus::kOk, and the
  // writer is done; otherwise nothing of the file is on disk.
  FatStatus commit(uint16_t date, uint16_t time);
  // Drops what the writer holds; writes nothing.
  void abort();
  uint32_t size() const { return size_; }
  // The short name the file has once committed (blank-filled, as stored).
  const uint8_t* short_name() const { return short_name_; }

 private:
  friend class FatImage;
  FatWriter(FatImage* image, uint32_t directory, const FatNewFile& file);
  // Its entries, once made: its long ones and its short one.
  uint32_t entry_count() const {
    return static_cast<uint32_t>(long_entries_.size() / kFatEntryBytes) + 1;
  }
  uint8_t* tail();
  bool put_tail();
  void keep_moved(uint32_t start, uint32_t count, uint32_t moved, bool at_end);

  FatImage* image_;
  uint32_t directory_;
  uint8_t short_name_[kShortNameBytes];
  uint8_t folded_name_[kShortNameBytes];  // as the directory's index keys the new name
  uint8_t case_bits_;
  std::vector<uint8_t> long_entries_;
  std::u16string long_name_;  // folded, as a directory's long names are keyed; empty for none
  bool existing_ = false;  // its name is taken already: the entry at slot_
  uint32_t dropped_ = 0;   // of an existing one: the long entries before it that go at commit
  uint32_t slot_ = 0;      // of its first entry
  ClusterChain chain_;
  std::vector<uint8_t> tail_;  // the last cluster, not yet full
  uint32_t tail_bytes_ = 0;
  bool tail_on_disk_ = false;  // the tail's bytes are written already, zeros after them
  uint32_t size_ = 0;
  bool failed_ = false;
};

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_IMAGE_H_
