// The DOS names of one host directory, kept for the whole run: the driver
// resolves two paths for each of many copies, so a directory is listed once
// and listed again only when someone else changed it; and a host name keeps
// the DOS name it was first given, as a long-name file system stores it,
// whatever else comes and goes.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/dos_name.h"
#include "platform/posix/name_index.h"

// Its host name is kept by its directory (see Directory::host_name).
struct DirectoryEntry {
  uint32_t name_at;             // in the directory's names
  char dos_name[kDosNameSize];  // "": no alias was left for it
  bool present;                 // false: gone, and its DOS name still held

  bool visible() const { return present && dos_name[0] != '\0'; }
};

class Directory {
 public:
  explicit Directory(const std::string& host_path) : host_path_(host_path) {}

  const std::string& host_path() const { return host_path_; }

  // Every name seen in the run, those gone too: the first listing in byte
  // order of host names, then those that came since.
  const std::vector<DirectoryEntry>& entries() const { return entries_; }

  // Good until the next name is added: a copy outlives it.
  const char* host_name(const DirectoryEntry& entry) const {
    return names_.c_str() + entry.name_at;
  }

  // The present entry whose DOS name or alias is dos_name (upper case), or null.
  const DirectoryEntry* find(const std::string& dos_name) const;

  // This process created or removed a name here: the listing follows, and
  // the directory's new time is taken for this change at its next check. A
  // name created by its DOS name is found by it, even where a name gone
  // held it.
  void added(const std::string& host_name);
  void removed(const DirectoryEntry* entry);

  // How many times the directory was read, for tests.
  unsigned reads() const { return reads_; }

 private:
  friend Directory* directory_at(const std::string& host_path);
  friend void check_directories_again();

  bool load();
  bool is_current();
  bool check();
  void took_time(const timespec& mtime);
  bool made_by_this_run(const timespec& mtime) const;
  void changed_here();
  bool is_relative() const { return host_path_[0] != '/'; }
  void add_entry(std::string_view host_name);
  void sort_entries();
  uint32_t entry_for(const std::string& host_name);
  void give_dos_name(uint32_t index, bool over_gone);
  bool take_own_name(uint32_t index, bool over_gone);
  void give_alias(uint32_t index);
  void hold(uint32_t index, const std::string& dos_name);

  std::string_view host_name_at(uint32_t index) const { return host_name(entries_[index]); }
  auto host_name_of() const {
    return [this](uint32_t i) { return host_name_at(i); };
  }
  auto dos_name_of() const {
    return [this](uint32_t i) { return std::string_view(entries_[i].dos_name); };
  }

  std::string host_path_;
  std::vector<DirectoryEntry> entries_;
  std::string names_;  // every host name, each ended by a NUL
  NameIndex by_host_name_;
  NameIndex by_dos_name_;  // every DOS name given in the run, gone or not
  // Per alias base and extension, the last number tried, so that no alias
  // searches from ~1 again and no number comes twice.
  std::unordered_map<uint64_t, unsigned> alias_numbers_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec mtime_ = {};
  long long checked_at_ = 0;      // monotonic: the last read or check
  long long own_change_at_ = 0;   // real time of this run's last change since, or 0
  unsigned reads_ = 0;
  bool loaded_ = false;
  bool check_due_ = false;  // checked at its next use, whenever it was last
  bool racy_ = false;       // a change in the tick of mtime_ may not show in it
};

// The listing of the host directory at host_path; null when it cannot be
// listed. Its time is checked at most once a tick, and it is read again
// when the directory is another one or someone else changed it.
Directory* directory_at(const std::string& host_path);

// Every listing is checked at its next use, however recently it was: the
// user may change the disks while asked for one.
void check_directories_again();

// Changes whenever a listing may have changed, so that what was found in
// the listings stays good while it stays the same.
unsigned long listing_generation();

// A listing is trusted without a look at its directory for this long, in
// nanoseconds of the monotonic clock that checked_clock() reads.
extern const long long kCheckInterval;
long long checked_clock();

// directory/name, with one slash between them.
std::string join_path(const std::string& directory, const std::string& name);

// Forgets every listing.
void reset_directory_cache();

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_H_
