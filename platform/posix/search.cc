// Find first and Find next over a host directory's DOS names.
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
#include "platform/posix/dos_name.h"
#include "platform/posix/host.h"
#include "platform/posix/resolve.h"

namespace {

// Where the size's bits above 32 go in the record's reserved area.
const int kHighSizeOffset = 17;

// One search: the entries of its directory that matched the pattern by
// name, by number; the rest is read from the host as each match is reached.
struct Search {
  const Directory* directory = nullptr;
  std::vector<uint32_t> matches;
  size_t next = 0;
  unsigned char attributes = 0;
  bool stores_attributes = false;  // a vfat file system keeps DOS's own bits
};

Search& current_search() {
  static Search search;
  return search;
}

SearchRecord& record() {
  static SearchRecord found;
  return found;
}

bool is_hidden_name(const char* host_name) { return host_name[0] == '.'; }

bool stores_dos_attributes(const std::string& directory) {
  struct statfs fs;
  return statfs(directory.c_str(), &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// The hidden and system bits that vfat keeps for the file.
unsigned char stored_attributes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  __u32 bits = 0;
  bool known = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &bits) == 0;
  close(fd);
  return known ? static_cast<unsigned char>(bits & (kAttrHidden | kAttrSystem)) : 0;
}

unsigned char attributes_of(const Search& search, const char* host_name, const std::string& path,
                            const struct stat& st) {
  unsigned char attributes = kAttrArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    attributes |= kAttrReadOnly;
  if (is_hidden_name(host_name))
    attributes |= kAttrHidden;
  if (search.stores_attributes)
    attributes |= stored_attributes(path);
  return attributes;
}

// Hidden and system files only when the caller asked for each of their bits.
bool wanted(unsigned char attributes, unsigned char mask) {
  return (attributes & (kAttrHidden | kAttrSystem) & ~mask) == 0;
}

void put_word(unsigned char* bytes, unsigned short word) {
  bytes[0] = static_cast<unsigned char>(word);
  bytes[1] = static_cast<unsigned char>(word >> 8);
}

void put_long(unsigned char* bytes, unsigned long value) {
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

const SearchRecord* fill_record(const DirectoryEntry& entry, unsigned char attributes,
                                const struct stat& st) {
  SearchRecord& found = record();
  memset(&found, 0, sizeof found);
  found.attributes = attributes;
  unsigned short date = 0;
  unsigned short time = 0;
  pack_dos_time(st.st_mtim, &date, &time);
  put_word(found.time, time);
  put_word(found.date, date);
  unsigned long size = static_cast<unsigned long>(st.st_size);
  put_long(found.size, size & 0xFFFFFFFFUL);
  put_long(found.reserved + kHighSizeOffset, size >> 32);
  memcpy(found.name, entry.dos_name, strlen(entry.dos_name) + 1);
  return &found;
}

}  // namespace

const SearchRecord* find_first(const char* pattern, unsigned char attributes, int* error) {
  Search& search = current_search();
  search = Search();
  Directory* directory = nullptr;
  std::string last;
  if (!resolve_pattern(pattern, &directory, &last, error))
    return nullptr;
  bool with_hidden = attributes & kAttrHidden;
  auto wanted_entry = [&](const DirectoryEntry& entry) {
    return entry.visible() && (with_hidden || !is_hidden_name(directory->host_name(entry)));
  };
  const std::vector<DirectoryEntry>& entries = directory->entries();
  // A name without wildcards matches its own entry alone: looked up, not
  // searched for among every name of the directory.
  if (is_short_name(last)) {
    const DirectoryEntry* entry = directory->find(dos_upper(last));
    if (entry && wanted_entry(*entry))
      search.matches.push_back(static_cast<uint32_t>(entry - entries.data()));
  } else {
    DosPattern wanted_names = parse_pattern(last);
    for (uint32_t index = 0; index < entries.size(); ++index)
      if (wanted_entry(entries[index]) && pattern_matches(wanted_names, entries[index].dos_name))
        search.matches.push_back(index);
  }
  std::sort(search.matches.begin(), search.matches.end(), [directory](uint32_t a, uint32_t b) {
    return strcmp(directory->host_name(directory->entries()[a]),
                  directory->host_name(directory->entries()[b])) < 0;
  });
  search.directory = directory;
  search.attributes = attributes;
  search.stores_attributes = stores_dos_attributes(directory->host_path());
  const SearchRecord* found = find_next();
  if (!found && error)
    *error = kErrorNoMoreFiles;
  return found;
}

const SearchRecord* find_next() {
  Search& search = current_search();
  while (search.next < search.matches.size()) {
    const DirectoryEntry& entry = search.directory->entries()[search.matches[search.next++]];
    const char* host_name = search.directory->host_name(entry);
    std::string path = join_path(search.directory->host_path(), host_name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    unsigned char attributes = attributes_of(search, host_name, path, st);
    if (wanted(attributes, search.attributes))
      return fill_record(entry, attributes, st);
  }
  search = Search();  // done: its names are no longer needed
  return nullptr;
}

FileSize search_size(const SearchRecord* record) {
  unsigned long size = 0;
  for (int i = 3; i >= 0; --i)
    size = (size << 8) | record->reserved[kHighSizeOffset + i];
  for (int i = 3; i >= 0; --i)
    size = (size << 8) | record->size[i];
  return static_cast<FileSize>(size);
}
