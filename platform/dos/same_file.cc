// Whether two DOS paths name one file: both made whole (drive, directory
// from the root, . and .. resolved, upper case) and compared.
#include "platform/platform.h"

#include <string.h>

#include "platform/dos/int21.h"
#include "platform/letters.h"

namespace {

const int kWholeSize = 128;
const int kDirectorySize = 64;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Appends text to whole at *length, within kWholeSize.
bool append(char* whole, int* length, const char* text, int count) {
  if (*length + count >= kWholeSize)
    return false;
  for (int i = 0; i < count; ++i)
    whole[(*length)++] = static_cast<char>(to_upper(static_cast<unsigned char>(text[i])));
  whole[*length] = '\0';
  return true;
}

// Adds the components of path to whole, which holds "X:" and those already
// resolved, each behind a backslash.
bool add_components(char* whole, int* length, const char* path) {
  while (*path) {
    while (is_separator(*path))
      ++path;
    const char* start = path;
    while (*path && !is_separator(*path))
      ++path;
    int count = path - start;
    if (count > 0 && start[count - 1] == '.' && !(count <= 2 && start[0] == '.'))
      --count;  // NAME. is NAME
    if (count == 0 || (count == 1 && start[0] == '.'))
      continue;
    if (count == 2 && start[0] == '.' && start[1] == '.') {
      while (*length > 2 && whole[--*length] != '\\') {
      }
      whole[*length] = '\0';
      continue;
    }
    if (!append(whole, length, "\\", 1) || !append(whole, length, start, count))
      return false;
  }
  return true;
}

// DOS 2 has no call for it: the current drive and directory come first.
bool make_whole_by_hand(const char* path, char* whole) {
  int drive = dos_current_drive() + 1;
  if (path[0] && path[1] == ':') {
    drive = drive_number(to_upper(static_cast<unsigned char>(path[0])));
    path += 2;
  }
  if (drive < 1 || drive > 26)
    return false;
  int length = 0;
  char letter[] = {static_cast<char>('A' + drive - 1), ':'};
  append(whole, &length, letter, 2);
  if (!is_separator(path[0])) {
    char current[kDirectorySize];
    if (dos_current_directory(drive, current) != 0 || !add_components(whole, &length, current))
      return false;
  }
  if (!add_components(whole, &length, path))
    return false;
  if (length == 2)
    append(whole, &length, "\\", 1);
  return true;
}

bool make_whole(const char* path, char* whole) {
  if ((dos_version() & 0xFF) >= 3)
    return dos_canonical_path(path, whole) == 0;
  return make_whole_by_hand(path, whole);
}

bool exists(const char* path) {
  int handle = dos_open(path, 0);
  if (handle < 0)
    return false;
  dos_close(handle);
  return true;
}

}  // namespace

bool same_file(const char* a, const char* b) {
  char whole_a[kWholeSize];
  char whole_b[kWholeSize];
  return make_whole(a, whole_a) && make_whole(b, whole_b) && strcmp(whole_a, whole_b) == 0 &&
         exists(a);
}
