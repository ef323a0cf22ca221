// DOS date and time words over host modification times.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_FILE_TIMES_H_
#define DISKFILL_PLATFORM_POSIX_HOST_FILE_TIMES_H_

#include <time.h>

// DOS date and time words for a host modification time, in local time
// (before 1980: 1 January 1980 00:00:00; after 2107: 31 December 2107 23:59:58).
void pack_dos_time(const timespec& mtime, unsigned short* date, unsigned short* time);

// The host time for DOS words, in local time.
timespec unpack_dos_time(unsigned short date, unsigned short time);

// The words lose the nanoseconds and the odd second, so the host times
// behind the last words given out are kept: a copy then gets its source's
// exact time, as the host's own copy would give it.
class RecentTimes {
 public:
  void remember(unsigned short date, unsigned short time, const timespec& mtime);

  // The newest host time behind these words, or null.
  const timespec* recall(unsigned short date, unsigned short time) const;

  // pack_dos_time, but the second packed last gets its words again: files
  // copied or unpacked together share their second, and local time is slow
  // to work out.
  void pack(const timespec& mtime, unsigned short* date, unsigned short* time);

 private:
  struct Remembered {
    unsigned short date;
    unsigned short time;
    timespec mtime;
  };

  static const int kRemembered = 8;
  Remembered remembered_[kRemembered] = {};
  int count_ = 0;
  int next_ = 0;
  bool packed_ = false;
  time_t packed_second_ = 0;
  unsigned short packed_date_ = 0;
  unsigned short packed_time_ = 0;
};

// The one record; reset_host_state() empties it.
RecentTimes& recent_times();

// Get and Set file date and time (platform.h) for a host file: of its
// modification time, as known or as fd's status gives it, and onto fd.
// 0, else a DOS error code.
int host_file_time(const timespec& mtime, unsigned short* date, unsigned short* time);
int host_file_time(int fd, unsigned short* date, unsigned short* time);
int set_host_file_time(int fd, unsigned short date, unsigned short time);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_FILE_TIMES_H_
