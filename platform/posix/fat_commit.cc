// The changes that reach the directory's entries: a new file's switch at
// commit, in the order fat_image.h gives, and undone in memory when a write
// fails; the time of a file set; a file removed.
#include "platform/posix/fat_image.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/fat_image_internal.h"

namespace {

// The short entry of a new file, as mcopy writes one: created and last
// accessed at its date and time too.
void fill_new_entry(uint8_t* entry, uint32_t first_cluster, uint32_t size, uint16_t date,
                    uint16_t time) {
  entry[kEntryAttributes] = kAttrArchive;
  entry[kEntryCreatedTenths] = 0;
  put_entry_word(entry, kEntryCreatedTime, time);
  put_entry_word(entry, kEntryCreatedDate, date);
  put_entry_word(entry, kEntryAccessDate, date);
  put_entry_word(entry, kEntryClusterHigh, 0);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
  put_entry_word(entry, kEntryCluster, first_cluster);
  put_entry_long(entry, kEntrySize, size);
}

}  // namespace

// What one commit changes: the writer's entries in its directory, from ..
// to-1 (what they held before is kept in entries_before_), and the FAT
// links that the directory's growth wrote over, to be put back on failure.
struct FatImage::Switch {
  FatWriter* writer;
  Directory* directory;
  uint32_t index;    // of the new short entry
  uint32_t from;     // the first entry the commit writes
  uint32_t to;       // one past the last
  uint32_t orphans;  // the first of the orphaned long-name entries before the new ones
  std::vector<std::pair<uint32_t, uint32_t>> undo;  // clusters and the links they had
};

FatStatus FatImage::commit(FatWriter* writer, uint16_t date, uint16_t time) {
  FatStatus status = FatStatus::kOk;
  Directory* directory = this->directory(writer->directory_, &status);
  if (!directory)
    return status;
  uint32_t long_count = static_cast<uint32_t>(writer->long_entries_.size() / kFatEntryBytes);
  Switch change = {writer, directory, writer->slot_ + long_count, 0, 0, 0, {}};
  // Taken before the new chain is marked: a chain that lies may run into
  // clusters the copy took.
  std::vector<uint32_t> old_chain;
  if (writer->existing_ && !take_old_chain(change, &old_chain))
    return FatStatus::kNotFound;
  link_in_memory(&change);
  // Nothing that follows the writes may run out of memory.
  if (!writer->existing_)
    directory->names.reserve(directory->names.size() + 1);
  place_entries(&change, date, time);
  status = write_switch(change);
  if (status != FatStatus::kOk)
    return status;
  keep_switch(change);
  // The old chain, once nothing refers to it; a failed write of it is
  // tried again at close, and the copy is whole either way.
  free_chain(old_chain);
  return FatStatus::kOk;
}

// The chain of the existing file that the writer replaces, while its
// entry is still the one the writer named.
bool FatImage::take_old_chain(const Switch& change, std::vector<uint32_t>* old_chain) const {
  const uint8_t* old = entry_at(*change.directory, change.index);
  if (!old || memcmp(old, change.writer->short_name_, kShortNameBytes) != 0)
    return false;
  *old_chain = chain_from(entry_word(old, kEntryCluster));
  return true;
}

// The chain, and the clusters its directory grew by, in memory. The
// chain's clusters were free; what growth links over is kept for undo.
void FatImage::link_in_memory(Switch* change) {
  link_chain(change->writer->chain_);
  auto link = [&](uint32_t cluster, uint32_t next) {
    change->undo.emplace_back(cluster, next_of(cluster));
    set_next(cluster, next);
  };
  const Directory& directory = *change->directory;
  const std::vector<uint32_t>& grown = directory.clusters;
  for (size_t i = directory.linked; i < grown.size(); ++i) {
    link(grown[i - 1], grown[i]);
    if (i + 1 == grown.size())
      link(grown[i], kEndOfChain);
  }
}

void FatImage::unlink_in_memory(const Switch& change) {
  for (auto step = change.undo.rbegin(); step != change.undo.rend(); ++step)
    set_next(step->first, step->second);
  unlink_chain(change.writer->chain_);
  write_fats();
}

// Then the entries: long ones, the short one last. A new file's entries
// past the directory's end mark the free entries before them deleted, so
// that no 00h hides them, and end with a 00h again. In a deleted file's
// place, the long-name entries it left are marked deleted with it, or
// they would stand before the new one as a long name that is not its own.
void FatImage::place_entries(Switch* change, uint16_t date, uint16_t time) {
  const FatWriter& writer = *change->writer;
  Directory* directory = change->directory;
  uint32_t index = change->index;
  uint32_t from = index - writer.dropped_, to = index + 1;
  uint32_t orphans = writer.slot_;
  if (!writer.existing_) {
    orphans = directory->orphans_before(writer.slot_);
    from = std::min({writer.slot_, directory->end, orphans});
    if (to >= directory->end && to < directory->slots() && directory->entry(to)[0] != kEntryEnd)
      ++to;
  }
  change->from = from;
  change->to = to;
  change->orphans = orphans;
  entries_before_.assign(directory->entry(from),
                         directory->entry(from) + size_t{to - from} * kFatEntryBytes);
  for (uint32_t gap = from; gap < writer.slot_; ++gap)
    if (gap >= directory->end || gap >= orphans)
      directory->entry(gap)[0] = kEntryDeleted;
  if (!writer.existing_ && to > index + 1)
    memset(directory->entry(index + 1), 0, kFatEntryBytes);
  if (!writer.long_entries_.empty())
    memcpy(directory->entry(writer.slot_), writer.long_entries_.data(),
           writer.long_entries_.size());
  // A long name that named other data goes; the short entry then shows
  // the new file's case.
  for (uint32_t stale = from; stale < index && writer.dropped_ > 0; ++stale)
    directory->entry(stale)[0] = kEntryDeleted;
  uint8_t* entry = directory->entry(index);
  if (!writer.existing_)
    memcpy(entry, writer.short_name_, kShortNameBytes);
  if (!writer.existing_ || writer.dropped_ > 0)
    entry[kEntryCase] = writer.case_bits_;
  const ClusterChain& chain = writer.chain_;
  fill_new_entry(entry, chain.empty() ? kFreeCluster : chain.first_cluster(), writer.size_, date,
                 time);
}

// The FATs first, then the entries: in one write where the root follows
// the FATs. The entries lie together on disk; the deleted marks before
// them may not, and go last: until then the file stays behind the 00h.
FatStatus FatImage::write_switch(const Switch& change) {
  const Directory& directory = *change.directory;
  if (is_root_after_fats(directory, change.to)) {
    if (write_fats_through_root(directory, change.to))
      return FatStatus::kOk;
    undo_switch(change, true);
    return FatStatus::kIoError;
  }
  if (write_fats() != FatStatus::kOk) {
    undo_switch(change, false);
    return FatStatus::kIoError;
  }
  if (write_entries(directory, change.from, change.to, true) != FatStatus::kOk) {
    undo_switch(change, true);
    return FatStatus::kIoError;
  }
  return FatStatus::kOk;
}

// The entries as they stood, on disk too once written, and the FATs.
void FatImage::undo_switch(const Switch& change, bool written) {
  std::copy(entries_before_.begin(), entries_before_.end(), change.directory->entry(change.from));
  if (written)
    write_entries(*change.directory, change.from, change.to, false);
  unlink_in_memory(change);
}

// After the switch is on disk: the directory's indexes, the clusters the
// run held, and the writer, done.
void FatImage::keep_switch(const Switch& change) {
  FatWriter* writer = change.writer;
  Directory* directory = change.directory;
  uint32_t index = change.index;
  if (!writer->existing_) {
    directory->end = std::max(directory->end, index + 1);
    directory->names.add(writer->folded_name_, index);
    directory->index_long_name(writer->long_name_, index);
    directory->freed(change.orphans);
  }
  if (writer->dropped_ > 0) {
    directory->long_names_indexed = false;
    directory->freed(change.from);
  }
  keep_chain(writer->chain_);
  count_linked(writer->chain_, *directory);
  const std::vector<uint32_t>& grown = directory->clusters;
  for (size_t i = directory->linked; i < grown.size(); ++i)
    reserved_[grown[i]] = 0;
  directory->linked = grown.size();
  if (!writer->existing_)
    std::fill(directory->held.begin() + writer->slot_, directory->held.begin() + index + 1, 0);
  writer->chain_.clear();
  forget(writer);
}

void FatImage::abort(FatWriter* writer) {
  // One that create() refused holds nothing.
  if (std::find(writers_.begin(), writers_.end(), writer) == writers_.end()) {
    writer->image_ = nullptr;
    return;
  }
  release_chain(writer->chain_);
  writer->chain_.clear();
  FatStatus status;
  Directory* directory = this->directory(writer->directory_, &status);
  if (directory && !writer->existing_) {
    uint32_t count = static_cast<uint32_t>(writer->long_entries_.size() / kFatEntryBytes) + 1;
    std::fill(directory->held.begin() + writer->slot_,
              directory->held.begin() + writer->slot_ + count, 0);
    directory->freed(writer->slot_);
    drop_unused_growth(directory);
  }
  forget(writer);
}

FatStatus FatImage::set_time(const FatEntry& file, uint16_t date, uint16_t time) {
  Directory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status))
    return status;
  if (read_only_)
    return FatStatus::kDenied;
  uint8_t* entry = directory->entry(file.index);
  uint8_t before[kFatEntryBytes];
  memcpy(before, entry, sizeof before);
  put_entry_word(entry, kEntryTime, time);
  put_entry_word(entry, kEntryDate, date);
  if (write_entries(*directory, file.index, file.index + 1, false) != FatStatus::kOk) {
    memcpy(entry, before, sizeof before);
    return FatStatus::kIoError;
  }
  return FatStatus::kOk;
}

FatStatus FatImage::remove(const FatEntry& file) {
  Directory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status))
    return status;
  if (read_only_ || (file.attributes & (kAttrDirectory | kAttrReadOnly)))
    return FatStatus::kDenied;
  for (FatWriter* writer : writers_)
    if (writer->existing_ && writer->directory_ == file.directory && writer->slot_ == file.index)
      return FatStatus::kDenied;
  // Its long-name entries as they stand now.
  LongNameRun run;
  for (uint32_t index = 0; index <= file.index; ++index)
    run.add(directory->entry(index));
  std::u16string long_name;
  uint32_t long_entries = 0;
  run.take(&long_name, &long_entries);

  uint32_t from = file.index - long_entries, to = file.index + 1;
  std::vector<uint8_t> before(directory->entry(from),
                              directory->entry(from) + size_t{to - from} * kFatEntryBytes);
  for (uint32_t index = from; index < to; ++index)
    directory->entry(index)[0] = kEntryDeleted;
  // The long-name entries first: the short one is never on disk without them.
  if (write_entries(*directory, from, to, false) != FatStatus::kOk) {
    std::copy(before.begin(), before.end(), directory->entry(from));
    return FatStatus::kIoError;
  }
  if (long_entries > 0)
    directory->long_names_indexed = false;
  // A broken image may hold the name twice: the next one is found now.
  uint8_t field[kShortNameBytes];
  fold_name(file.short_name, field);
  if (directory->names.find(field) == file.index) {
    directory->names.remove(field);
    directory->index_name(field, file.index + 1);
  }
  directory->freed(from);
  return free_chain(chain_from(file.first_cluster));
}
