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

const long long kNanosecond = 1000000000LL;

// A file system stamps times from a clock that moves in ticks (a few
// milliseconds on Linux; whole seconds, or two, when the stored time has no
// fraction). A change within the tick of the directory's time may leave
// that time as it was.
long long tick_of(const timespec& mtime) {
  return mtime.tv_nsec == 0 ? 2 * kNanosecond : kNanosecond / 50;
}

long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * kNanosecond + t.tv_nsec;
}

// From the vDSO: no system call.
long long now_on(clockid_t clock) {
  timespec now;
  if (clock_gettime(clock, &now) != 0)
    return 0;
  return nanoseconds(now);
}

// A directory listed within a tick of its time may change again without a
// new time, so such a listing is read again at its next check. A time
// further off, even ahead, changes with the next change.
bool changed_recently(const timespec& mtime) {
  long long age = now_on(CLOCK_REALTIME) - nanoseconds(mtime);
  long long tick = tick_of(mtime);
  return age < tick && age > -tick;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

unsigned long generation = 0;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::unordered_map<std::string, std::unique_ptr<Directory>>& cache() {
  static std::unordered_map<std::string, std::unique_ptr<Directory>> directories;
  return directories;
}

}  // namespace

const long long kCheckInterval = kNanosecond / 50;

long long checked_clock() { return now_on(CLOCK_MONOTONIC); }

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
  changed_here();
}

void Directory::removed(const DirectoryEntry* entry) {
  entries_[static_cast<size_t>(entry - entries_.data())].present = false;
  changed_here();
}

// A relative path takes the directory's time at once: at its next use it
// may lead to another directory, one that a change of this run's explains
// no better than any other.
void Directory::changed_here() {
  ++generation;
  if (!is_relative()) {
    own_change_at_ = now_on(CLOCK_REALTIME);
    return;
  }
  struct stat st;
  if (stat(host_path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
    mtime_ = st.st_mtim;
  else
    loaded_ = false;
}

// Names seen before keep their DOS names; names gone stay, so that theirs
// stay taken; new names are named as in a first listing.
bool Directory::load() {
  loaded_ = false;
  ++generation;
  int fd = open(host_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  DIR* dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    close(fd);
    return false;
  }
  ++reads_;
  size_t known = entries_.size();
  std::vector<bool> seen(known, false);
  // A first listing goes straight into the entries, with no copy beside them.
  std::vector<std::string> fresh;
  while (dirent* found = readdir(dir)) {
    if (is_dot_or_dot_dot(found->d_name))
      continue;
    uint32_t index = known ? by_host_name_.find(found->d_name, host_name_of()) : NameIndex::kNone;
    if (index != NameIndex::kNone)
      seen[index] = true;
    else if (known)
      fresh.emplace_back(found->d_name);
    else
      add_entry(found->d_name);
  }
  closedir(dir);
  std::sort(fresh.begin(), fresh.end());
  for (const std::string& host_name : fresh)
    entry_for(host_name);
  if (!known)
    sort_entries();

  // 8.3 names take their own names first, so that no alias takes one.
  std::vector<uint32_t> unnamed;
  for (uint32_t index = 0; index < entries_.size(); ++index) {
    DirectoryEntry& entry = entries_[index];
    entry.present = index >= known || seen[index];
    if (entry.present && entry.dos_name[0] == '\0')
      unnamed.push_back(index);
  }
  // In byte order of host names, as a first listing names them.
  std::sort(unnamed.begin(), unnamed.end(),
            [this](uint32_t a, uint32_t b) { return host_name_at(a) < host_name_at(b); });
  size_t left = 0;
  for (uint32_t index : unnamed)
    if (!take_own_name(index, false))
      unnamed[left++] = index;
  unnamed.resize(left);
  for (uint32_t index : unnamed)
    give_alias(index);

  device_ = st.st_dev;
  inode_ = st.st_ino;
  racy_ = changed_recently(st.st_mtim);
  took_time(st.st_mtim);
  loaded_ = true;
  return true;
}

// The listing follows the directory as it was at mtime, looked at now.
void Directory::took_time(const timespec& mtime) {
  mtime_ = mtime;
  own_change_at_ = 0;
  checked_at_ = checked_clock();
  check_due_ = false;
}

// A first listing, read in the host's order, into byte order, indexed by
// host name.
void Directory::sort_entries() {
  std::sort(entries_.begin(), entries_.end(),
            [this](const DirectoryEntry& a, const DirectoryEntry& b) {
              return strcmp(host_name(a), host_name(b)) < 0;
            });
  for (uint32_t index = 0; index < entries_.size(); ++index)
    by_host_name_.put(index, host_name_of());
}

// Trusted for a while after each check, which looks at the directory's
// time; a relative path at every use, as the working directory it starts
// from may have moved.
bool Directory::is_current() {
  if (!loaded_)
    return false;
  if (!check_due_ && !is_relative() && checked_clock() - checked_at_ < kCheckInterval)
    return true;
  return check();
}

// A new time that this run's own changes explain keeps the listing, which
// followed them; any other change, or a listing that a change in its time's
// tick may have missed, is read again.
bool Directory::check() {
  struct stat st;
  if (stat(host_path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_)
    return false;
  bool ours = made_by_this_run(st.st_mtim);
  if (!ours && (racy_ || !same_time(st.st_mtim, mtime_)))
    return false;
  if (ours)
    racy_ = changed_recently(st.st_mtim);
  took_time(st.st_mtim);
  return true;
}

// This run changed the directory since it last took its time, and a time
// no later than that change, give or take a tick, is that change's.
bool Directory::made_by_this_run(const timespec& mtime) const {
  return own_change_at_ != 0 && nanoseconds(mtime) <= own_change_at_ + tick_of(mtime);
}

void Directory::add_entry(std::string_view host_name) {
  uint32_t at = static_cast<uint32_t>(names_.size());
  names_.append(host_name);
  names_.push_back('\0');
  entries_.push_back({at, "", true});
}

// The entry of host_name, made (with no DOS name yet) if it is new.
uint32_t Directory::entry_for(const std::string& host_name) {
  uint32_t index = by_host_name_.find(host_name, host_name_of());
  if (index != NameIndex::kNone)
    return index;
  index = static_cast<uint32_t>(entries_.size());
  add_entry(host_name);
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
  std::string name(host_name_at(index));
  if (!is_short_name(name))
    return false;
  std::string dos_name = dos_upper(name);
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
  AliasParts parts = alias_parts(std::string(host_name_at(index)));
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
  if (slot->entries().empty()) {
    cache().erase(host_path);
    ++generation;
  }
  return nullptr;
}

// Asked now, a listing this run changed takes its time before the user
// can change it too; each is checked at its next use.
void check_directories_again() {
  for (auto& [path, directory] : cache()) {
    if (directory->own_change_at_ != 0 && !directory->check())
      directory->loaded_ = false;
    directory->check_due_ = true;
  }
  ++generation;
}

unsigned long listing_generation() { return generation; }

std::string join_path(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

void reset_directory_cache() {
  cache().clear();
  ++generation;
}
