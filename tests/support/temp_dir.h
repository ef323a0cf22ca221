// Small helpers for tests that work on real files.
#ifndef DISKFILL_TESTS_SUPPORT_TEMP_DIR_H_
#define DISKFILL_TESTS_SUPPORT_TEMP_DIR_H_

#include <sys/stat.h>
#include <time.h>

#include <string>

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
struct stat stat_of(const std::string& path);
void set_mtime(const std::string& path, time_t seconds, long nanoseconds);

// Bytes that vary with the position and hold 00h, 0Ah, 0Dh and 1Ah.
std::string pattern_bytes(size_t size, unsigned seed = 1);

// The number of open file descriptors of this process.
int open_descriptors();

#endif  // DISKFILL_TESTS_SUPPORT_TEMP_DIR_H_
