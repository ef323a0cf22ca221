// The DOS names of one host directory: a host name keeps the DOS name it
// was first given for the whole run, as a long-name file system stores it,
// whatever else comes and goes. When the names are read again is the
// listing cache's rule (listings.h); this only names them.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_H_

#include <dirent.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/directory/name_index.h"
#include "platform/posix/host/dos_name.h"

// Its host name is kept by its directory (see Directory::host_name).
struct DirectoryEntry {
  uint32_t name_at;             // in the directory's names
  uint8_t name_length;          // a host name holds at most NAME_MAX (255) bytes
  uint8_t dos_length;           // so that a lookup measures no name
  char dos_name[kDosNameSize];  // "": no alias was left for it
  bool present;                 // false: gone, and its DOS name still held

  bool visible() const { return present && dos_name[0] != '\0'; }
};

class Directory {
 public:
  // An entry's place among entries(): it stays for the whole run, since no
  // entry is ever dropped, while the storage behind it may move.
  static constexpr uint32_t kNoEntry = NameIndex::kNone;

  explicit Directory(const std::string& host_path) : host_path_(host_path) {}

  const std::string& host_path() const { return host_path_; }

  // Every name seen in the run, those gone too: the first listing in byte
  // order of host names, then those that came since.
  const std::vector<DirectoryEntry>& entries() const { return entries_; }

  // Good until the next name is added: a copy outlives it.
  const char* host_name(const DirectoryEntry& entry) const {
    return names_.c_str() + entry.name_at;
  }
  const char* host_name(uint32_t index) const { return host_name(entries_[index]); }
  // With its length, which is kept: no need to measure it.
  std::string_view host_name_at(uint32_t index) const {
    const DirectoryEntry& entry = entries_[index];
    return std::string_view(names_.data() + entry.name_at, entry.name_length);
  }

  // The present entry whose DOS name or alias is dos_name (upper case), or kNoEntry.
  uint32_t find(std::string_view dos_name) const;

  // Whether host_name is present, whatever DOS name it has or lacks.
  bool has_host_name(std::string_view host_name);

  // Reads the names of the open directory dir: names seen before keep their
  // DOS names, names gone stay so that theirs stay taken, new names are
  // named as in a first listing. True when, after the first reading, it
  // found a name that the names did not hold or missed one that they did:
  // a change that was not told through added() or removed().
  bool read(DIR* dir);

  // This process created or removed a name: the names follow at once. A
  // name created by its DOS name is found by it, even where a name gone
  // held it.
  void added(const std::string& host_name);
  void removed(uint32_t index);

 private:
  // host_name is NUL-ended: its NUL is appended with it.
  void add_entry(const char* host_name, size_t length);
  NameIndex& by_host_name();
  void sort_entries();
  uint32_t entry_for(const std::string& host_name);
  void give_dos_name(uint32_t index, bool over_gone);
  bool take_own_name(uint32_t index, bool over_gone);
  void give_alias(uint32_t index);
  void hold(uint32_t index, std::string_view dos_name);
  // Gives the entry dos_name without filing it.
  void name_entry(uint32_t index, std::string_view dos_name);
  void name_unnamed(std::vector<uint32_t> unnamed);

  auto host_name_of() const {
    return [this](uint32_t i) { return host_name_at(i); };
  }
  auto dos_name_of() const {
    return [this](uint32_t i) {
      const DirectoryEntry& entry = entries_[i];
      return std::string_view(entry.dos_name, entry.dos_length);
    };
  }

  std::string host_path_;
  std::vector<DirectoryEntry> entries_;
  std::string names_;  // every host name, each ended by a NUL
  NameIndex by_host_name_;  // see by_host_name()
  bool host_names_indexed_ = false;
  NameIndex by_dos_name_;  // every DOS name given in the run, gone or not
  // Per alias base and extension, the last number tried, so that no alias
  // searches from ~1 again and no number comes twice.
  std::unordered_map<uint64_t, unsigned> alias_numbers_;
  bool read_before_ = false;
};

// directory/name, with one slash between them.
std::string join_path(const std::string& directory, const std::string& name);

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_H_
