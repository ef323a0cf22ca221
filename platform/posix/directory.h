// The DOS names of one host directory, kept between calls: the driver
// resolves two paths for each of many copies, so a directory is listed once
// and listed again only when it changed.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_H_

#include <sys/types.h>
#include <time.h>

#include <string>
#include <unordered_map>
#include <vector>

struct DirectoryEntry {
  std::string host_name;
  std::string dos_name;  // empty: the name is gone, or no alias was left for it
};

class Directory {
 public:
  explicit Directory(const std::string& host_path) : host_path_(host_path) {}

  const std::string& host_path() const { return host_path_; }

  // Every name in byte order of host names, then those added since.
  const std::vector<DirectoryEntry>& entries() const { return entries_; }

  // The entry whose DOS name or alias is dos_name (upper case), or null.
  const DirectoryEntry* find(const std::string& dos_name) const;

  // This process created or removed a name here: the listing follows, and
  // takes the directory's new time so that it is not read again.
  void added(const std::string& host_name);
  void removed(const DirectoryEntry* entry);

 private:
  friend Directory* directory_at(const std::string& host_path);

  bool load();
  bool is_current() const;
  void take_time();
  bool take_own_name(size_t index);
  void give_alias(size_t index);

  std::string host_path_;
  std::vector<DirectoryEntry> entries_;
  std::unordered_map<std::string, size_t> by_dos_name_;
  // Per alias base and extension, the last number tried, so that no alias
  // searches from ~1 again.
  std::unordered_map<std::string, unsigned> alias_numbers_;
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
