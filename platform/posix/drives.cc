// DOS drives over host directories.
#include "platform/posix/drives.h"

#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/directory.h"
#include "platform/posix/host.h"

namespace {

const int kDrives = 26;
const char kCurrentDirectory[] = ".";

struct FloppyFormat {
  const char* size;
  Geometry geometry;
};

// As mkfs.fat -C IMG <size> (dosfstools 4.2) makes them, read back with
// minfo and mdir (mtools 4.0.32): cluster size, free clusters, root entries.
const FloppyFormat kFormats[] = {
    {"360", {1024, 354, 112}},    // 362,496 bytes free
    {"720", {1024, 713, 112}},    // 730,112 bytes free
    {"1200", {512, 2371, 224}},   // 1,213,952 bytes free
    {"1440", {512, 2847, 224}},   // 1,457,664 bytes free
    {"2880", {1024, 2863, 224}},  // 2,931,712 bytes free
};

struct DriveTable {
  bool read[kDrives + 1] = {};
  HostDrive drives[kDrives + 1];  // 1 A: .. 26 Z:
};

DriveTable& table() {
  static DriveTable drives;
  return drives;
}

// "/floppy/" and "/floppy" are one root; "/" stays.
std::string without_trailing_slashes(std::string path) {
  // The size check keeps the last character, so "/" does not become empty.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// A relative root is taken from the working directory as the drive is
// first used, so that its listings need not be checked at every use.
std::string absolute(const char* root) {
  if (root[0] == '/')
    return root;
  char here[PATH_MAX];
  // Without a working directory the root stays relative as given.
  if (!getcwd(here, sizeof here))
    return root;
  return join_path(here, root);
}

// One line that names the variable and its value; the drive stays unknown.
void report(const std::string& variable, const char* problem, const char* value) {
  fprintf(stderr, "%s: %s: %s\n", variable.c_str(), problem, value);
}

bool read_capacity(const std::string& variable, HostDrive* drive) {
  const char* size = getenv((variable + "_SIZE").c_str());
  const char* format = getenv((variable + "_FORMAT").c_str());
  if (size && format) {
    report(variable + "_FORMAT", ("not with " + variable + "_SIZE").c_str(), format);
    return false;
  }
  if (size) {
    long capacity = 0;
    if (!parse_size(size, &capacity)) {
      report(variable + "_SIZE", "not a size", size);
      return false;
    }
    drive->geometry = {1, capacity, 0};
  } else if (format) {
    const Geometry* geometry = floppy_format(format);
    if (!geometry) {
      report(variable + "_FORMAT", "not a format", format);
      return false;
    }
    drive->geometry = *geometry;
  }
  drive->has_capacity = size || format;
  return true;
}

void read_drive(char letter, HostDrive* drive) {
  std::string variable = std::string("DOS_DRIVE_") + letter;
  const char* root = getenv(variable.c_str());
  if (!root || !*root || !read_capacity(variable, drive))
    return;
  drive->root = without_trailing_slashes(absolute(root));
}

// What the host file system has free for this user.
long host_free_space(const char* root) {
  struct statvfs fs;
  if (statvfs(root, &fs) != 0)
    return -1;
  unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(bytes);
}

// A mounted FAT disk gives out its room in clusters. Other file systems
// may keep a small file in less than a block and a large one in more, so
// their room is counted by the byte.
long host_unit(const char* root) {
  struct statfs fs;
  if (statfs(root, &fs) != 0 || fs.f_type != MSDOS_SUPER_MAGIC || fs.f_frsize <= 0)
    return 1;
  return fs.f_frsize;
}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HostDrive* host_drive(int drive) {
  if (drive < 1 || drive > kDrives)
    return nullptr;
  DriveTable& drives = table();
  if (!drives.read[drive]) {
    read_drive(static_cast<char>('A' + drive - 1), &drives.drives[drive]);
    drives.read[drive] = true;
  }
  return drives.drives[drive].root.empty() ? nullptr : &drives.drives[drive];
}

// *size is written only on success.
bool parse_size(const char* text, long* size) {
  long value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    // Tests before multiplying, since signed overflow is undefined. With a LONG_MAX that ends in
    // 7, the same leading digits pass with a last digit 7 and fail with 8.
    if (value > (LONG_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  if (p == text)
    return false;
  long unit = 1;
  switch (*p) {
    case 'K':
    case 'k':
      unit = 1L << 10;
      break;
    case 'M':
    case 'm':
      unit = 1L << 20;
      break;
    case 'G':
    case 'g':
      unit = 1L << 30;
      break;
  }
  if (unit != 1)
    ++p;
  // An unknown letter was not skipped above and is refused here, as is the B of "1KB". The
  // division finds an overflow without causing one.
  if (*p != '\0' || value > LONG_MAX / unit)
    return false;
  *size = value * unit;
  return true;
}

const Geometry* floppy_format(const char* text) {
  for (const FloppyFormat& format : kFormats)
    if (strcmp(text, format.size) == 0)
      return &format.geometry;
  return nullptr;
}

void reset_drive_table() { table() = DriveTable(); }

const char* drive_root(int drive) {
  if (drive == 0)
    return kCurrentDirectory;
  const HostDrive* known = host_drive(drive);
  return known ? known->root.c_str() : nullptr;
}

FileSize disk_free_space(int drive, FileSize* unit) {
  // Read when a disk may have been changed: what the run knows of the
  // drives' directories is checked at its next use.
  check_directories_again();
  const char* root = drive_root(drive);
  if (!root || !is_directory(root))
    return -1;
  long free_bytes = host_free_space(root);
  if (free_bytes < 0)
    return -1;
  HostDrive* known = host_drive(drive);
  if (!known || !known->has_capacity) {
    if (unit)
      *unit = host_unit(root);
    return free_bytes;
  }
  long left = count_free_space(known);
  if (left < 0)
    return -1;
  if (unit)
    *unit = known->geometry.unit;
  return left < free_bytes ? left : free_bytes;
}
