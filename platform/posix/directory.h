// The DOS names of one host directory, kept for the whole run: the driver
// resolves two paths for each of many copies, so a directory is listed once
// and listed again only when it changed; and a host name keeps the DOS name
// it was first given, as a long-name file system stores it, whatever else
// comes and goes.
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

struct DirectoryEntry {
  std::string host_name;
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

  // The present entry whose DOS name or alias is dos_name (upper case), or null.
  const DirectoryEntry* find(const std::string& dos_name) const;

  // This process created or removed a name here: the listing follows, and
  // takes the directory's new time so that it is not read again. A name
  // created by its DOS name is found by it, even where a name gone held it.
  void added(const std::string& host_name);
  void removed(const DirectoryEntry* entry);

 private:
  friend Directory* directory_at(const std::string& host_path);

  bool load();
  bool is_current() const;
  void take_time();
  uint32_t entry_for(std::string host_name);
  void give_dos_name(uint32_t index, bool over_gone);
  bool take_own_name(uint32_t index, bool over_gone);
  void give_alias(uint32_t index);
  void hold(uint32_t index, const std::string& dos_name);

  auto host_name_of() const {
    return [this](uint32_t i) { return std::string_view(entries_[i].host_name); };
  }
  auto dos_name_of() const {
    return [this](uint32_t i) { return std::string_view(entries_[i].dos_name); };
  }

  std::string host_path_;
  std::vector<DirectoryEntry> entries_;
  NameIndex by_host_name_;
  NameIndex by_dos_name_;  // every DOS name given in the run, gone or not
  // Per alias base and extension, the last number tried, so that no alias
  // searches from ~1 again and no number comes twice.
  std::unordered_map<uint64_t, unsigned> alias_numbers_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec mtime_ = {};
  bool loaded_ = false;
  bool racy_ = false;  // changed too recently to trust the listing
};

// The listing of the host directory at host_path, read again when the
// directory is another one or has changed; null when it cannot be listed.
Directory* directory_at(const std::string& host_path);

// directory/name, with one slash between them.
std::string join_path(const std::string& directory, const std::string& name);

// Forgets every listing.
void reset_directory_cache();

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_H_
