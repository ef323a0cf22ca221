// The changes that reach the directory's entries: a new file's switch at
// commit, with what it links in the FAT and the clusters it keeps, in the
// order fat_image.h gives, and undone in memory when a write fails; the
// time of a file set; a file removed.
#include "platform/posix/fat/fat_image.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/fat/fat_image_internal.h"

namespace {

// The short entry of a new file, as mcopy writes one: created and last
// accessed at its date and time too.
void fill_new_entry(uint8_t* entry, uint32_t first_cluster, uint32_t size, uint16_t date,
                    uint16_t time) {
  entry[kEntryAttributes] = kAttrArchive;
  entry[kEntryCreatedTenths] = 0;
  put_entry_times(entry, date, time);
  put_entry_word(entry, kEntryClusterHigh, 0);
  put_entry_word(entry, kEntryCluster, first_cluster);
  put_entry_long(entry, kEntrySize, size);
}

}  // namespace

// ---- What a commit does to the FAT and to the clusters the run holds

// The chain's runs in the FAT, in memory, each on into the next.
void FatImage::link_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    link_run(chain.run(i), i + 1 < chain.runs() ? chain.run(i + 1).start : kEndOfChain);
}

// Its runs free again, in memory, when a commit fails.
void FatImage::unlink_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i) {
    ClusterChain::Run run = chain.run(i);
    for (uint32_t cluster = run.start; cluster < run.start + run.count; ++cluster)
      put_next(cluster, kFreeCluster);
    mark_changed(run.start, run.start + run.count - 1);
  }
}

// Whether the root's entries up to to go down with the changed FAT sectors
// in one write: every FAT is FAT 1, the root lies right after the last one,
// and the span is no longer than one write should be.
bool FatImage::is_root_after_fats(const LoadedDirectory& directory, uint32_t to) const {
  if (directory.first_cluster != kRootDirectory || !fats_agree_ || !fats_fit_a_span())
    return false;
  if (!fat_changed())
    return false;
  uint64_t start = layout_.fat_offset(0) + first_dirty_sector() * uint64_t{layout_.sector_bytes};
  return layout_.root_offset() + uint64_t{to} * kFatEntryBytes - start <= kMostFatSpan;
}

// The changed sectors of every FAT, then the root's entries up to to, in
// that order, in one write.
bool FatImage::write_fats_through_root(const LoadedDirectory& root, uint32_t to) {
  if (!write_fat_span(fat_.size(), root.entry(0), size_t{to} * kFatEntryBytes)) {
    fats_agree_ = false;  // a failed write may leave the FATs apart
    return false;
  }
  std::fill(fat_dirty_.begin(), fat_dirty_.end(), 0);
  return true;
}

// A chain marked on disk now: no longer this run's to give back.
void FatImage::keep_chain(const ClusterChain& chain) {
  for (size_t i = 0; i < chain.runs(); ++i)
    memset(&reserved_[chain.run(i).start], 0, chain.run(i).count);
}

// After a commit: the copy's chain runs through clusters no chain reached,
// and the chains through a grown directory's last cluster run on into what
// it grew by.
void FatImage::count_linked(const ClusterChain& chain, const LoadedDirectory& directory) {
  if (!chains_.known())
    return;
  for (size_t i = 0; i < chain.runs(); ++i)
    for (uint32_t n = 0; n < chain.run(i).count; ++n)
      chains_.set(chain.run(i).start + n, 1);
  const std::vector<uint32_t>& grown = directory.clusters;
  for (size_t i = std::max<size_t>(directory.linked, 1); i < grown.size(); ++i)
    chains_.set(grown[i], std::max<uint32_t>(1, chains_.chains_at(grown[i - 1])));
}

// ---- The commit

// One commit, step by step: the writer's entries in its directory, from ..
// to-1 (what they held before is kept in the image's entries_before_), and
// the FAT links that the directory's growth wrote over, put back on failure.
struct FatImage::Switch {
  FatImage* image;
  FatWriter* writer;
  LoadedDirectory* directory;
  uint32_t index;        // of the new short entry
  uint32_t from = 0;     // the first entry the commit writes
  uint32_t to = 0;       // one past the last
  uint32_t orphans = 0;  // the first of the orphaned long-name entries before the new ones
  std::vector<std::pair<uint32_t, uint32_t>> undo;  // clusters and the links they had

  // The chain of the existing file that the writer replaces, while its
  // entry is still the one the writer named.
  bool take_old_chain(std::vector<uint32_t>* old_chain) const {
    const uint8_t* old = image->entry_at(*directory, index);
    if (!old || memcmp(old, writer->short_name_, kShortNameBytes) != 0)
      return false;
    *old_chain = image->chain_from(entry_word(old, kEntryCluster));
    return true;
  }

  // The chain, and the clusters its directory grew by, in memory. The
  // chain's clusters were free; what growth links over is kept for undo.
  void link_in_memory() {
    image->link_chain(writer->chain_);
    const std::vector<uint32_t>& grown = directory->clusters;
    for (size_t i = directory->linked; i < grown.size(); ++i) {
      link(grown[i - 1], grown[i]);
      if (i + 1 == grown.size())
        link(grown[i], kEndOfChain);
    }
  }
  void link(uint32_t cluster, uint32_t next) {
    undo.emplace_back(cluster, image->next_of(cluster));
    image->set_next(cluster, next);
  }
  void unlink_in_memory() {
    for (auto step = undo.rbegin(); step != undo.rend(); ++step)
      image->set_next(step->first, step->second);
    image->unlink_chain(writer->chain_);
    image->write_fats();
  }

  // Then the entries: long ones, the short one last. A new file's entries
  // past the directory's end mark the free entries before them deleted, so
  // that no 00h hides them, and end with a 00h again. In a deleted file's
  // place, the long-name entries it left are marked deleted with it, or
  // they would stand before the new one as a long name that is not its own.
  void place_entries(uint16_t date, uint16_t time) {
    from = index - writer->dropped_;
    to = index + 1;
    orphans = writer->slot_;
    if (!writer->existing_) {
      orphans = directory->orphans_before(writer->slot_);
      from = std::min({writer->slot_, directory->end, orphans});
      if (to >= directory->end && to < directory->slots() && directory->entry(to)[0] != kEntryEnd)
        ++to;
    }
    image->entries_before_.assign(directory->entry(from),
                                  directory->entry(from) + size_t{to - from} * kFatEntryBytes);
    for (uint32_t gap = from; gap < writer->slot_; ++gap)
      if (gap >= directory->end || gap >= orphans)
        directory->entry(gap)[0] = kEntryDeleted;
    if (!writer->existing_ && to > index + 1)
      memset(directory->entry(index + 1), 0, kFatEntryBytes);
    if (!writer->long_entries_.empty())
      memcpy(directory->entry(writer->slot_), writer->long_entries_.data(),
             writer->long_entries_.size());
    // A long name that named other data goes; the short entry then shows
    // the new file's case.
    for (uint32_t stale = from; stale < index && writer->dropped_ > 0; ++stale)
      directory->entry(stale)[0] = kEntryDeleted;
    uint8_t* entry = directory->entry(index);
    if (!writer->existing_)
      memcpy(entry, writer->short_name_, kShortNameBytes);
    if (!writer->existing_ || writer->dropped_ > 0)
      entry[kEntryCase] = writer->case_bits_;
    const ClusterChain& chain = writer->chain_;
    fill_new_entry(entry, chain.empty() ? kFreeCluster : chain.first_cluster(), writer->size_, date,
                   time);
  }

  // The FATs first, then the entries: in one write where the root follows
  // the FATs. The entries lie together on disk; the deleted marks before
  // them may not, and go last: until then the file stays behind the 00h.
  FatStatus write() {
    if (image->is_root_after_fats(*directory, to)) {
      if (image->write_fats_through_root(*directory, to))
        return FatStatus::kOk;
      return undone(true);
    }
    if (image->write_fats() != FatStatus::kOk)
      return undone(false);
    if (image->write_entries(*directory, from, to, true) != FatStatus::kOk)
      return undone(true);
    return FatStatus::kOk;
  }
  // The entries as they stood, on disk too once written, and the FATs.
  FatStatus undone(bool written) {
    const std::vector<uint8_t>& before = image->entries_before_;
    std::copy(before.begin(), before.end(), directory->entry(from));
    if (written)
      image->write_entries(*directory, from, to, false);
    unlink_in_memory();
    return FatStatus::kIoError;
  }

  // After the switch is on disk: the directory's indexes, the clusters the
  // run held, and the writer, done.
  void keep() {
    if (!writer->existing_) {
      directory->end = std::max(directory->end, index + 1);
      directory->names.add(writer->folded_name_, index);
      directory->index_long_name(writer->long_name_, index);
      directory->freed(orphans);
    }
    if (writer->dropped_ > 0) {
      directory->long_names_indexed = false;
      directory->freed(from);
    }
    image->keep_chain(writer->chain_);
    image->count_linked(writer->chain_, *directory);
    const std::vector<uint32_t>& grown = directory->clusters;
    for (size_t i = directory->linked; i < grown.size(); ++i)
      image->reserved_[grown[i]] = 0;
    directory->linked = grown.size();
    if (!writer->existing_)
      std::fill(directory->held.begin() + writer->slot_, directory->held.begin() + index + 1, 0);
    writer->chain_.clear();
    image->forget(writer);
  }
};

FatStatus FatImage::commit(FatWriter* writer, uint16_t date, uint16_t time) {
  FatStatus status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(writer->directory_, &status);
  if (!directory)
    return status;
  uint32_t long_count = static_cast<uint32_t>(writer->long_entries_.size() / kFatEntryBytes);
  Switch change = {this, writer, directory, writer->slot_ + long_count, 0, 0, 0, {}};
  // Taken before the new chain is marked: a chain that lies may run into
  // clusters the copy took.
  std::vector<uint32_t> old_chain;
  if (writer->existing_ && !change.take_old_chain(&old_chain))
    return FatStatus::kNotFound;
  change.link_in_memory();
  // Nothing that follows the writes may run out of memory.
  if (!writer->existing_)
    directory->names.reserve(directory->names.size() + 1);
  change.place_entries(date, time);
  status = change.write();
  if (status != FatStatus::kOk)
    return status;
  change.keep();
  // The old chain, once nothing refers to it; a failed write of it is
  // tried again at close, and the copy is whole either way.
  free_chain(old_chain);
  return FatStatus::kOk;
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
  LoadedDirectory* directory = this->directory(writer->directory_, &status);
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
  LoadedDirectory* directory;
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
  LoadedDirectory* directory;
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
