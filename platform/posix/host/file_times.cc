// DOS date and time words over host modification times.
#include "platform/posix/host/file_times.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace {

const int kFirstYear = 1980;
const int kLastYear = 2107;

const unsigned short kFirstDate = (1 << 5) | 1;  // 1 January 1980
const unsigned short kFirstTime = 0;
const unsigned short kLastDate = ((kLastYear - kFirstYear) << 9) | (12 << 5) | 31;
const unsigned short kLastTime = (23 << 11) | (59 << 5) | (58 / 2);

int dos_error(int error) {
  switch (error) {
    case EBADF:
      return kErrorInvalidHandle;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    default:
      return kErrorGeneralFailure;
  }
}

}  // namespace

RecentTimes& recent_times() {
  static RecentTimes times;
  return times;
}

void RecentTimes::remember(unsigned short date, unsigned short time, const timespec& mtime) {
  remembered_[next_] = {date, time, mtime};
  next_ = (next_ + 1) % kRemembered;
  if (count_ < kRemembered)
    ++count_;
}

// Newest first, so two files within one two-second step give each copy
// the time of the source it was just read from.
const timespec* RecentTimes::recall(unsigned short date, unsigned short time) const {
  for (int i = 1; i <= count_; ++i) {
    const Remembered& entry = remembered_[(next_ - i + kRemembered) % kRemembered];
    if (entry.date == date && entry.time == time)
      return &entry.mtime;
  }
  return nullptr;
}

void RecentTimes::pack(const timespec& mtime, unsigned short* date, unsigned short* time) {
  if (!packed_ || mtime.tv_sec != packed_second_) {
    pack_dos_time(mtime, &packed_date_, &packed_time_);
    packed_second_ = mtime.tv_sec;
    packed_ = true;
  }
  *date = packed_date_;
  *time = packed_time_;
}

void pack_dos_time(const timespec& mtime, unsigned short* date, unsigned short* time) {
  tm local;
  // Beyond the calendar's reach, the sign says which end it is.
  bool in_calendar = localtime_r(&mtime.tv_sec, &local) != nullptr;
  int year = in_calendar ? local.tm_year + 1900 : 0;
  if (in_calendar ? year < kFirstYear : mtime.tv_sec < 0) {
    *date = kFirstDate;
    *time = kFirstTime;
    return;
  }
  if (!in_calendar || year > kLastYear) {
    *date = kLastDate;
    *time = kLastTime;
    return;
  }
  int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  *date = static_cast<unsigned short>(((year - kFirstYear) << 9) | ((local.tm_mon + 1) << 5) |
                                      local.tm_mday);
  *time = static_cast<unsigned short>((local.tm_hour << 11) | (local.tm_min << 5) | (second / 2));
}

timespec unpack_dos_time(unsigned short date, unsigned short time) {
  tm local = {};
  local.tm_year = kFirstYear - 1900 + (date >> 9);
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  local.tm_isdst = -1;
  return {mktime(&local), 0};
}

int host_file_time(const timespec& mtime, unsigned short* date, unsigned short* time) {
  recent_times().pack(mtime, date, time);
  recent_times().remember(*date, *time, mtime);
  return 0;
}

int host_file_time(int fd, unsigned short* date, unsigned short* time) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return dos_error(errno);
  return host_file_time(st.st_mtim, date, time);
}

int set_host_file_time(int fd, unsigned short date, unsigned short time) {
  const timespec* known = recent_times().recall(date, time);
  timespec mtime = known ? *known : unpack_dos_time(date, time);
  // mktime's failure: no time from 1980 on is the second before 1970.
  if (!known && mtime.tv_sec == -1)
    return kErrorInvalidData;
  // DOS keeps no access time: the copy's stays when it was written.
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (futimens(fd, times) != 0)
    return dos_error(errno);
  return 0;
}
