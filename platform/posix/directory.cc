#include "platform/posix/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/posix/dos_name.h"

namespace {

const long kNanosecond = 1000000000L;

// A file system stamps times from a clock that moves in ticks (a few
// milliseconds on Linux; whole seconds, or two, when the stored time has no
// fraction). A directory listed within a tick of its time may change again
// without a new time, so such a listing is read again at the next use. A
// time further off, even ahead, changes with the next change.
bool changed_recently(const timespec& mtime) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    return true;
  long long tick = mtime.tv_nsec == 0 ? 2 * kNanosecond : kNanosecond / 50;
  long long age = (static_cast<long long>(now.tv_sec) - mtime.tv_sec) * kNanosecond +
                  (now.tv_nsec - mtime.tv_nsec);
  return age < tick && age > -tick;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Host names in byte order.
bool read_names(int fd, std::vector<std::string>* names) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(dir))
    if (!is_dot_or_dot_dot(entry->d_name))
      names->emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

std::unordered_map<std::string, std::unique_ptr<Directory>>& cache() {
  static std::unordered_map<std::string, std::unique_ptr<Directory>> directories;
  return directories;
}

}  // namespace

const DirectoryEntry* Directory::find(const std::string& dos_name) const {
  auto found = by_dos_name_.find(dos_name);
  return found == by_dos_name_.end() ? nullptr : &entries_[found->second];
}

void Directory::added(const std::string& host_name) {
  entries_.push_back({host_name, std::string()});
  size_t index = entries_.size() - 1;
  if (!take_own_name(index))
    give_alias(index);
  take_time();
}

void Directory::removed(const DirectoryEntry* entry) {
  size_t index = static_cast<size_t>(entry - entries_.data());
  by_dos_name_.erase(entries_[index].dos_name);
  entries_[index].dos_name.clear();
  take_time();
}

bool Directory::load() {
  loaded_ = false;
  entries_.clear();
  by_dos_name_.clear();
  alias_numbers_.clear();

  int fd = open(host_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  if (!read_names(fd, &names))
    return false;

  entries_.reserve(names.size());
  by_dos_name_.reserve(names.size());
  // 8.3 names take their own names first, so that no alias takes one.
  std::vector<size_t> unnamed;
  for (std::string& name : names) {
    entries_.push_back({std::move(name), std::string()});
    if (!take_own_name(entries_.size() - 1))
      unnamed.push_back(entries_.size() - 1);
  }
  for (size_t index : unnamed)
    give_alias(index);

  device_ = st.st_dev;
  inode_ = st.st_ino;
  mtime_ = st.st_mtim;
  racy_ = changed_recently(mtime_);
  loaded_ = true;
  return true;
}

bool Directory::is_current() const {
  if (!loaded_ || racy_)
    return false;
  struct stat st;
  return stat(host_path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
         same_time(st.st_mtim, mtime_);
}

void Directory::take_time() {
  struct stat st;
  if (stat(host_path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    mtime_ = st.st_mtim;
  else
    loaded_ = false;
}

// An 8.3 host name is its own DOS name, unless a case twin has it already.
bool Directory::take_own_name(size_t index) {
  DirectoryEntry& entry = entries_[index];
  if (!is_short_name(entry.host_name))
    return false;
  std::string dos_name = dos_upper(entry.host_name);
  if (!by_dos_name_.emplace(dos_name, index).second)
    return false;
  entry.dos_name = std::move(dos_name);
  return true;
}

// Gives entries_[index] the alias BASE~N.EXT with the smallest N that no
// other name in the directory has.
void Directory::give_alias(size_t index) {
  AliasParts parts = alias_parts(entries_[index].host_name);
  unsigned& number = alias_numbers_[parts.base + "." + parts.ext];
  for (;;) {
    std::string alias = alias_name(parts, ++number);
    if (alias.empty())
      return;  // every number is taken: the name stays out of DOS's sight
    if (by_dos_name_.emplace(alias, index).second) {
      entries_[index].dos_name = std::move(alias);
      return;
    }
  }
}

Directory* directory_at(const std::string& host_path) {
  std::unique_ptr<Directory>& slot = cache()[host_path];
  if (!slot)
    slot.reset(new Directory(host_path));
  if (slot->is_current() || slot->load())
    return slot.get();
  cache().erase(host_path);
  return nullptr;
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

void reset_directory_cache() { cache().clear(); }
