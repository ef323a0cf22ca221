#include "platform/posix/directory/directory.h"

#include <string.h>

#include <algorithm>

#include "platform/posix/host/dos_name.h"

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A host name's first eight bytes as one number, the first byte highest and
// NULs past its end: the numbers' order is strcmp's, and two names with one
// number share their first eight bytes.
uint64_t order_prefix(std::string_view name) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i)
    prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
  return prefix;
}

// An entry's place and its host name's prefix, to sort a first listing by.
struct SortKey {
  uint64_t prefix;
  uint32_t index;
};

// Sorts keys by prefix a byte at a time, the lowest first, each pass
// keeping the order of the one before, and passing over a byte that every
// key shares: a few passes over the keys in place of some fifteen
// comparisons a key.
void sort_by_prefix(std::vector<SortKey>* keys) {
  std::vector<SortKey> sorted(keys->size());
  for (int shift = 0; shift < 64; shift += 8) {
    // Each byte's count one place up, then summed into each byte's first place.
    size_t starts[257] = {};
    for (const SortKey& key : *keys)
      ++starts[((key.prefix >> shift) & 0xFF) + 1];
    bool shared = false;
    for (size_t count : starts)
      shared = shared || count == keys->size();
    if (shared)
      continue;
    for (int byte = 1; byte <= 256; ++byte)
      starts[byte] += starts[byte - 1];
    for (const SortKey& key : *keys)
      sorted[starts[(key.prefix >> shift) & 0xFF]++] = key;
    keys->swap(sorted);
  }
}

}  // namespace

uint32_t Directory::find(std::string_view dos_name) const {
  uint32_t index = by_dos_name_.find(dos_name, dos_name_of());
  if (index == kNoEntry || !entries_[index].present)
    return kNoEntry;
  return index;
}

bool Directory::has_host_name(std::string_view host_name) {
  uint32_t index = by_host_name().find(host_name, host_name_of());
  return index != kNoEntry && entries_[index].present;
}

void Directory::added(const std::string& host_name) {
  uint32_t index = entry_for(host_name);
  entries_[index].present = true;
  give_dos_name(index, true);
}

void Directory::removed(uint32_t index) { entries_[index].present = false; }

bool Directory::read(DIR* dir) {
  size_t known = entries_.size();
  std::vector<bool> seen(known, false);
  // A first listing goes straight into the entries, with no copy beside them.
  std::vector<std::string> fresh;
  while (dirent* found = readdir(dir)) {
    if (is_dot_or_dot_dot(found->d_name))
      continue;
    uint32_t index = known ? by_host_name().find(found->d_name, host_name_of()) : kNoEntry;
    if (index != kNoEntry)
      seen[index] = true;
    else if (known)
      fresh.emplace_back(found->d_name);
    else
      add_entry(found->d_name, strlen(found->d_name));
  }
  bool changed = !fresh.empty() || (read_before_ && known == 0 && !entries_.empty());
  std::sort(fresh.begin(), fresh.end());
  for (const std::string& host_name : fresh)
    entry_for(host_name);
  if (!known)
    sort_entries();

  std::vector<uint32_t> unnamed;
  for (uint32_t index = 0; index < entries_.size(); ++index) {
    DirectoryEntry& entry = entries_[index];
    bool present = index >= known || seen[index];
    changed = changed || (index < known && entry.present && !present);
    entry.present = present;
    if (entry.present && entry.dos_name[0] == '\0')
      unnamed.push_back(index);
  }
  name_unnamed(std::move(unnamed));
  read_before_ = true;
  return changed;
}

// In byte order of host names, as a first listing names them; 8.3 names
// take their own names first, so that no alias takes one.
void Directory::name_unnamed(std::vector<uint32_t> unnamed) {
  auto in_byte_order = [this](uint32_t a, uint32_t b) { return host_name_at(a) < host_name_at(b); };
  // As a first listing has them already.
  if (!std::is_sorted(unnamed.begin(), unnamed.end(), in_byte_order))
    std::sort(unnamed.begin(), unnamed.end(), in_byte_order);
  size_t left = 0;
  for (uint32_t index : unnamed)
    if (!take_own_name(index, false))
      unnamed[left++] = index;
  unnamed.resize(left);
  for (uint32_t index : unnamed)
    give_alias(index);
}

// A first listing, read in the host's order, into byte order. Sorted by
// prefix, so that only names that share eight bytes are compared byte by
// byte.
void Directory::sort_entries() {
  std::vector<SortKey> keys(entries_.size());
  for (uint32_t index = 0; index < entries_.size(); ++index)
    keys[index] = {order_prefix(host_name_at(index)), index};
  sort_by_prefix(&keys);
  // Names that share a prefix, byte by byte.
  auto in_byte_order = [this](const SortKey& a, const SortKey& b) {
    return strcmp(host_name(a.index), host_name(b.index)) < 0;
  };
  for (auto run = keys.begin(); run != keys.end();) {
    auto end = run + 1;
    while (end != keys.end() && end->prefix == run->prefix)
      ++end;
    if (end - run > 1)
      std::sort(run, end, in_byte_order);
    run = end;
  }
  std::vector<DirectoryEntry> sorted;
  sorted.reserve(entries_.size());
  for (const SortKey& key : keys)
    sorted.push_back(entries_[key.index]);
  entries_.swap(sorted);
  host_names_indexed_ = false;  // the index, if made, held none of them
  by_dos_name_.reserve(entries_.size(), dos_name_of());
}

// Made at its first use: a directory that is only read from, as a source
// is, never needs it.
NameIndex& Directory::by_host_name() {
  if (host_names_indexed_)
    return by_host_name_;
  by_host_name_.reserve(entries_.size(), host_name_of());
  for (uint32_t index = 0; index < entries_.size(); ++index)
    by_host_name_.put(index, host_name_of());
  host_names_indexed_ = true;
  return by_host_name_;
}

void Directory::add_entry(const char* host_name, size_t length) {
  uint32_t at = static_cast<uint32_t>(names_.size());
  names_.append(host_name, length + 1);
  entries_.push_back({at, static_cast<uint8_t>(length), 0, "", true});
}

// The entry of host_name, made (with no DOS name yet) if it is new.
// Filed in the slot that the lookup found, and only once the entry is
// made: a name that ran out of memory leaves the index as it was.
uint32_t Directory::entry_for(const std::string& host_name) {
  NameIndex& index = by_host_name();
  size_t slot = index.place(host_name, host_name_of());
  if (index.at(slot) != kNoEntry)
    return index.at(slot);
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  add_entry(host_name.c_str(), host_name.size());
  index.put_at(slot, entry);
  return entry;
}

void Directory::give_dos_name(uint32_t index, bool over_gone) {
  if (entries_[index].dos_name[0] == '\0' && !take_own_name(index, over_gone))
    give_alias(index);
}

// An 8.3 host name is its own DOS name, unless another name has had it in
// this run (a case twin, or the alias of another file); over_gone lets it
// take the DOS name of a name that is gone.
bool Directory::take_own_name(uint32_t index, bool over_gone) {
  char own[kDosNameSize];
  size_t length = short_dos_name(host_name_at(index), own);
  if (length == 0)
    return false;
  std::string_view dos_name(own, length);
  size_t slot = by_dos_name_.place(dos_name, dos_name_of());
  uint32_t holder = by_dos_name_.at(slot);
  if (holder != kNoEntry && (!over_gone || entries_[holder].present))
    return false;
  name_entry(index, dos_name);
  by_dos_name_.put_at(slot, index);
  if (holder != kNoEntry) {
    entries_[holder].dos_name[0] = '\0';
    entries_[holder].dos_length = 0;
  }
  return true;
}

// Gives entries_[index] the alias BASE~N.EXT with the smallest N that no
// name in the directory has had in this run.
void Directory::give_alias(uint32_t index) {
  AliasParts parts = alias_parts(std::string(host_name_at(index)));
  unsigned& number = alias_numbers_[alias_key(parts)];
  for (;;) {
    std::string alias = alias_name(parts, ++number);
    if (alias.empty())
      return;  // every number is taken: the name stays out of DOS's sight
    if (by_dos_name_.find(alias, dos_name_of()) == kNoEntry) {
      hold(index, alias);
      return;
    }
  }
}

void Directory::hold(uint32_t index, std::string_view dos_name) {
  name_entry(index, dos_name);
  by_dos_name_.put(index, dos_name_of());
}

void Directory::name_entry(uint32_t index, std::string_view dos_name) {
  DirectoryEntry& entry = entries_[index];
  memcpy(entry.dos_name, dos_name.data(), dos_name.size());
  entry.dos_name[dos_name.size()] = '\0';
  entry.dos_length = static_cast<uint8_t>(dos_name.size());
}

std::string join_path(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  if (path.back() != '/')
    path += '/';
  path += name;
  return path;
}
