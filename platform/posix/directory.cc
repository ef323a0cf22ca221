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
  uint32_t index = by_dos_name_.find(dos_name, dos_name_of());
  if (index == NameIndex::kNone || !entries_[index].present)
    return nullptr;
  return &entries_[index];
}

void Directory::added(const std::string& host_name) {
  uint32_t index = entry_for(host_name);
  entries_[index].present = true;
  give_dos_name(index, true);
  take_time();
}

void Directory::removed(const DirectoryEntry* entry) {
  entries_[static_cast<size_t>(entry - entries_.data())].present = false;
  take_time();
}

// Names seen before keep their DOS names; names gone stay, so that theirs
// stay taken; new names are named as in a first listing.
bool Directory::load() {
  loaded_ = false;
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

  std::vector<bool> seen(entries_.size(), false);
  if (entries_.empty())
    entries_.reserve(names.size());
  // 8.3 names take their own names first, so that no alias takes one.
  std::vector<uint32_t> unnamed;
  for (std::string& host_name : names) {
    uint32_t index = entry_for(std::move(host_name));
    if (index < seen.size())
      seen[index] = true;
    DirectoryEntry& entry = entries_[index];
    entry.present = true;
    if (entry.dos_name[0] == '\0' && !take_own_name(index, false))
      unnamed.push_back(index);
  }
  for (size_t i = 0; i < seen.size(); ++i)
    if (!seen[i])
      entries_[i].present = false;
  for (uint32_t index : unnamed)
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

// The entry of host_name, made (with no DOS name yet) if it is new.
uint32_t Directory::entry_for(std::string host_name) {
  uint32_t index = by_host_name_.find(host_name, host_name_of());
  if (index != NameIndex::kNone)
    return index;
  index = static_cast<uint32_t>(entries_.size());
  entries_.push_back({std::move(host_name), "", true});
  by_host_name_.put(index, host_name_of());
  return index;
}

void Directory::give_dos_name(uint32_t index, bool over_gone) {
  if (entries_[index].dos_name[0] == '\0' && !take_own_name(index, over_gone))
    give_alias(index);
}

// An 8.3 host name is its own DOS name, unless another name has had it in
// this run (a case twin, or the alias of another file); over_gone lets it
// take the DOS name of a name that is gone.
bool Directory::take_own_name(uint32_t index, bool over_gone) {
  if (!is_short_name(entries_[index].host_name))
    return false;
  std::string dos_name = dos_upper(entries_[index].host_name);
  uint32_t holder = by_dos_name_.find(dos_name, dos_name_of());
  if (holder != NameIndex::kNone && (!over_gone || entries_[holder].present))
    return false;
  hold(index, dos_name);
  if (holder != NameIndex::kNone)
    entries_[holder].dos_name[0] = '\0';
  return true;
}

// Gives entries_[index] the alias BASE~N.EXT with the smallest N that no
// name in the directory has had in this run.
void Directory::give_alias(uint32_t index) {
  AliasParts parts = alias_parts(entries_[index].host_name);
  unsigned& number = alias_numbers_[alias_key(parts)];
  for (;;) {
    std::string alias = alias_name(parts, ++number);
    if (alias.empty())
      return;  // every number is taken: the name stays out of DOS's sight
    if (by_dos_name_.find(alias, dos_name_of()) == NameIndex::kNone) {
      hold(index, alias);
      return;
    }
  }
}

void Directory::hold(uint32_t index, const std::string& dos_name) {
  memcpy(entries_[index].dos_name, dos_name.c_str(), dos_name.size() + 1);
  by_dos_name_.put(index, dos_name_of());
}

// A directory that cannot be listed now keeps what it had, for when it can.
Directory* directory_at(const std::string& host_path) {
  std::unique_ptr<Directory>& slot = cache()[host_path];
  if (!slot)
    slot.reset(new Directory(host_path));
  if (slot->is_current() || slot->load())
    return slot.get();
  if (slot->entries().empty())
    cache().erase(host_path);
  return nullptr;
}

std::string join_path(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

void reset_directory_cache() { cache().clear(); }
