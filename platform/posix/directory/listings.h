// The listings of one drive's host directories, kept for the whole run: the
// driver resolves two paths for each of many copies, so a directory is read
// once, and read again only when something may have changed it behind the
// run's back.
//
// When a listing is trusted, looked at and read again:
// - It is read at its first use.
// - For one tick after it was read or looked at, it is trusted without a
//   look, unless a prompt has come since (the user may have changed the
//   disk) or its path is relative (the working directory may have moved).
// - Past that, its next use looks at the directory (one stat). The listing
//   is read again when the path leads to another directory, or when the
//   directory's time moved and no change of the run's since the last look
//   explains it; a change of the run's explains a later time that is no
//   later than the change itself.
// - A time can hide a change made by someone else within its tick. A
//   listing read within its time's tick, or one whose time the run's own
//   change explained, is unsure: it is read again at the next look that
//   finds no change of the run's. A drive that counts its room must see
//   every change, so it reads a listing that the run changed again at the
//   next look.
// - The host contradicts a listing when a create finds its name taken or an
//   open finds a listed name gone: the listing is read again at its next use.
// A look or a read that finds a change that was not the run's own tells the
// drive (changed_outside), which then counts its room again.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_LISTINGS_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_LISTINGS_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/posix/directory/directory.h"

// A file system stamps times from a clock that moves in ticks of a few
// milliseconds; this is one tick, with room to spare. A listing is trusted
// for a tick after each look.
extern const long long kListingTick;

// The clock that stamps the file times and that every rule above reads, in
// nanoseconds (from the vDSO: no system call).
long long listing_clock();

class Listings {
 public:
  // reads_own_changes: the drive counts its room (see above). changed_outside
  // is called for every change seen that was not the run's own.
  Listings(bool reads_own_changes, std::function<void()> changed_outside)
      : reads_own_changes_(reads_own_changes), changed_outside_(std::move(changed_outside)) {}
  Listings() : Listings(false, nullptr) {}
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // The listing of the host directory at host_path, current by the rule;
  // null when it cannot be listed. A directory that cannot be listed now
  // keeps what it had, for when it can.
  Directory* at(const std::string& host_path);

  // The listing as it is kept, with no look: null when none is.
  Directory* kept(const std::string& host_path);

  // A stamp that every read or look of the listing of host_path renews, so
  // that what was learned of the directory after it is no older than the
  // listing; 0 when no listing is kept or it is to be read again.
  unsigned long looked_at(const std::string& host_path);

  // The run made or removed a name in the directory at host_path.
  void added(const std::string& host_path, const std::string& host_name);
  void removed(const std::string& host_path, uint32_t index);

  // The host contradicted the listing at host_path.
  void contradicted(const std::string& host_path);

  // At a prompt: a listing that the run changed takes its time now, before
  // the user can change the disk too, and every listing is looked at at its
  // next use, however recent its last look.
  void check_all_again();

  // Changes whenever a listing may have changed, so that what was found in
  // the listings stays good while it stays the same.
  unsigned long generation() const { return generation_; }

  // Changes whenever a listing may give its names to other host names: it
  // is read, contradicted or dropped, or every listing is to be looked at
  // again. The run's own files leave it, so that a walk through the
  // directories stays good while it stays the same.
  unsigned long walk_stamp() const { return walk_stamp_; }

  // How many times the directory at host_path was read, for tests.
  unsigned reads(const std::string& host_path) const;

 private:
  struct Listing {
    explicit Listing(const std::string& host_path) : names(host_path) {}

    Directory names;
    dev_t device = 0;
    ino_t inode = 0;
    timespec mtime = {};          // the directory's time that the names follow
    long long looked_at = 0;      // the clock at the last read or look
    unsigned long look = 0;       // the stamp of the last read or look
    long long own_change_at = 0;  // the clock at the run's last change since, or 0
    unsigned reads = 0;
    bool current = false;   // false: read at its next use
    bool look_due = false;  // looked at at its next use, however recent the last look
    bool unsure = false;    // its time may hide a change made by someone else
    bool outside = false;   // a look saw a change not the run's own, not yet read
  };

  bool is_current(Listing& listing);
  bool look(Listing& listing, long long now);
  bool read(Listing& listing);
  void took_time(Listing& listing, const timespec& mtime, long long now);
  void own_change(Listing& listing);
  void saw_outside_change();
  Listing* find(const std::string& host_path);

  bool reads_own_changes_;
  std::function<void()> changed_outside_;
  std::unordered_map<std::string, std::unique_ptr<Listing>> listings_;
  unsigned long generation_ = 0;
  unsigned long walk_stamp_ = 0;
  unsigned long looks_ = 0;
  Listing* found_[2] = {};  // the last two found, the latest first
};

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_LISTINGS_H_
