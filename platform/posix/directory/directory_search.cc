// How a directory drive gives Find first and Find next: over its listings'
// DOS names, in host byte order.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/directory/resolve.h"
#include "platform/posix/drive/search_record.h"
#include "platform/posix/host/dos_name.h"
#include "platform/posix/host/file_times.h"

namespace {

bool is_hidden_name(const char* host_name) { return host_name[0] == '.'; }

bool stores_dos_attributes(const std::string& directory) {
  struct statfs fs;
  return statfs(directory.c_str(), &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// The hidden and system bits that vfat keeps for the file.
unsigned char stored_attributes(int directory, const char* host_name) {
  int fd = openat(directory, host_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  __u32 bits = 0;
  bool known = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &bits) == 0;
  close(fd);
  return known ? static_cast<unsigned char>(bits & (kAttrHidden | kAttrSystem)) : 0;
}

unsigned char attributes_of(bool stores_attributes, int directory, const char* host_name,
                            const struct stat& st) {
  unsigned char attributes = kAttrArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    attributes |= kAttrReadOnly;
  if (is_hidden_name(host_name))
    attributes |= kAttrHidden;
  if (stores_attributes)
    attributes |= stored_attributes(directory, host_name);
  return attributes;
}

const SearchRecord* fill_record(const DirectoryEntry& entry, unsigned char attributes,
                                const struct stat& st, SearchRecord* record) {
  unsigned short date = 0;
  unsigned short time = 0;
  recent_times().pack(st.st_mtim, &date, &time);
  return fill_search_record({std::string_view(entry.dos_name, entry.dos_length), attributes,
                             date, time, static_cast<uint64_t>(st.st_size)},
                            record);
}

// The entries of the directory that last matches by name, in byte order of
// their host names; hidden names only when the attributes ask for them.
std::vector<uint32_t> matches_of(const Directory& directory, const std::string& last,
                                 unsigned char attributes) {
  bool with_hidden = attributes & kAttrHidden;
  auto wanted_entry = [&](const DirectoryEntry& entry) {
    return entry.visible() && (with_hidden || !is_hidden_name(directory.host_name(entry)));
  };
  const std::vector<DirectoryEntry>& entries = directory.entries();
  std::vector<uint32_t> matches;
  // A name without wildcards matches its own entry alone: looked up, not
  // searched for among every name of the directory.
  if (is_short_name(last)) {
    uint32_t index = directory.find(dos_upper(last));
    if (index != Directory::kNoEntry && wanted_entry(entries[index]))
      matches.push_back(index);
    return matches;
  }
  DosPattern wanted_names = parse_pattern(last);
  // "*.*" takes every name: none is split into fields to see.
  bool every_name = matches_every_name(wanted_names);
  auto name_matches = [&](const DirectoryEntry& entry) {
    return every_name ||
           pattern_matches(wanted_names, std::string_view(entry.dos_name, entry.dos_length));
  };
  for (uint32_t index = 0; index < entries.size(); ++index)
    if (wanted_entry(entries[index]) && name_matches(entries[index]))
      matches.push_back(index);
  auto in_byte_order = [&directory](uint32_t a, uint32_t b) {
    return strcmp(directory.host_name(a), directory.host_name(b)) < 0;
  };
  // Entries are in that order but for names that came since the first listing.
  if (!std::is_sorted(matches.begin(), matches.end(), in_byte_order))
    std::sort(matches.begin(), matches.end(), in_byte_order);
  return matches;
}

}  // namespace

const SearchRecord* DirectoryDrive::find_first(const DrivePath& pattern,
                                               unsigned char attributes, SearchRecord* record,
                                               int* error) {
  search_ = Search();
  std::string last;
  Directory* directory = resolve_pattern(pattern, &last);
  if (!directory) {
    *error = kErrorPathNotFound;
    return nullptr;
  }
  search_.directory = directory->host_path();
  search_.matches = matches_of(*directory, last, attributes);
  search_.attributes = attributes;
  search_.stores_attributes = stores_dos_attributes(directory->host_path());
  const SearchRecord* found = find_next(record);
  if (!found)
    *error = kErrorNoMoreFiles;
  return found;
}

const SearchRecord* DirectoryDrive::find_next(SearchRecord* record) {
  const Directory* directory = listings_.kept(search_.directory);
  while (directory && search_.next < search_.matches.size()) {
    const DirectoryEntry& entry = directory->entries()[search_.matches[search_.next++]];
    const char* host_name = directory->host_name(entry);
    int at = reading_directory(directory->host_path());
    struct stat st;
    if (at < 0 || fstatat(at, host_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
      continue;
    unsigned char found = attributes_of(search_.stores_attributes, at, host_name, st);
    if (search_wants(found, search_.attributes))
      return fill_record(entry, found, st, record);
  }
  search_ = Search();  // done: its names are no longer needed
  return nullptr;
}
