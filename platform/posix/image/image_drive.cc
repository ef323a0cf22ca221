#include "platform/posix/image/image_drive.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/image/device_disk.h"
#include "platform/posix/host/critical_error.h"
#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/dos_name.h"
#include "platform/posix/drive/dos_path.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/fat/fat_names.h"
#include "platform/posix/host/host_path.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/drive/open_file.h"
#include "platform/posix/drive/search_record.h"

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

// DOS stamps a file that was given no date with the time it is closed.
void now_words(uint16_t* date, uint16_t* time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned short d = 0;
  unsigned short t = 0;
  pack_dos_time(now, &d, &t);
  *date = d;
  *time = t;
}

// A file of the image behind a handle of the open files' own and a stream.
class ImageFile : public OpenFile {
 public:
  // Counted open here and closed by the destructor, so that a file whose
  // making runs out of memory leaves the count as it was.
  ImageFile(ImageDrive* drive, FatImage* image) : drive_(drive), image_(image) {
    handle_ = open_files().add(this);
    drive_->file_opened();
  }
  ~ImageFile() override {
    open_files().remove(this);
    drive_->file_closed();
  }
  int handle() const { return handle_; }

 protected:
  ImageDrive* drive_;
  FatImage* image_;
  int handle_;
};

class ReadFile : public ImageFile {
 public:
  ReadFile(ImageDrive* drive, FatImage* image, const FatEntry& entry,
           std::unique_ptr<FatReader> reader, std::string host_name)
      : ImageFile(drive, image),
        entry_(entry),
        reader_(std::move(reader)),
        host_name_(std::move(host_name)) {}

  int get_time(unsigned short* date, unsigned short* time) override {
    *date = entry_.date;
    *time = entry_.time;
    return 0;
  }

  int set_time(unsigned short date, unsigned short time) override {
    HeldSignals held;
    if (image_->set_time(entry_, date, time) != FatStatus::kOk)
      return kErrorAccessDenied;
    entry_.date = date;
    entry_.time = time;
    return 0;
  }

  const char* host_name() const override { return host_name_.c_str(); }

  static ssize_t read(void* cookie, char* data, size_t size) {
    long got = static_cast<ReadFile*>(cookie)->reader_->read(data, size);
    if (got < 0)
      errno = EIO;
    return got;
  }

  static int close(void* cookie) {
    delete static_cast<ReadFile*>(cookie);
    return 0;
  }

 private:
  FatEntry entry_;
  std::unique_ptr<FatReader> reader_;
  std::string host_name_;
};

class WriteFile : public ImageFile {
 public:
  WriteFile(ImageDrive* drive, FatImage* image, std::unique_ptr<FatWriter> writer)
      : ImageFile(drive, image), writer_(std::move(writer)) {}

  // The file takes these words at its commit.
  int get_time(unsigned short* date, unsigned short* time) override {
    date_now();
    *date = date_;
    *time = time_;
    return 0;
  }

  int set_time(unsigned short date, unsigned short time) override {
    date_ = date;
    time_ = time;
    dated_ = true;
    return 0;
  }

  void finished() override { finished_ = true; }

  bool take_from(int from, FileSize size, DescriptorMove* move) override {
    uint32_t moved = 0;
    bool at_end = false;
    if (failed_ || size <= 0 || size > UINT32_MAX ||
        !writer_->write_from(from, static_cast<uint32_t>(size), &moved, &at_end))
      return false;
    *move = {moved, at_end};
    return true;
  }

  // A failure is a short count, never -1: glibc takes -1 from a cookie
  // as a count and lets fwrite succeed, while a short count fails it.
  static ssize_t write(void* cookie, const char* data, size_t size) {
    WriteFile* file = static_cast<WriteFile*>(cookie);
    long taken = file->failed_ ? -1 : file->writer_->write(data, size);
    if (taken >= 0 && static_cast<size_t>(taken) == size)
      return taken;
    file->failed_ = true;
    errno = taken < 0 ? EIO : ENOSPC;
    return taken < 0 ? 0 : taken;
  }

  // The copy appears here, whole, or not at all; a close after a failed
  // write fails too, and the file goes also when the commit runs out of
  // memory.
  static int close(void* cookie) {
    std::unique_ptr<WriteFile> file(static_cast<WriteFile*>(cookie));
    int result = 0;
    bool committed = false;
    // Dropped until the commit is done, also when it throws past the rest.
    file->drive_->write_dropped(true);
    if (file->failed_) {
      errno = EIO;
      result = EOF;
    } else if (file->finished_) {
      file->date_now();
      HeldSignals held;
      committed = file->writer_->commit(file->date_, file->time_) == FatStatus::kOk;
      if (!committed) {
        errno = EIO;
        result = EOF;
      }
    }
    file->drive_->write_dropped(!committed);
    return result;
  }

 private:
  // A file given no date takes the time when it is first asked for.
  void date_now() {
    if (!dated_)
      now_words(&date_, &time_);
    dated_ = true;
  }

  std::unique_ptr<FatWriter> writer_;
  uint16_t date_ = 0;
  uint16_t time_ = 0;
  bool dated_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// Whether a series' missing image may be made at path: its directory is
// there to take it. Else the drive cannot be read, as when the making
// fails.
bool may_be_made(const std::string& path) {
  std::string directory = directory_of(path);
  struct stat st;
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(directory.c_str(), W_OK | X_OK) == 0;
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

// A walk down the image's directories, by their first clusters; at the
// root it holds no trail.
class ImageWalk : public DosPathWalker {
 public:
  explicit ImageWalk(FatImage* image) : image_(image) {}

  uint32_t directory() const { return trail_.empty() ? kRootDirectory : trail_.back(); }

  bool enter(std::string_view name) override {
    FatEntry entry;
    if (image_->find(directory(), std::string(name).c_str(), &entry) != FatStatus::kOk ||
        !entry.is_directory())
      return false;
    trail_.push_back(entry.first_cluster);
    return true;
  }

  bool leave() override {
    if (!trail_.empty())
      trail_.pop_back();
    return true;
  }

 private:
  FatImage* image_;
  std::vector<uint32_t> trail_;
};

// The levels that a path names, as a walk would take them, with nothing
// looked up: each name upper-cased.
class Levels : public DosPathWalker {
 public:
  bool enter(std::string_view name) override {
    names.push_back(dos_upper(name));
    return true;
  }
  bool leave() override {
    if (!names.empty())
      names.pop_back();
    return true;
  }

  std::vector<std::string> names;
};

}  // namespace

unsigned ImageSeries::last_number() const {
  unsigned last = 1;
  for (int i = 0; i < digits; ++i)
    last *= 10;
  return last - 1;
}

std::string ImageSeries::path_of(unsigned number) const {
  if (!is_series())
    return before;
  char text[16];
  snprintf(text, sizeof text, "%0*u", digits, number);
  return before + text + after;
}

std::string ImageSeries::pattern() const {
  return before + std::string(static_cast<size_t>(digits), '?') + after;
}

namespace {

const int kMostDigits = 9;  // as unsigned counts them

// The last component's first run of "?", as [*first, *end); false for none.
bool run_of_marks(const std::string& path, size_t* first, size_t* end) {
  size_t slash = path.rfind('/');
  *first = path.find('?', slash == std::string::npos ? 0 : slash + 1);
  if (*first == std::string::npos)
    return false;
  *end = path.find_first_not_of('?', *first);
  if (*end == std::string::npos)
    *end = path.size();
  return true;
}

bool has_another_run(const std::string& path, size_t end) {
  return path.find('?', end) != std::string::npos;
}

}  // namespace

ImageSeries image_series(const std::string& path) {
  ImageSeries series;
  series.before = path;
  size_t first = 0;
  size_t end = 0;
  if (!run_of_marks(path, &first, &end))
    return series;
  // More than one run names no series.
  if (has_another_run(path, end) || end - first > kMostDigits)
    return series;
  series.before = path.substr(0, first);
  series.after = path.substr(end);
  series.digits = static_cast<int>(end - first);
  return series;
}

const char* not_a_series_because(const std::string& path) {
  size_t first = 0;
  size_t end = 0;
  if (!run_of_marks(path, &first, &end)) {
    size_t slash = path.rfind('/');
    bool star = path.find('*', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
    return star ? "has a *: a series is named with a run of ?" : nullptr;
  }
  if (has_another_run(path, end))
    return "has more than one run of ?: a series has one";
  if (end - first > kMostDigits)
    return "has a run of more than 9 ?: a series has at most 9";
  return nullptr;
}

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
  Levels levels;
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
  if (!image_ || open_files_ > 0)
    return;
  // The disk may be taken out now: what did not reach it is said.
  if (!image_->close() && device_)
    fprintf(stderr, "%s: %s cannot be written out\n", variable_.c_str(), current_path().c_str());
  image_.reset();
  ++opening_;
  matches_.clear();
  dropped_ = false;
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
  ReadFile* file =
      new ReadFile(this, image_.get(), entry, std::move(reader), host_name_of(entry));
  FILE* stream = descriptor_stream(file, "r", {ReadFile::read, nullptr, nullptr, ReadFile::close},
                                   file->handle());
  if (!stream) {
    delete file;
    return nullptr;
  }
  return stream;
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
  dropped_ = false;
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
  WriteFile* written = new WriteFile(this, image_.get(), std::move(writer));
  FILE* stream = descriptor_stream(
      written, "w", {nullptr, WriteFile::write, nullptr, WriteFile::close}, written->handle());
  if (!stream) {
    delete written;
    return nullptr;
  }
  // The writer keeps a part cluster itself: each write goes to it whole,
  // so that a copy's clusters go down in one call, not a buffer's worth.
  setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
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
  bool dropped = dropped_;
  dropped_ = false;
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
