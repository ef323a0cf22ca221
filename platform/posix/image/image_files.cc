#include "platform/posix/image/image_files.h"

#include <errno.h>
#include <time.h>

#include "platform/platform.h"
#include "platform/posix/drive/open_file.h"
#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/host/interrupt.h"

namespace {

// A file of the image behind a handle of the open files' own and a stream.
class ImageFile : public OpenFile {
 public:
  // Counted open here and closed by the destructor, so that a file whose
  // making runs out of memory leaves the count as it was.
  ImageFile(ImageFileTally* tally, FatImage* image) : tally_(tally), image_(image) {
    handle_ = open_files().add(this);
    ++tally_->open;
  }
  ~ImageFile() override {
    open_files().remove(this);
    --tally_->open;
  }
  int handle() const { return handle_; }

 protected:
  ImageFileTally* tally_;
  FatImage* image_;
  int handle_;
};

class ReadFile : public ImageFile {
 public:
  ReadFile(ImageFileTally* tally, FatImage* image, const FatEntry& entry,
           std::unique_ptr<FatReader> reader, std::string host_name)
      : ImageFile(tally, image),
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
  WriteFile(ImageFileTally* tally, FatImage* image, std::unique_ptr<FatWriter> writer)
      : ImageFile(tally, image), writer_(std::move(writer)) {}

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
    file->tally_->dropped = true;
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
    file->tally_->dropped = !committed;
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

}  // namespace

FILE* open_image_reader(ImageFileTally* tally, FatImage* image, const FatEntry& entry,
                        std::unique_ptr<FatReader> reader, std::string host_name) {
  ReadFile* file = new ReadFile(tally, image, entry, std::move(reader), std::move(host_name));
  FILE* stream = descriptor_stream(file, "r", {ReadFile::read, nullptr, nullptr, ReadFile::close},
                                   file->handle());
  if (!stream) {
    delete file;
    return nullptr;
  }
  return stream;
}

FILE* open_image_writer(ImageFileTally* tally, FatImage* image,
                        std::unique_ptr<FatWriter> writer) {
  WriteFile* file = new WriteFile(tally, image, std::move(writer));
  FILE* stream = descriptor_stream(
      file, "w", {nullptr, WriteFile::write, nullptr, WriteFile::close}, file->handle());
  if (!stream) {
    delete file;
    return nullptr;
  }
  // Each write goes to the writer whole, so that a copy's clusters go down
  // in one call, not a buffer's worth.
  setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

void now_words(uint16_t* date, uint16_t* time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned short d = 0;
  unsigned short t = 0;
  pack_dos_time(now, &d, &t);
  *date = d;
  *time = t;
}
