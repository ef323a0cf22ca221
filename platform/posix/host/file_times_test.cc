/*
 * Checks the conversion between host times and packed DOS date and time words, first on bare
 * values and then through open files. The table tests switch the process's time zone for each row,
 * because the words hold local time. The file tests share a fixture that keeps a source file open
 * under Central European rules. They read its words, hand them to a fresh file and compare the
 * result with the source to the nanosecond, though the words themselves resolve only two seconds.
 */
#include "platform/posix/host/file_times.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/seam/host_state.h"
#include "tests/support/temp_dir.h"

namespace {

// POSIX zone rules need no zone files: UTC, and Central Europe with summer time.
const char kUtc[] = "UTC0";
// The POSIX sign counts hours west of Greenwich, so -1 is one hour ahead of UTC. Summer time ends
// on the last Sunday of October at 03:00 summer time, which is 01:00 UTC.
const char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Switches TZ for the whole process while it lives. Two must nest, since each restores what it
// found.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because setenv() may invalidate the pointer from getenv(). had_ keeps an
    // unset TZ apart from an empty one, so the destructor can unset it again.
    if (had_)
      old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r() need not reread TZ, so the C library is told of the change here and again
    // after the restore.
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// timegm() ignores TZ, so the expected values do not depend on the LocalZone in force.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return timegm(&when);
}

// Year from 1980 in the top seven bits, then four bits of month and five of day: 2023-07-01 is 43
// << 9 | 7 << 5 | 1 = 0x56E1. Nothing is range checked.
unsigned short date_word(int year, int month, int day) {
  return static_cast<unsigned short>(((year - 1980) << 9) | (month << 5) | day);
}

// Five bits are left for the seconds, so they are halved and an odd one is lost: 11 is stored as 5
// and reads back as 10.
unsigned short time_word(int hour, int minute, int second) {
  return static_cast<unsigned short>((hour << 11) | (minute << 5) | (second / 2));
}

struct PackCase {
  const char* what;
  const char* zone;
  time_t seconds;
  unsigned short date;
  unsigned short time;
};

TEST(PackDosTime, PacksLocalTimeAndClampsToTheDosRange) {
  const unsigned short first_date = 0x0021;
  // 2107 is 127 years after 1980, the most that seven bits hold: 127 << 9 | 12 << 5 | 31.
  const unsigned short last_date = 0xFF9F;
  const unsigned short last_time = 0xBF7D;
  const PackCase cases[] = {
      {"the first DOS second", kUtc, utc(1980, 1, 1, 0, 0, 0), first_date, 0},
      {"odd seconds round down", kUtc, utc(2024, 2, 29, 13, 45, 31), 0x585D, 0x6DAF},
      {"just before 1980", kUtc, utc(1979, 12, 31, 23, 59, 59), first_date, 0},
      {"the host's epoch", kUtc, 0, first_date, 0},
      {"long before", kUtc, -4000000000000LL, first_date, 0},
      {"the last DOS second", kUtc, utc(2107, 12, 31, 23, 59, 59), last_date, last_time},
      {"just after 2107", kUtc, utc(2108, 1, 1, 0, 0, 0), last_date, last_time},
      {"beyond any calendar", kUtc, INT64_MAX, last_date, last_time},
      {"before any calendar", kUtc, INT64_MIN, first_date, 0},
      {"winter is an hour ahead", kCentralEurope, utc(1980, 1, 1, 0, 0, 0), first_date,
       time_word(1, 0, 0)},
      {"1980 already, locally", kCentralEurope, utc(1979, 12, 31, 23, 30, 0), first_date,
       time_word(0, 30, 0)},
      {"summer is two hours ahead", kCentralEurope, utc(2023, 7, 1, 12, 0, 0),
       date_word(2023, 7, 1), time_word(14, 0, 0)},
      {"the day turns locally", kCentralEurope, utc(2023, 12, 31, 23, 0, 4),
       date_word(2024, 1, 1), time_word(0, 0, 4)},
  };
  for (const PackCase& c : cases) {
    LocalZone zone(c.zone);
    unsigned short date = 0;
    unsigned short time = 0;
    // The nanoseconds are one short of a full second, so rounding up instead of dropping them
    // would move the even-second rows to the next step.
    pack_dos_time({c.seconds, 999999999}, &date, &time);
    EXPECT_EQ(date, c.date) << c.what;
    EXPECT_EQ(time, c.time) << c.what;
  }
}

struct UnpackCase {
  const char* zone;
  unsigned short date;
  unsigned short time;
  time_t seconds;
};

TEST(UnpackDosTime, GivesTheLocalTimeAndRoundTrips) {
  const UnpackCase cases[] = {
      {kUtc, 0x0021, 0, utc(1980, 1, 1, 0, 0, 0)},
      {kUtc, 0x585D, 0x6DAF, utc(2024, 2, 29, 13, 45, 30)},
      {kUtc, 0xFF9F, 0xBF7D, utc(2107, 12, 31, 23, 59, 58)},
      {kCentralEurope, date_word(2023, 7, 1), time_word(14, 0, 0), utc(2023, 7, 1, 12, 0, 0)},
      {kCentralEurope, date_word(2023, 1, 15), time_word(8, 30, 10), utc(2023, 1, 15, 7, 30, 10)},
      {kCentralEurope, 0x0021, 0, utc(1979, 12, 31, 23, 0, 0)},
  };
  for (const UnpackCase& c : cases) {
    LocalZone zone(c.zone);
    timespec host = unpack_dos_time(c.date, c.time);
    EXPECT_EQ(host.tv_sec, c.seconds) << c.zone << " " << c.date << " " << c.time;
    EXPECT_EQ(host.tv_nsec, 0);
    unsigned short date = 0;
    unsigned short time = 0;
    // The zone must still be in force here. In Central Europe 0x0021 is 23:00 UTC on 31 December
    // 1979, and it packs back only if the 1980 limit is applied to local time.
    pack_dos_time(host, &date, &time);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
  }
}

// Member order matters: source_path_ is built from dir_, so dir_ must be declared before it.
class FileTime : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_state();
    write_file(source_path_, "source");
    source_ = open(source_path_.c_str(), O_RDONLY);
    ASSERT_GE(source_, 0);
  }
  void TearDown() override { close(source_); }

  // Copies the words from source to a new file the way the copy does, and
  // returns the new file's status after it is closed.
  struct stat copy_words(const std::string& target_path) {
    unsigned short date = 0;
    unsigned short time = 0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(get_file_time(source_, &date, &time), 0);
    FILE* target = fopen(target_path.c_str(), "wb");
    EXPECT_NE(target, nullptr);
    fputs("copied", target);
    // Bytes still buffered would be written by fclose() and move the modification time after it
    // was set.
    fflush(target);
    EXPECT_EQ(set_file_time(fileno(target), date, time), 0);
    fclose(target);
    return stat_of(target_path);
  }

  LocalZone zone_{kCentralEurope};
  TempDir dir_;
  std::string source_path_ = dir_ / "source";
  int source_ = -1;
};

TEST_F(FileTime, GetGivesThePackedModificationTime) {
  set_mtime(source_path_, utc(2023, 7, 1, 12, 0, 1), 5);
  unsigned short date = 0;
  unsigned short time = 0;
  ASSERT_EQ(get_file_time(source_, &date, &time), 0);
  EXPECT_EQ(date, date_word(2023, 7, 1));
  EXPECT_EQ(time, time_word(14, 0, 0));
}

// Words kept from a file before are given again only within its second.
TEST_F(FileTime, GetGivesEachSecondItsOwnWords) {
  const time_t noon = utc(2023, 7, 1, 12, 0, 0);
  // noon + 1 packs to the same words as noon, and the later rows go back in time as well as
  // forward. Over the last two rows the local clock falls from 02:59:59 to 02:00:00 while UTC
  // advances one second.
  const timespec sources[] = {
      {noon, 5},    {noon, 999999999}, {noon + 1, 0}, {noon + 2, 0},
      {noon, 7},    {noon + 3600, 0},  {noon - 1, 0}, {utc(2023, 10, 29, 0, 59, 59), 0},
      {utc(2023, 10, 29, 1, 0, 0), 0},  // the end of summer time in Central Europe
  };
  for (const timespec& source : sources) {
    SCOPED_TRACE(source.tv_sec);
    set_mtime(source_path_, source.tv_sec, source.tv_nsec);
    // The reopened file can get the same descriptor number, so the number alone does not show that
    // the time is unchanged.
    close(source_);
    source_ = open(source_path_.c_str(), O_RDONLY);
    unsigned short date = 0, time = 0, packed_date = 0, packed_time = 0;
    ASSERT_EQ(get_file_time(source_, &date, &time), 0);
    pack_dos_time(source, &packed_date, &packed_time);
    EXPECT_EQ(date, packed_date);
    EXPECT_EQ(time, packed_time);
  }
}

TEST_F(FileTime, CopiedWordsCarryTheExactTimeToTheNanosecond) {
  const timespec sources[] = {
      {utc(2021, 3, 4, 5, 6, 7), 123456789},
      {utc(1975, 6, 1, 0, 0, 0), 1},  // before 1980: the words are clamped, the copy is not
      {utc(2200, 1, 1, 0, 0, 0), 0},
  };
  for (const timespec& mtime : sources) {
    set_mtime(source_path_, mtime.tv_sec, mtime.tv_nsec);
    struct stat target = copy_words(dir_ / "target");
    EXPECT_EQ(target.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(target.st_mtim.tv_nsec, mtime.tv_nsec);
  }
}

TEST_F(FileTime, TwoSourcesInOneTwoSecondStepEachKeepTheirOwnTime) {
  std::string other_path = dir_ / "other";
  write_file(other_path, "other");
  // An even second, so it and the next one share their words: 12 / 2 and 13 / 2 are both 6. Only
  // the latest read can tell the two sources apart.
  time_t second = utc(2022, 8, 9, 10, 11, 12);
  set_mtime(source_path_, second, 100);
  set_mtime(other_path, second + 1, 200);

  EXPECT_EQ(copy_words(dir_ / "first").st_mtim.tv_nsec, 100);
  close(source_);
  source_ = open(other_path.c_str(), O_RDONLY);
  struct stat second_copy = copy_words(dir_ / "second");
  EXPECT_EQ(second_copy.st_mtim.tv_sec, second + 1);
  EXPECT_EQ(second_copy.st_mtim.tv_nsec, 200);
}

TEST_F(FileTime, WordsNotGivenOutSetTheirLocalTime) {
  std::string target_path = dir_ / "target";
  write_file(target_path, "target");
  timespec atime = {utc(2001, 1, 1, 0, 0, 0), 0};
  set_mtime(target_path, atime.tv_sec, atime.tv_nsec);
  int target = open(target_path.c_str(), O_WRONLY);
  ASSERT_GE(target, 0);

  // 10:10:11 is packed as 10:10:10, and summer time still holds on 10 October, so the file should
  // get 08:10:10 UTC.
  ASSERT_EQ(set_file_time(target, date_word(2010, 10, 10), time_word(10, 10, 11)), 0);
  close(target);
  struct stat st = stat_of(target_path);
  EXPECT_EQ(st.st_mtim.tv_sec, utc(2010, 10, 10, 8, 10, 10));
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  // DOS has no access time to give, so the file's own is kept.
  EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
}

TEST_F(FileTime, ABadHandleIsInvalid) {
  const int kInvalidHandle = 6;
  // A duplicate gives a number that was just valid, and closing it leaves source_ open for
  // TearDown().
  int closed = dup(source_);
  close(closed);
  unsigned short date = 0;
  unsigned short time = 0;
  EXPECT_EQ(get_file_time(closed, &date, &time), kInvalidHandle);
  EXPECT_EQ(get_file_time(-1, &date, &time), kInvalidHandle);
  EXPECT_EQ(set_file_time(closed, 0x0021, 0), kInvalidHandle);
}

}  // namespace
