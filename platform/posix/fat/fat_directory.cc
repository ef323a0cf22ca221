// The directories of the image as the run holds them: loaded once, their
// entries written back, free slots found and grown into, listings and
// lookups by short and long name, and the names new files take.
#include "platform/posix/fat/fat_image.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/fat/fat_image_internal.h"

namespace {

// What long entries, in directory order, spell for the short name that
// follows them, folded; empty for none. False when they spell no name.
bool folded_long_name(const std::vector<uint8_t>& entries, const uint8_t* short_name,
                      std::u16string* folded) {
  folded->clear();
  if (entries.empty())
    return true;
  LongNameRun run;
  for (size_t at = 0; at < entries.size(); at += kFatEntryBytes)
    run.add(&entries[at]);
  uint8_t short_entry[kFatEntryBytes] = {};
  memcpy(short_entry, short_name, kShortNameBytes);
  short_entry[kEntryAttributes] = kAttrArchive;
  run.add(short_entry);
  std::u16string name;
  uint32_t taken = 0;
  if (!run.take(&name, &taken) || taken != entries.size() / kFatEntryBytes)
    return false;
  *folded = fold_long_name(name);
  return true;
}

// Whether a long name says no more than the short name of its entry, in
// some case.
bool is_only_short_name(const std::u16string& long_name, const uint8_t* entry) {
  char text[kShortNameText];
  short_name_text(entry, text);
  std::u16string units(text, text + strlen(text));
  return fold_long_name(long_name) == fold_long_name(units);
}

}  // namespace

bool FatEntry::is_directory() const { return attributes & kAttrDirectory; }

// ---- Directories

FatImage::LoadedDirectory* FatImage::directory(uint32_t first_cluster, FatStatus* status) {
  if (fd_ < 0 && !in_memory_) {
    *status = FatStatus::kIoError;
    return nullptr;
  }
  // A copy asks for the directory that the one before it asked for.
  if (last_directory_ && last_directory_->first_cluster == first_cluster)
    return last_directory_;
  auto known = directories_.find(first_cluster);
  if (known != directories_.end())
    return last_directory_ = known->second.get();
  auto loaded = std::make_unique<LoadedDirectory>();
  LoadedDirectory& directory = *loaded;
  directory.first_cluster = first_cluster;
  if (first_cluster == kRootDirectory) {
    directory.bytes.resize(layout_.root_bytes());
    if (!read_at(layout_.root_offset(), directory.bytes.data(), directory.bytes.size())) {
      *status = FatStatus::kIoError;
      return nullptr;
    }
  } else {
    size_t most = std::max<size_t>(1, kMostDirectoryBytes / cluster_bytes());
    std::vector<bool> seen(reserved_.size());
    for (uint32_t cluster = first_cluster;;) {
      if (!layout_.is_cluster(cluster) || seen[cluster] || directory.clusters.size() == most) {
        *status = FatStatus::kBroken;
        return nullptr;
      }
      seen[cluster] = true;
      directory.clusters.push_back(cluster);
      uint32_t next = next_of(cluster);
      if (is_chain_end(next))
        break;
      cluster = next;
    }
    directory.bytes.resize(directory.clusters.size() * size_t{cluster_bytes()});
    for (size_t i = 0; i < directory.clusters.size(); ++i) {
      // Clusters that follow one another on disk are read in one call.
      size_t run = 1;
      while (i + run < directory.clusters.size() &&
             directory.clusters[i + run] == directory.clusters[i] + run)
        ++run;
      if (!read_at(layout_.cluster_offset(directory.clusters[i]),
                   &directory.bytes[i * cluster_bytes()], run * cluster_bytes())) {
        *status = FatStatus::kIoError;
        return nullptr;
      }
      i += run - 1;
    }
  }
  return keep_directory(std::move(loaded));
}

// A directory as read: known to the run from now on, its names indexed.
FatImage::LoadedDirectory* FatImage::keep_directory(std::unique_ptr<LoadedDirectory> loaded) {
  LoadedDirectory& directory = *loaded;
  directory.linked = directory.clusters.size();
  directory.held.assign(directory.slots(), 0);
  directory.find_end();
  directory.index_names();
  LoadedDirectory* kept = loaded.get();
  directories_[directory.first_cluster] = std::move(loaded);
  return last_directory_ = kept;
}

uint64_t FatImage::entry_offset(const LoadedDirectory& directory, uint32_t index) const {
  uint64_t at = uint64_t{index} * kFatEntryBytes;
  if (directory.first_cluster == kRootDirectory)
    return layout_.root_offset() + at;
  return layout_.cluster_offset(directory.clusters[at / cluster_bytes()]) + at % cluster_bytes();
}

// Writes entries from .. to-1 as the run holds them: one write as far as
// they lie one after another on disk, the parts in order, or the last part
// first.
FatStatus FatImage::write_entries(const LoadedDirectory& directory, uint32_t from, uint32_t to,
                                  bool last_first) {
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (uint32_t first = from; first < to;) {
    uint32_t last = first + 1;
    while (last < to &&
           entry_offset(directory, last) == entry_offset(directory, last - 1) + kFatEntryBytes)
      ++last;
    parts.emplace_back(first, last);
    first = last;
  }
  if (last_first)
    std::reverse(parts.begin(), parts.end());
  for (const auto& [first, last] : parts)
    if (!write_at(entry_offset(directory, first), directory.entry(first),
                  size_t{last - first} * kFatEntryBytes))
      return FatStatus::kIoError;
  return FatStatus::kOk;
}

bool FatImage::is_free_slot(const LoadedDirectory& directory, uint32_t index) const {
  return !directory.held[index] &&
         (index >= directory.end || directory.entry(index)[0] == kEntryDeleted);
}

// Whether entry index lies on disk right after the one before it.
bool FatImage::follows_on_disk(const LoadedDirectory& directory, uint32_t index) const {
  return index == 0 ||
         entry_offset(directory, index) == entry_offset(directory, index - 1) + kFatEntryBytes;
}

// The first of count free entries in a row that lie together on disk, so
// that one write puts them all down; a subdirectory grows for them.
FatStatus FatImage::find_slots(LoadedDirectory* directory, uint32_t count, uint32_t* first) {
  uint32_t run = 0;
  for (uint32_t index = std::min(directory->first_free, directory->slots());; ++index) {
    if (index == directory->slots()) {
      if (directory->first_cluster == kRootDirectory)
        return FatStatus::kNoEntry;
      FatStatus status = grow(directory);
      if (status != FatStatus::kOk)
        return status;
    }
    if (run > 0 && !follows_on_disk(*directory, index))
      run = 0;
    bool free = is_free_slot(*directory, index);
    if (!free && index == directory->first_free)
      directory->first_free = index + 1;
    run = free ? run + 1 : 0;
    if (run == count) {
      *first = index + 1 - count;
      return FatStatus::kOk;
    }
  }
}

// Adds a zeroed cluster; no FAT marks it until a commit in the directory.
FatStatus FatImage::grow(LoadedDirectory* directory) {
  if (directory->bytes.size() + cluster_bytes() > kMostDirectoryBytes) {
    drop_unused_growth(directory);
    return FatStatus::kNoEntry;
  }
  uint32_t cluster, count;
  if (!reserve_run(1, &cluster, &count)) {
    drop_unused_growth(directory);
    return FatStatus::kNoEntry;
  }
  directory->clusters.push_back(cluster);
  directory->bytes.resize(directory->bytes.size() + cluster_bytes(), 0);
  directory->held.resize(directory->slots(), 0);
  std::vector<uint8_t> zeros(cluster_bytes(), 0);
  if (!write_at(layout_.cluster_offset(cluster), zeros.data(), zeros.size())) {
    drop_unused_growth(directory);
    return FatStatus::kIoError;
  }
  return FatStatus::kOk;
}

// Gives back the clusters a directory grew by that no writer holds an entry in.
void FatImage::drop_unused_growth(LoadedDirectory* directory) {
  uint32_t per_cluster = cluster_bytes() / kFatEntryBytes;
  while (directory->clusters.size() > directory->linked) {
    uint32_t first = directory->slots() - per_cluster;
    for (uint32_t index = first; index < directory->slots(); ++index)
      if (directory->held[index])
        return;
    release(directory->clusters.back());
    directory->clusters.pop_back();
    directory->bytes.resize(size_t{first} * kFatEntryBytes);
    directory->held.resize(first);
  }
}

const uint8_t* FatImage::entry_at(const LoadedDirectory& directory, uint32_t index) const {
  return index < directory.end ? directory.entry(index) : nullptr;
}

// Whether file (as listed) is still in its place.
bool FatImage::holds(const FatEntry& file, LoadedDirectory** directory, FatStatus* status) {
  *directory = this->directory(file.directory, status);
  if (!*directory)
    return false;
  const uint8_t* entry = entry_at(**directory, file.index);
  if (!entry || is_hidden_from_listing(entry) ||
      memcmp(entry, file.short_name, kShortNameBytes) != 0 ||
      entry_word(entry, kEntryCluster) != file.first_cluster) {
    *status = FatStatus::kNotFound;
    return false;
  }
  return true;
}

// Whether a writer makes a file of the folded short name in directory.
bool FatImage::is_short_name_written(uint32_t directory, const uint8_t* folded) const {
  for (const FatWriter* other : writers_)
    if (other->directory_ == directory && has_name(other->short_name_, folded))
      return true;
  return false;
}

// Whether another writer makes writer's file: its short name, or its long name.
bool FatImage::is_written(uint32_t directory, const FatWriter& writer) const {
  if (is_short_name_written(directory, writer.folded_name_))
    return true;
  if (writer.long_name_.empty())
    return false;
  for (const FatWriter* other : writers_)
    if (other->directory_ == directory && other->long_name_ == writer.long_name_)
      return true;
  return false;
}

// Gives a new file BASE~N.EXT of the short name it came with, for the
// smallest N that no entry of the directory and no other writer holds,
// and its long entries the checksum of that name.
bool FatImage::take_fresh_alias(const LoadedDirectory& directory, FatWriter* writer) const {
  uint8_t* name = writer->short_name_;
  size_t base = kBaseBytes;
  while (base > 0 && name[base - 1] == ' ')
    --base;
  // Its own ~N goes.
  size_t digits = base;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
    --digits;
  if (digits > 0 && digits < base && name[digits - 1] == '~')
    base = digits - 1;
  for (unsigned number = 1; number < 10000000; ++number) {
    char tail[kBaseBytes + 1];
    size_t tail_size = static_cast<size_t>(snprintf(tail, sizeof tail, "~%u", number));
    size_t kept = std::min(base, kBaseBytes - tail_size);
    uint8_t alias[kShortNameBytes];
    memset(alias, ' ', kBaseBytes);
    memcpy(alias, name, kept);
    memcpy(alias + kept, tail, tail_size);
    memcpy(alias + kBaseBytes, name + kBaseBytes, kShortNameBytes - kBaseBytes);
    uint8_t folded[kShortNameBytes];
    fold_name(alias, folded);
    if (directory.named(folded) < directory.end ||
        is_short_name_written(writer->directory_, folded))
      continue;
    memcpy(name, alias, kShortNameBytes);
    memcpy(writer->folded_name_, folded, kShortNameBytes);
    uint8_t checksum = short_name_checksum(alias);
    for (size_t at = kLongChecksum; at < writer->long_entries_.size(); at += kFatEntryBytes)
      writer->long_entries_[at] = checksum;
    return true;
  }
  return false;
}

namespace {

void fill_entry(const uint8_t* entry, uint32_t directory, uint32_t index, const LongNameRun& run,
                FatEntry* file) {
  short_name_text(entry, file->name);
  memcpy(file->short_name, entry, kShortNameBytes);
  file->attributes = entry[kEntryAttributes];
  file->case_bits = entry[kEntryCase];
  file->size = entry_long(entry, kEntrySize);
  file->date = entry_word(entry, kEntryDate);
  file->time = entry_word(entry, kEntryTime);
  file->first_cluster = entry_word(entry, kEntryCluster);
  file->directory = directory;
  file->index = index;
  file->long_entries = 0;
  file->long_name.clear();
  run.take(&file->long_name, &file->long_entries);
}

}  // namespace

FatStatus FatImage::list(uint32_t directory_cluster, std::vector<FatEntry>* entries) {
  entries->clear();
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  LongNameRun run;
  for (uint32_t index = 0; index < directory->end; ++index) {
    const uint8_t* entry = directory->entry(index);
    run.add(entry);
    if (is_hidden_from_listing(entry))
      continue;
    entries->emplace_back();
    fill_entry(entry, directory_cluster, index, run, &entries->back());
  }
  return FatStatus::kOk;
}

FatStatus FatImage::find(uint32_t directory_cluster, const char* name, FatEntry* file) {
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  uint8_t field[kShortNameBytes];
  if (!short_name_field(name, field))
    return FatStatus::kNotFound;
  uint32_t index = directory->named(field);
  if (index >= directory->end)
    return FatStatus::kNotFound;
  // A long name is whole within the entries right before it: a run starts
  // afresh at its first entry, and has at most kMaxLongEntries.
  uint32_t start = index;
  while (start > 0 && index - start < kMaxLongEntries &&
         is_long_name_entry(directory->entry(start - 1)) &&
         directory->entry(start - 1)[0] != kEntryDeleted)
    --start;
  LongNameRun run;
  for (uint32_t at = start; at <= index; ++at)
    run.add(directory->entry(at));
  fill_entry(directory->entry(index), directory_cluster, index, run, file);
  return FatStatus::kOk;
}

// Which file of the directory writer makes, by the rule create() gives: an
// existing one (writer->existing_, at writer->slot_), or a new one, with
// the fresh alias it may need.
FatStatus FatImage::name_new_file(LoadedDirectory* directory, FatWriter* writer) {
  const uint8_t* name = writer->short_name_;
  if (read_only_ || name[0] == kEntryEnd || name[0] == ' ' || name[0] == '.' ||
      writer->long_entries_.size() > kMaxLongEntries * kFatEntryBytes ||
      !folded_long_name(writer->long_entries_, name, &writer->long_name_))
    return FatStatus::kDenied;
  uint8_t* field = writer->folded_name_;
  fold_name(name, field);
  bool has_long_name = !writer->long_name_.empty();
  uint32_t index = has_long_name ? directory->long_named(writer->long_name_) : directory->end;
  if (index >= directory->end) {
    index = directory->named(field);
    std::u16string held;
    uint32_t held_entries = 0;
    if (index < directory->end && directory->long_name_at(index, &held, &held_entries)) {
      if (has_long_name) {
        // The short name is another long name's: the new file takes its own.
        if (!take_fresh_alias(*directory, writer))
          return FatStatus::kNoEntry;
        index = directory->end;
      } else if (!is_only_short_name(held, directory->entry(index))) {
        writer->dropped_ = held_entries;
      }
    }
  }
  if (index < directory->end) {
    const uint8_t* entry = directory->entry(index);
    if (entry[kEntryAttributes] & (kAttrDirectory | kAttrVolume | kAttrReadOnly))
      return FatStatus::kDenied;
    writer->existing_ = true;
    writer->slot_ = index;
    memcpy(writer->short_name_, entry, kShortNameBytes);  // kept as it is stored
    fold_name(entry, field);
    writer->long_entries_.clear();
  }
  if (is_written(writer->directory_, *writer))
    return FatStatus::kDenied;
  return FatStatus::kOk;
}

FatStatus FatImage::entries_to_create(uint32_t directory_cluster, const FatNewFile& file,
                                      uint32_t* count) {
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  // Named as create() names it, and dropped as one that create() refused.
  FatWriter writer(this, directory_cluster, file);
  status = name_new_file(directory, &writer);
  if (status != FatStatus::kOk)
    return status;
  *count = writer.existing_ ? 0 : writer.entry_count();
  return FatStatus::kOk;
}

// The longest run that find_slots() could give without growing, since it
// takes the first run long enough; a directory grows only past the root,
// and not past DOS's limit.
FatStatus FatImage::directory_room(uint32_t directory_cluster, uint32_t* free_run,
                                   uint32_t* per_cluster) {
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(directory_cluster, &status);
  if (!directory)
    return status;
  uint32_t longest = 0;
  uint32_t run = 0;
  for (uint32_t index = std::min(directory->first_free, directory->slots());
       index < directory->slots(); ++index) {
    if (run > 0 && !follows_on_disk(*directory, index))
      run = 0;
    run = is_free_slot(*directory, index) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  *free_run = longest;
  bool grows = directory_cluster != kRootDirectory &&
               directory->bytes.size() + cluster_bytes() <= kMostDirectoryBytes;
  *per_cluster = grows ? cluster_bytes() / kFatEntryBytes : 0;
  return FatStatus::kOk;
}
