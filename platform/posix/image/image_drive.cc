#include "platform/posix/image/image_drive.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/posix/drive/dos_path.h"
#include "platform/posix/drive/search_record.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/fat/fat_names.h"
#include "platform/posix/host/critical_error.h"
#include "platform/posix/host/dos_name.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/image/device_disk.h"
#include "platform/posix/image/image_walks.h"

namespace {

bool is_file(const FatEntry& entry) {
  return !entry.is_directory() && !(entry.attributes & kAttrVolume);
}

const SearchRecord* fill_record(const FatEntry& entry, SearchRecord* record) {
  return fill_search_record({entry.name, entry.attributes, entry.date, entry.time, entry.size},
                            record);
}

// The host name that an entry stands for: its long name, else its short
// name in the case that its case bits show.
std::string host_name_of(const FatEntry& entry) {
  if (!entry.long_name.empty())
    return utf8_from_utf16(entry.long_name);
  std::string name = entry.name;
  size_t dot = name.find('.');
  for (size_t i = 0; i < name.size(); ++i) {
    bool in_base = dot == std::string::npos || i < dot;
    unsigned char bit = in_base ? kLowerCaseBase : kLowerCaseExt;
    if ((entry.case_bits & bit) && name[i] >= 'A' && name[i] <= 'Z')
      name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

// An image file, and what DOS would ask of it when it cannot be used: no
// disk when the file is missing, none when another program holds it.
std::unique_ptr<FatImage> open_image_file(const std::string& path, const char** reason,
                                          DiskTrouble* trouble) {
  std::unique_ptr<FatImage> image = FatImage::open(path, reason);
  if (image)
    return image;
  if (errno == EWOULDBLOCK)
    *trouble = DiskTrouble::kNone;
  else
    *trouble = errno == ENOENT ? DiskTrouble::kNotReady : DiskTrouble::kGeneralFailure;
  return image;
}

}  // namespace

ImageDrive::ImageDrive(const std::string& variable, const std::string& path,
                       const FatFloppy& floppy)
    : variable_(variable), series_(image_series(path)), floppy_(floppy) {}

ImageDrive::~ImageDrive() { close_image(); }

std::string ImageDrive::current_path() const { return series_.path_of(number_); }

bool ImageDrive::open_now() { return image() != nullptr; }

FatImage* ImageDrive::image() {
  if (image_)
    return image_.get();
  ++opening_;
  if (series_.is_series() && number_ > series_.last_number()) {
    if (!told_end_)
      fprintf(stderr, "%s: %s has no number after %u\n", variable_.c_str(),
              series_.pattern().c_str(), series_.last_number());
    told_end_ = true;
    return nullptr;
  }
  std::string path = current_path();
  const char* reason = "cannot be opened";
  struct stat st;
  bool missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (series_.is_series() && missing && may_be_made(path)) {
    // Made at the first create onto it, so that no disk stays empty.
    image_ = FatImage::fresh_floppy(floppy_);
    on_disk_ = false;
    image_identity_ = {};
    if (image_) {
      make_destination();
      return image_.get();
    }
    reason = "cannot be made";
  } else if (series_.is_series() && missing) {
    reason = "cannot be made";
  } else {
    image_ = open_medium(path, &reason);
  }
  on_disk_ = image_ != nullptr;
  if (!image_ || stat(path.c_str(), &st) != 0) {
    image_.reset();
    if (reason)
      fprintf(stderr, "%s: %s %s\n", variable_.c_str(), path.c_str(), reason);
    return nullptr;
  }
  reopened_ = false;
  image_identity_ = {st.st_dev, st.st_ino, 0};
  return image_.get();
}

// A single image's file, or the disk in a device, read afresh. A disk that
// cannot be read gets the critical-error prompt where DOS would give it: on
// a device at any use, on a file at its first use after a prompt, since the
// user may be swapping files by hand. Otherwise, and for a refusal of the
// host's, null with *reason for the caller's one line; null with none once
// the prompt was answered Fail.
std::unique_ptr<FatImage> ImageDrive::open_medium(const std::string& path, const char** reason) {
  bool asks = device_ || (reopened_ && !series_.is_series());
  for (;;) {
    DiskTrouble trouble = DiskTrouble::kNone;
    std::unique_ptr<FatImage> image = device_ ? open_block_device(path, reason, &trouble)
                                              : open_image_file(path, reason, &trouble);
    if (image || trouble == DiskTrouble::kNone || !asks)
      return image;
    switch (critical_error(trouble, variable_.back())) {
      case CriticalAnswer::kRetry:
        continue;
      case CriticalAnswer::kFail:
        *reason = nullptr;
        return nullptr;
      case CriticalAnswer::kAbort:
        end_as_break();
    }
  }
}

// A fresh disk onto the image: its file, made now, whole and locked
// before it has its name; false, with one line on standard error, when it
// cannot be made.
bool ImageDrive::put_on_disk() {
  std::string path = current_path();
  const char* reason = "cannot be made";
  struct stat st;
  bool made = false;
  {
    // Nor does an ending signal leave the hidden file that it is made as.
    HeldSignals held;
    made = image_->put_on_disk(path, &reason);
  }
  if (!made || stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "%s: %s %s\n", variable_.c_str(), path.c_str(), reason);
    return false;
  }
  on_disk_ = true;
  image_identity_ = {st.st_dev, st.st_ino, 0};
  return true;
}

// Each level of the destination that a fresh disk does not hold yet.
void ImageDrive::make_destination() {
  if (!image_ || !image_->in_memory())
    return;
  uint16_t date = 0;
  uint16_t time = 0;
  now_words(&date, &time);
  uint32_t directory = kRootDirectory;
  for (const std::string& name : destination_) {
    FatEntry entry;
    if (image_->find(directory, name.c_str(), &entry) == FatStatus::kOk) {
      if (!entry.is_directory())
        return;
      directory = entry.first_cluster;
      continue;
    }
    ++opening_;
    if (image_->make_directory(directory, name.c_str(), date, time, &directory) != FatStatus::kOk)
      return;
  }
}

void ImageDrive::fresh_with(const DrivePath& path, bool names_directory) {
  to_next_disk();
  // The levels as a walk takes them; the last component is one only when
  // the path names a directory. A path that names none makes none.
  PathLevels levels;
  std::string_view last;
  if (!names_directory && !walk_to_last(path.rest, &levels, &last))
    return;
  if (names_directory) {
    DosPathEnd end = walk_dos_path(path.rest, &levels, &last);
    if (end == DosPathEnd::kName)
      levels.enter(last);
    else if (end != DosPathEnd::kDirectory)
      return;
  }
  if (levels.names.empty())
    return;
  destination_ = std::move(levels.names);
  if (image())
    make_destination();
}

void ImageDrive::close_image() {
  if (!image_ || files_.open > 0)
    return;
  // The disk may be taken out now: what did not reach it is said.
  if (!image_->close() && device_)
    fprintf(stderr, "%s: %s cannot be written out\n", variable_.c_str(), current_path().c_str());
  image_.reset();
  ++opening_;
  matches_.clear();
  files_.dropped = false;
}

// The first reading after a prompt finds the series' next disk, unless
// the run wrote nothing onto the one it made: that one is offered again.
void ImageDrive::to_next_disk() {
  if (series_.is_series() && counted_ && prompted_) {
    close_image();
    if (!image_ && on_disk_)
      ++number_;
  }
  counted_ = true;
  prompted_ = false;
}

FileSize ImageDrive::free_space(FileSize* unit) {
  to_next_disk();
  FatImage* image = this->image();
  if (!image)
    return -1;
  if (unit)
    *unit = image->cluster_bytes();
  return static_cast<FileSize>(image->free_bytes());
}

void ImageDrive::at_prompt() {
  prompted_ = true;
  reopened_ = true;
  close_image();
}

// The directory that holds pattern's last component, which goes to *last
// as given.
bool ImageDrive::walk_pattern(const DrivePath& pattern, uint32_t* directory,
                              std::string_view* last) {
  FatImage* image = this->image();
  if (!image)
    return false;
  ImageWalk walk(image);
  if (!walk_to_last(pattern.rest, &walk, last))
    return false;
  *directory = walk.directory();
  return true;
}

// The directory that rest's components before length lead to, walked
// once for copy after copy into it; false when they name none.
bool ImageDrive::kept_directory(FatImage* image, const char* rest, size_t length,
                                uint32_t* directory) {
  std::string_view text(rest, length);
  if (length == 0) {
    *directory = kRootDirectory;
    return true;
  }
  if (kept_walk_.opening != opening_ || kept_walk_.text != text) {
    ImageWalk walk(image);
    std::string_view last;
    if (!walk_to_last(rest, &walk, &last))
      return false;
    kept_walk_ = {std::string(text), walk.directory(), opening_};
  }
  *directory = kept_walk_.directory;
  return true;
}

// What path names, by the walk that both kinds of drive take: for kName
// the directory that holds it and its name, for kDirectory that directory.
DosPathEnd ImageDrive::locate(const DrivePath& path, uint32_t* directory, std::string* name) {
  FatImage* image = this->image();
  if (!image)
    return DosPathEnd::kNoDirectory;
  // A name, as a copy's is, in a directory walked before.
  const char* separator = strrchr(path.rest, '\\');
  size_t length = separator ? static_cast<size_t>(separator - path.rest) + 1 : 0;
  DosComponent last_name = dos_component(path.rest + length);
  if (last_name.step == DosStep::kName) {
    if (!kept_directory(image, path.rest, length, directory))
      return DosPathEnd::kNoDirectory;
    name->assign(last_name.name);
    return DosPathEnd::kName;
  }
  ImageWalk walk(image);
  std::string_view last;
  DosPathEnd end = walk_dos_path(path.rest, &walk, &last);
  *directory = walk.directory();
  if (end == DosPathEnd::kName)
    name->assign(last);
  return end;
}

// The entry that path names; else *error says why, as on a directory drive.
bool ImageDrive::find_file(const DrivePath& path, FatEntry* entry, int* error) {
  uint32_t directory = kRootDirectory;
  std::string name;
  switch (locate(path, &directory, &name)) {
    case DosPathEnd::kNoDirectory:
    case DosPathEnd::kNothing:
      *error = kErrorPathNotFound;
      return false;
    case DosPathEnd::kDirectory:
      *error = kErrorAccessDenied;
      return false;
    case DosPathEnd::kName:
      break;
  }
  *error = kErrorFileNotFound;
  return image_->find(directory, name.c_str(), entry) == FatStatus::kOk;
}

const SearchRecord* ImageDrive::find_first(const DrivePath& pattern, unsigned char attributes,
                                           SearchRecord* record, int* error) {
  matches_.clear();
  next_match_ = 0;
  attributes_ = attributes;
  uint32_t directory = kRootDirectory;
  std::string_view last;
  if (!walk_pattern(pattern, &directory, &last) ||
      image_->list(directory, &matches_) != FatStatus::kOk) {
    matches_.clear();
    *error = kErrorPathNotFound;
    return nullptr;
  }
  DosPattern wanted_names = parse_pattern(last);
  size_t kept = 0;
  for (const FatEntry& entry : matches_)
    if (is_file(entry) && search_wants(entry.attributes, attributes) &&
        pattern_matches(wanted_names, entry.name))
      matches_[kept++] = entry;
  matches_.resize(kept);
  const SearchRecord* found = find_next(record);
  if (!found)
    *error = kErrorNoMoreFiles;
  return found;
}

const SearchRecord* ImageDrive::find_next(SearchRecord* record) {
  if (next_match_ >= matches_.size()) {
    matches_.clear();
    return nullptr;
  }
  return fill_record(matches_[next_match_++], record);
}

FILE* ImageDrive::open_read(const DrivePath& path) {
  FatEntry entry;
  int error = 0;
  if (!find_file(path, &entry, &error) || !is_file(entry))
    return nullptr;
  std::unique_ptr<FatReader> reader = image_->open_file(entry);
  if (!reader)
    return nullptr;
  return open_image_reader(&files_, image_.get(), entry, std::move(reader), host_name_of(entry));
}

namespace {

// The names that a copy of source_name gets under the alias the core gave:
// its case bits, or long-name entries, as a long-name file system keeps it.
bool new_file_names(const std::string& alias, const char* source_name, FatName* names,
                    FatNewFile* file) {
  if (!short_name_field(alias.c_str(), file->short_name))
    return false;
  // At most "NAME.EXT" now, upper-cased here with no string made; a longer
  // one holds a 00h, which no DOS name does.
  char upper[kDosNameSize];
  if (!source_name || !dos_upper_into(alias, upper))
    return true;
  std::string_view upper_alias(upper, alias.size());
  // A source named as its alias is its short entry alone, the field above,
  // whether make_fat_name takes the alias or not.
  if (upper_alias == source_name)
    return true;
  if (!make_fat_name(source_name, upper_alias, names))
    return true;
  memcpy(file->short_name, names->short_name, sizeof file->short_name);
  file->case_bits = names->case_bits;
  file->long_entries = names->long_entries[0];
  file->long_entry_count = names->long_count;
  return true;
}

}  // namespace

// With short names alone, a copy keeps its alias alone, whatever its source.
bool ImageDrive::copy_names(const std::string& alias, const char* source_name, FatName* names,
                            FatNewFile* file) const {
  return new_file_names(alias, short_names_ ? nullptr : source_name, names, file);
}

FILE* ImageDrive::open_write(const DrivePath& path, const char* source_name,
                             bool* whole_drive) {
  bool unused = false;
  bool& every_name = whole_drive ? *whole_drive : unused;
  every_name = true;
  files_.dropped = false;
  fresh_with(path);
  uint32_t directory = kRootDirectory;
  std::string last;
  DosPathEnd end = locate(path, &directory, &last);
  if (end == DosPathEnd::kNoDirectory)
    return nullptr;
  // What names no file refuses this name alone.
  every_name = end == DosPathEnd::kName;
  if (!every_name)
    return nullptr;
  writing_directory_ = directory;
  writing_name_ = dos_upper(last);
  FatNewFile file;
  FatName names;
  if (!copy_names(last, source_name, &names, &file)) {
    every_name = false;
    return nullptr;
  }
  if (image_->in_memory() && !put_on_disk())
    return nullptr;
  FatStatus status = FatStatus::kOk;
  std::unique_ptr<FatWriter> writer = image_->create(directory, file, &status);
  if (!writer) {
    // A name taken by a directory, a label or a read-only file refuses
    // this name alone; a full root, a full disk or a failing image every one.
    every_name = status != FatStatus::kDenied || image_->is_read_only();
    return nullptr;
  }
  every_name = false;
  return open_image_writer(&files_, image_.get(), std::move(writer));
}

bool ImageDrive::directory_room(const DrivePath& path, DirectoryRoom* room) {
  fresh_with(path, true);
  uint32_t directory = kRootDirectory;
  std::string name;
  DosPathEnd end = locate(path, &directory, &name);
  if (end == DosPathEnd::kName) {
    FatEntry entry;
    if (image_->find(directory, name.c_str(), &entry) != FatStatus::kOk || !entry.is_directory())
      return false;
    directory = entry.first_cluster;
  } else if (end != DosPathEnd::kDirectory) {
    return false;
  }
  uint32_t free_run = 0;
  uint32_t per_cluster = 0;
  if (image_->directory_room(directory, &free_run, &per_cluster) != FatStatus::kOk)
    return false;
  *room = {static_cast<long>(free_run), static_cast<long>(per_cluster)};
  return true;
}

// Named as open_write names the copy, and counted as the image's create
// takes that name; a name it refuses makes no entry, but counts as new.
long ImageDrive::entries_needed(const DrivePath& path, const char* source_name) {
  uint32_t directory = kRootDirectory;
  std::string last;
  if (locate(path, &directory, &last) != DosPathEnd::kName)
    return 1;
  FatNewFile file;
  FatName names;
  if (!copy_names(last, source_name, &names, &file))
    return 1;
  uint32_t count = 0;
  if (image_->entries_to_create(directory, file, &count) != FatStatus::kOk)
    return 1 + static_cast<long>(file.long_entry_count);
  return static_cast<long>(count);
}

bool ImageDrive::source_name(const DrivePath& path, std::string* name) {
  FatEntry entry;
  int error = 0;
  if (!find_file(path, &entry, &error) || !is_file(entry))
    return false;
  *name = host_name_of(entry);
  return true;
}

// Whether path names, in any spelling, the file whose writer closed last
// without its commit; asked once.
bool ImageDrive::is_dropped_write(const DrivePath& path) {
  bool dropped = files_.dropped;
  files_.dropped = false;
  uint32_t directory = kRootDirectory;
  std::string last;
  return dropped && locate(path, &directory, &last) == DosPathEnd::kName &&
         directory == writing_directory_ && dos_upper(last) == writing_name_;
}

// The removal that follows a copy whose write was never committed has
// nothing to take away: the copy never appeared, and a file it was to
// replace is still whole.
int ImageDrive::remove(const DrivePath& path) {
  if (is_dropped_write(path))
    return 0;
  FatEntry entry;
  int error = 0;
  if (!find_file(path, &entry, &error))
    return error;
  if (!is_file(entry))
    return kErrorAccessDenied;
  HeldSignals held;
  FatStatus status = image_->remove(entry);
  if (status == FatStatus::kOk)
    return 0;
  return status == FatStatus::kNotFound ? kErrorFileNotFound : kErrorAccessDenied;
}

// Names inside one image are one file when they lead to one entry.
bool ImageDrive::identify(const DrivePath& path, FileIdentity* identity) {
  uint32_t directory = kRootDirectory;
  std::string last;
  DosPathEnd end = locate(path, &directory, &last);
  if (end == DosPathEnd::kNoDirectory || end == DosPathEnd::kNothing)
    return false;
  *identity = image_identity_;
  if (end == DosPathEnd::kDirectory) {
    identity->entry = (uint64_t{directory} << 32) | 0xFFFFFFFFu;
    return true;
  }
  FatEntry entry;
  if (image_->find(directory, last.c_str(), &entry) != FatStatus::kOk)
    return false;
  identity->entry = entry.is_directory()
                        ? (uint64_t{entry.first_cluster} << 32) | 0xFFFFFFFFu
                        : ((uint64_t{entry.directory} << 32) | entry.index) + 1;
  return true;
}
