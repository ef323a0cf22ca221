// A file's data: its clusters as runs (ClusterChain), FatReader along its
// chain, FatWriter into clusters the run holds until its commit
// (fat_commit.cc).
#include "platform/posix/fat/fat_image.h"

#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/posix/fat/fat_image_internal.h"

namespace {

const uint32_t kMostFileBytes = 0xFFFFFFFF;

}  // namespace

// ---- Files

std::unique_ptr<FatReader> FatImage::open_file(const FatEntry& file) {
  LoadedDirectory* directory;
  FatStatus status;
  if (!holds(file, &directory, &status) || file.is_directory())
    return nullptr;
  std::unique_ptr<FatReader> reader(new FatReader(this, file.first_cluster, file.size));
  readers_.push_back(reader.get());
  return reader;
}

std::unique_ptr<FatWriter> FatImage::create(uint32_t directory_cluster, const FatNewFile& file,
                                            FatStatus* status) {
  *status = FatStatus::kOk;
  LoadedDirectory* directory = this->directory(directory_cluster, status);
  if (!directory)
    return nullptr;
  std::unique_ptr<FatWriter> writer(new FatWriter(this, directory_cluster, file));
  *status = name_new_file(directory, writer.get());
  if (*status != FatStatus::kOk)
    return nullptr;
  if (writer->existing_) {
    writers_.push_back(writer.get());
    return writer;
  }
  uint32_t count = writer->entry_count();
  *status = find_slots(directory, count, &writer->slot_);
  if (*status != FatStatus::kOk)
    return nullptr;
  for (uint32_t slot = writer->slot_; slot < writer->slot_ + count; ++slot)
    directory->held[slot] = 1;
  writers_.push_back(writer.get());
  return writer;
}

void FatImage::forget(FatReader* reader) {
  readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
  reader->image_ = nullptr;
}

void FatImage::forget(FatWriter* writer) {
  writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
  writer->image_ = nullptr;
}

// ---- ClusterChain

uint32_t ClusterChain::last_cluster() const {
  const Run& last = more_.empty() ? first_ : more_.back();
  return last.start + last.count - 1;
}

void ClusterChain::add(uint32_t start, uint32_t count) {
  if (count == 0)
    return;
  if (empty()) {
    first_ = {start, count};
    return;
  }
  Run& last = last_run();
  if (last.start + last.count == start)
    last.count += count;
  else
    more_.push_back({start, count});
}

// ---- FatReader

FatReader::FatReader(FatImage* image, uint32_t first_cluster, uint32_t size)
    : image_(image), cluster_(first_cluster), size_(size) {}

FatReader::~FatReader() {
  if (image_)
    image_->forget(this);
}

// The cluster after cluster, if the chain goes on there, to a cluster it
// has not been through.
bool FatReader::follow(uint32_t cluster, uint32_t* next) {
  if (seen_.empty()) {
    seen_.resize(size_t{image_->layout_.last_cluster()} + 1);
    seen_[cluster] = true;
  }
  *next = image_->next_of(cluster);
  if (!image_->layout_.is_cluster(*next) || seen_[*next])
    return false;
  seen_[*next] = true;
  return true;
}

// Whether cluster can hold the file's data: in the volume, and marked in
// the FAT as part of a chain.
bool FatReader::is_member(uint32_t cluster) const {
  if (!image_->layout_.is_cluster(cluster))
    return false;
  uint32_t next = image_->next_of(cluster);
  return image_->layout_.is_cluster(next) || is_chain_end(next);
}

long FatReader::read(void* buffer, size_t size) {
  if (!image_ || failed_)
    return -1;
  const FatLayout& layout = image_->layout_;
  uint32_t cluster_bytes = layout.cluster_bytes;
  size_t want = std::min<size_t>(size, size_ - position_);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < want) {
    if ((at_boundary_ && !follow(cluster_, &cluster_)) || !is_member(cluster_)) {
      failed_ = true;
      return -1;
    }
    at_boundary_ = false;
    // Through the clusters that follow one another on disk, in one read.
    uint32_t start = cluster_;
    size_t run = std::min<size_t>(cluster_bytes - position_ % cluster_bytes, want - done);
    bool jumped = false;
    while (done + run < want) {
      uint32_t next;
      if (!follow(cluster_, &next) || !is_member(next)) {
        failed_ = true;
        return -1;
      }
      if (next != cluster_ + 1) {
        cluster_ = next;
        jumped = true;
        break;
      }
      cluster_ = next;
      run += std::min<size_t>(cluster_bytes, want - done - run);
    }
    if (!image_->read_at(layout.cluster_offset(start) + position_ % cluster_bytes, out + done,
                         run)) {
      failed_ = true;
      return -1;
    }
    done += run;
    position_ += static_cast<uint32_t>(run);
    at_boundary_ = !jumped && position_ % cluster_bytes == 0;
  }
  return static_cast<long>(done);
}

// ---- FatWriter

FatWriter::FatWriter(FatImage* image, uint32_t directory, const FatNewFile& file)
    : image_(image), directory_(directory), case_bits_(file.case_bits) {
  memcpy(short_name_, file.short_name, kShortNameBytes);
  if (short_name_[0] == kEntryDeleted)
    short_name_[0] = kEntryE5;
  if (file.long_entries)
    long_entries_.assign(file.long_entries,
                         file.long_entries + file.long_entry_count * kFatEntryBytes);
}

FatWriter::~FatWriter() { abort(); }

void FatWriter::abort() {
  if (image_)
    image_->abort(this);
}

// The last cluster's bytes, zeros at first; made only when a part cluster
// must be kept, which a copy straight from a descriptor never needs.
uint8_t* FatWriter::tail() {
  if (tail_.empty())
    tail_.resize(image_->cluster_bytes());
  return tail_.data();
}

bool FatWriter::put_tail() {
  return image_->write_at(image_->layout_.cluster_offset(chain_.last_cluster()), tail(),
                          image_->cluster_bytes());
}

long FatWriter::write(const void* data, size_t size) {
  if (!image_ || failed_)
    return -1;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t cluster_bytes = image_->cluster_bytes();
  size = std::min<size_t>(size, kMostFileBytes - size_);
  size_t taken = 0;
  while (taken < size) {
    size_t left = size - taken;
    if (tail_bytes_ > 0 || left < cluster_bytes) {
      uint32_t cluster, count;
      if (tail_bytes_ == 0) {
        if (!image_->reserve_run(1, &cluster, &count))
          break;
        chain_.add(cluster, 1);
      }
      size_t part = std::min<size_t>(cluster_bytes - tail_bytes_, left);
      memcpy(tail() + tail_bytes_, in + taken, part);
      tail_on_disk_ = false;
      tail_bytes_ += static_cast<uint32_t>(part);
      taken += part;
      if (tail_bytes_ == cluster_bytes) {
        if (!put_tail()) {
          failed_ = true;
          return -1;
        }
        tail_bytes_ = 0;
      }
      continue;
    }
    // Whole clusters go straight from the caller's bytes, a run at a time;
    // a part cluster at the end goes with them when the run reaches it,
    // and is kept too, in case more bytes follow.
    uint32_t start, count;
    uint32_t wanted = static_cast<uint32_t>((left + cluster_bytes - 1) / cluster_bytes);
    if (!image_->reserve_run(wanted, &start, &count))
      break;
    size_t bytes = std::min(left, size_t{count} * cluster_bytes);
    size_t part = bytes % cluster_bytes;
    chain_.add(start, count);
    bool written = part == 0
                       ? image_->write_at(image_->layout_.cluster_offset(start), in + taken, bytes)
                       : image_->write_padded_at(image_->layout_.cluster_offset(start),
                                                 in + taken, bytes, size_t{count} * cluster_bytes);
    if (!written) {
      failed_ = true;
      return -1;
    }
    if (part > 0) {
      memcpy(tail(), in + taken + bytes - part, part);
      tail_bytes_ = static_cast<uint32_t>(part);
      tail_on_disk_ = true;
    }
    taken += bytes;
  }
  size_ += static_cast<uint32_t>(taken);
  return static_cast<long>(taken);
}

bool FatWriter::write_from(int from, uint32_t size, uint32_t* moved, bool* at_end) {
  if (!image_ || failed_ || size_ > 0 || !chain_.empty() || size == 0 || size >= kMostFileBytes)
    return false;
  uint32_t cluster_bytes = image_->cluster_bytes();
  uint32_t wanted = static_cast<uint32_t>((uint64_t{size} + cluster_bytes - 1) / cluster_bytes);
  uint32_t start, count;
  bool zeroed = false;
  if (!image_->reserve_run(wanted, &start, &count, &zeroed))
    return false;
  if (count < wanted || !zeroed) {
    image_->release_run(start, count);
    return false;
  }
  uint64_t room = uint64_t{count} * cluster_bytes;
  uint64_t asked = std::min<uint64_t>(room, uint64_t{size} + 1);
  uint64_t offset = image_->layout_.cluster_offset(start);
  uint64_t done = 0;
  bool ended = false;
  while (done < asked) {
    ssize_t got = image_->copy_in(from, offset + done, static_cast<size_t>(asked - done));
    if (got < 0 && done == 0) {
      // The kernel will not (another file system): the buffer does it all.
      image_->release_run(start, count);
      return false;
    }
    if (got <= 0) {
      ended = got == 0;  // an error is the buffer's to find
      break;
    }
    done += static_cast<uint64_t>(got);
    if (done == size && asked > size) {
      ended = true;  // short of the byte more
      break;
    }
  }
  keep_moved(start, count, static_cast<uint32_t>(done), ended);
  *moved = static_cast<uint32_t>(done);
  *at_end = ended;
  return true;
}

// After moved bytes went into the run of count clusters from start: the
// clusters they fill are the file's, the others go back, and a part cluster
// at the end is the tail, read back when more bytes may follow.
void FatWriter::keep_moved(uint32_t start, uint32_t count, uint32_t moved, bool at_end) {
  uint32_t cluster_bytes = image_->cluster_bytes();
  uint32_t used = static_cast<uint32_t>((uint64_t{moved} + cluster_bytes - 1) / cluster_bytes);
  chain_.add(start, used);
  image_->release_run(start + used, count - used);
  size_ = moved;
  tail_bytes_ = moved % cluster_bytes;
  tail_on_disk_ = true;  // zeros after it, as the cluster held
  if (tail_bytes_ > 0 && !at_end &&
      !image_->read_at(image_->layout_.cluster_offset(chain_.last_cluster()), tail(), tail_bytes_))
    failed_ = true;
}

FatStatus FatWriter::commit(uint16_t date, uint16_t time) {
  if (!image_ || failed_)
    return FatStatus::kIoError;
  if (tail_bytes_ > 0 && !tail_on_disk_) {
    memset(tail() + tail_bytes_, 0, image_->cluster_bytes() - tail_bytes_);
    if (!put_tail()) {
      failed_ = true;
      return FatStatus::kIoError;
    }
    tail_bytes_ = 0;
  }
  return image_->commit(this, date, time);
}
