// DOS drives over host directories.
#include "platform/posix/drives.h"

#include <fts.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/host.h"

namespace {

const int kDrives = 26;
const char kCurrentDirectory[] = ".";

struct Drive {
  std::string root;  // empty: DOS knows no such drive
  bool has_capacity = false;
  long capacity = 0;
};

struct DriveTable {
  bool loaded = false;
  Drive drives[kDrives + 1];  // 1 A: .. 26 Z:
};

DriveTable& table() {
  static DriveTable drives;
  return drives;
}

// "/floppy/" and "/floppy" are one root; "/" stays.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

Drive read_drive(char letter) {
  std::string variable = std::string("DOS_DRIVE_") + letter;
  Drive drive;
  const char* root = getenv(variable.c_str());
  if (!root || !*root)
    return drive;
  variable += "_SIZE";
  if (const char* size = getenv(variable.c_str())) {
    if (!parse_size(size, &drive.capacity)) {
      fprintf(stderr, "%s: not a size: %s\n", variable.c_str(), size);
      return drive;
    }
    drive.has_capacity = true;
  }
  drive.root = without_trailing_slashes(root);
  return drive;
}

const Drive* drive_at(int drive) {
  DriveTable& drives = table();
  if (!drives.loaded) {
    for (int i = 1; i <= kDrives; ++i)
      drives.drives[i] = read_drive(static_cast<char>('A' + i - 1));
    drives.loaded = true;
  }
  if (drive < 1 || drive > kDrives || drives.drives[drive].root.empty())
    return nullptr;
  return &drives.drives[drive];
}

long saturating_add(long a, long b) { return a > LONG_MAX - b ? LONG_MAX : a + b; }

// What the host file system has free for this user.
long host_free_space(const char* root) {
  struct statvfs fs;
  if (statvfs(root, &fs) != 0)
    return -1;
  unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return bytes > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(bytes);
}

// The sizes of the regular files under root; links below it are not
// followed, a root that is a link is.
long used_space(const char* root) {
  char* roots[] = {const_cast<char*>(root), nullptr};
  FTS* tree = fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
  if (!tree)
    return -1;
  long used = 0;
  while (FTSENT* entry = fts_read(tree))
    if (entry->fts_info == FTS_F)
      used = saturating_add(used, static_cast<long>(entry->fts_statp->st_size));
  fts_close(tree);
  return used;
}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool parse_size(const char* text, long* size) {
  long value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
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
  if (*p != '\0' || value > LONG_MAX / unit)
    return false;
  *size = value * unit;
  return true;
}

void reset_drive_table() { table() = DriveTable(); }

const char* drive_root(int drive) {
  if (drive == 0)
    return kCurrentDirectory;
  const Drive* known = drive_at(drive);
  return known ? known->root.c_str() : nullptr;
}

FileSize disk_free_space(int drive) {
  const char* root = drive_root(drive);
  if (!root || !is_directory(root))
    return -1;
  long free_bytes = host_free_space(root);
  const Drive* known = drive_at(drive);
  if (free_bytes < 0 || !known || !known->has_capacity)
    return free_bytes;
  long used = used_space(root);
  if (used < 0)
    return -1;
  long left = known->capacity > used ? known->capacity - used : 0;
  return left < free_bytes ? left : free_bytes;
}
