#include "platform/posix/directory/listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const long long kNanosecond = 1000000000LL;

// A time with no fraction comes from a file system that stores whole
// seconds, or two.
long long tick_of(const timespec& mtime) {
  return mtime.tv_nsec == 0 ? 2 * kNanosecond : kListingTick;
}

long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * kNanosecond + t.tv_nsec;
}

// A directory read within a tick of its time may change again without a
// new time. A time further off, even ahead, changes with the next change.
bool within_a_tick(const timespec& mtime, long long now) {
  long long age = now - nanoseconds(mtime);
  long long tick = tick_of(mtime);
  return age < tick && age > -tick;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_relative(const std::string& host_path) { return host_path[0] != '/'; }

}  // namespace

const long long kListingTick = kNanosecond / 50;

long long listing_clock() {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    return 0;
  return nanoseconds(now);
}

Directory* Listings::at(const std::string& host_path) {
  Listing* listing = find(host_path);
  if (!listing) {
    std::unique_ptr<Listing>& slot = listings_[host_path];
    slot.reset(new Listing(host_path));
    listing = slot.get();
  }
  if (is_current(*listing) || read(*listing))
    return &listing->names;
  if (listing->names.entries().empty()) {
    found_[0] = found_[1] = nullptr;
    listings_.erase(host_path);
    ++generation_;
    ++walk_stamp_;
  }
  return nullptr;
}

Directory* Listings::kept(const std::string& host_path) {
  Listing* listing = find(host_path);
  return listing ? &listing->names : nullptr;
}

unsigned long Listings::looked_at(const std::string& host_path) {
  Listing* listing = find(host_path);
  return listing && listing->current ? listing->look : 0;
}

void Listings::added(const std::string& host_path, const std::string& host_name) {
  if (Listing* listing = find(host_path)) {
    listing->names.added(host_name);
    own_change(*listing);
  }
}

void Listings::removed(const std::string& host_path, uint32_t index) {
  if (Listing* listing = find(host_path)) {
    listing->names.removed(index);
    own_change(*listing);
  }
}

void Listings::contradicted(const std::string& host_path) {
  if (Listing* listing = find(host_path))
    listing->current = false;
  ++generation_;
  ++walk_stamp_;
}

void Listings::check_all_again() {
  long long now = listing_clock();
  for (auto& [path, listing] : listings_) {
    if (listing->current && listing->own_change_at != 0 && !look(*listing, now))
      listing->current = false;
    listing->look_due = true;
  }
  ++generation_;
  ++walk_stamp_;
}

unsigned Listings::reads(const std::string& host_path) const {
  auto found = listings_.find(host_path);
  return found == listings_.end() ? 0 : found->second->reads;
}

// The trusted tick: the clock may also have been set back since the look.
bool Listings::is_current(Listing& listing) {
  if (!listing.current)
    return false;
  long long now = listing_clock();
  long long since = now - listing.looked_at;
  if (!listing.look_due && !is_relative(listing.names.host_path()) && since >= 0 &&
      since < kListingTick)
    return true;
  return look(listing, now);
}

// False when the listing must be read again.
bool Listings::look(Listing& listing, long long now) {
  struct stat st;
  if (stat(listing.names.host_path().c_str(), &st) != 0 || st.st_dev != listing.device ||
      st.st_ino != listing.inode) {
    listing.outside = true;
    return false;
  }
  bool own = listing.own_change_at != 0;
  bool explained = own && nanoseconds(st.st_mtim) > nanoseconds(listing.mtime) &&
                   nanoseconds(st.st_mtim) <= listing.own_change_at;
  if (!same_time(st.st_mtim, listing.mtime) && !explained) {
    listing.outside = true;
    return false;
  }
  if (own ? reads_own_changes_ : listing.unsure)
    return false;
  took_time(listing, st.st_mtim, now);
  listing.unsure = own;
  return true;
}

// Tells the drive of a change that a look saw, or that the names show.
bool Listings::read(Listing& listing) {
  bool changed = listing.outside;
  listing.outside = false;
  listing.current = false;
  ++generation_;
  ++walk_stamp_;
  int fd = open(listing.names.host_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  DIR* dir = fd >= 0 && fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0)
      close(fd);
    if (changed)
      saw_outside_change();
    return false;
  }
  // Closed also when the names run out of memory.
  std::unique_ptr<DIR, int (*)(DIR*)> reading(dir, closedir);
  changed = listing.names.read(dir) || changed;
  reading.reset();
  if (changed)
    saw_outside_change();
  ++listing.reads;
  listing.device = st.st_dev;
  listing.inode = st.st_ino;
  long long now = listing_clock();
  took_time(listing, st.st_mtim, now);
  listing.unsure = within_a_tick(st.st_mtim, now);
  listing.current = true;
  return true;
}

// The names follow the directory as it was at mtime, looked at now.
void Listings::took_time(Listing& listing, const timespec& mtime, long long now) {
  listing.mtime = mtime;
  listing.own_change_at = 0;
  listing.looked_at = now;
  listing.look = ++looks_;
  listing.look_due = false;
}

// A relative path may lead to another directory at its next use, one that
// a change of the run's explains no better than any other: it is read then.
void Listings::own_change(Listing& listing) {
  ++generation_;
  if (is_relative(listing.names.host_path()))
    listing.current = false;
  else
    listing.own_change_at = listing_clock();
}

void Listings::saw_outside_change() {
  if (changed_outside_)
    changed_outside_();
}

// A copy asks for one or two directories, its source's and its
// destination's, time after time: the last two found are known without
// hashing their paths.
Listings::Listing* Listings::find(const std::string& host_path) {
  for (Listing* known : found_)
    if (known && known->names.host_path() == host_path)
      return known;
  auto found = listings_.find(host_path);
  if (found == listings_.end())
    return nullptr;
  found_[1] = found_[0];
  found_[0] = found->second.get();
  return found_[0];
}
