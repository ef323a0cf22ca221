// How a directory drive gives the file services: its open files over host
// descriptors, deletion and identity, through no link below its root.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/drive/open_file.h"
#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/host/no_memory.h"

namespace {

// Opened without blocking, so that a FIFO under a file's name cannot stall
// the run; a file found regular keeps the flag, which changes nothing for a
// regular file, rather than paying two calls to clear it.
const int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Closes a descriptor without losing the errno that explains it.
void close_keeping_errno(int fd) {
  int error = errno;
  close(fd);
  errno = error;
}

// A stream over file, registered in the open files under fd, which then
// owns it; null, with file gone, when the stream cannot be had.
template <typename File>
FILE* registered_stream(std::unique_ptr<File> file, int fd, const char* mode,
                        const cookie_io_functions_t& functions) {
  open_files().add(fd, file.get());
  FILE* stream = descriptor_stream(file.get(), mode, functions, fd);
  if (!stream) {
    open_files().remove(file.get());
    return nullptr;
  }
  file.release();
  return stream;
}

// A file that the drive writes: a host descriptor, written at an offset of
// its own, so that a seek (as after the kernel's copy) costs no call. On a
// counted drive its writes count, and are refused past the drive's room.
class WritingFile : public OpenFile {
 public:
  explicit WritingFile(int fd) : fd_(fd) {}

  void count_on(DriveSpace* space, FileSize old_size) {
    counting_ = space->start_counting(old_size, &counted_);
  }

  int get_time(unsigned short* date, unsigned short* time) override {
    return host_file_time(fd_, date, time);
  }
  int set_time(unsigned short date, unsigned short time) override {
    return set_host_file_time(fd_, date, time);
  }
  int descriptor() const override { return fd_; }
  bool may_grow_to(FileSize size) override {
    return !counting_ || counted_.space->may_grow_to(counted_, fd_, size);
  }

  static ssize_t write(void* cookie, const char* data, size_t size) {
    WritingFile* file = static_cast<WritingFile*>(cookie);
    if (!file->may_grow_to(file->offset_ + static_cast<FileSize>(size))) {
      errno = ENOSPC;
      return 0;
    }
    return static_cast<ssize_t>(write_fully(file->fd_, data, size, &file->offset_));
  }

  static int seek(void* cookie, off64_t* offset, int whence) {
    WritingFile* file = static_cast<WritingFile*>(cookie);
    off_t base = 0;
    struct stat st;
    if (whence == SEEK_CUR)
      base = file->offset_;
    else if (whence == SEEK_END && fstat(file->fd_, &st) == 0)
      base = st.st_size;
    else if (whence != SEEK_SET)
      return -1;
    off_t at = 0;
    if (__builtin_add_overflow(base, *offset, &at) || at < 0) {
      errno = EINVAL;
      return -1;
    }
    *offset = file->offset_ = at;
    return 0;
  }

  // A file that a reset of the host state forgot counts on no drive.
  static int close(void* cookie) {
    std::unique_ptr<WritingFile> file(static_cast<WritingFile*>(cookie));
    if (open_files().remove(file.get()) && file->counting_)
      file->counted_.space->settle(file->counted_, file->fd_);
    return ::close(file->fd_);
  }

 private:
  int fd_;
  off_t offset_ = 0;
  CountedFile counted_ = {};
  bool counting_ = false;
};

// Over fd, opened for writing a file that held old_size bytes before (and
// none now); fileno() gives fd, and the stream asks nothing of it before
// it writes. What may run out of memory comes before the stream.
FILE* writing_stream(int fd, FileSize old_size, DriveSpace* space) {
  std::unique_ptr<WritingFile> file(new WritingFile(fd));
  file->count_on(space, old_size);
  return registered_stream(std::move(file), fd, "w",
                           {nullptr, WritingFile::write, WritingFile::seek, WritingFile::close});
}

// The only file written over: a regular one that no other name shares.
bool is_writable_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

bool is_link(int directory, const char* name) {
  struct stat st;
  return fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool names_existing(const ResolvedPath& path) {
  return path.kind == PathKind::kEntry || path.kind == PathKind::kDirectory;
}

int delete_error(int error) {
  return error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
}

// A failure to make a new name that every other new name would meet too.
bool fails_every_create(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
      return true;
  }
  return false;
}

}  // namespace

// A file that the drive reads: a host descriptor, with its status as it
// was opened, so that its date, time and size need no second look, and
// its host name, which goes to the create of its copy. Once closed it is
// the drive's spare, so that the next copy makes none.
class DirectoryDrive::ReadingFile : public OpenFile {
 public:
  explicit ReadingFile(DirectoryDrive* drive) : drive_(drive) {}

  // False for a descriptor of anything but a regular file.
  bool open(int fd, const std::string& host_name) {
    fd_ = fd;
    if (fstat(fd, &st_) != 0 || !S_ISREG(st_.st_mode))
      return false;
    host_name_ = host_name;
    return true;
  }

  int get_time(unsigned short* date, unsigned short* time) override {
    return host_file_time(st_.st_mtim, date, time);
  }
  int set_time(unsigned short date, unsigned short time) override {
    return set_host_file_time(fd_, date, time);
  }
  const char* host_name() const override { return host_name_.c_str(); }
  int descriptor() const override { return fd_; }
  const struct stat* status() const override { return &st_; }

  static ssize_t read(void* cookie, char* data, size_t size) {
    int fd = static_cast<ReadingFile*>(cookie)->fd_;
    for (;;) {
      ssize_t got = ::read(fd, data, size);
      if (got >= 0 || errno != EINTR)
        return got;
    }
  }

  // A file that a reset of the host state forgot has no drive left to keep it.
  static int close(void* cookie) {
    std::unique_ptr<ReadingFile> file(static_cast<ReadingFile*>(cookie));
    int result = ::close(file->fd_);
    DirectoryDrive* drive = file->drive_;
    if (open_files().remove(file.get()) && !drive->spare_reader_)
      drive->spare_reader_ = file.release();
    return result;
  }

 private:
  DirectoryDrive* drive_;
  int fd_ = -1;
  struct stat st_ = {};
  std::string host_name_;
};

void DirectoryDrive::drop_spare_reader() {
  delete spare_reader_;
  spare_reader_ = nullptr;
}

// A stream over the descriptor alone, of a regular file (else null): no
// call to learn its mode or to size a buffer that a kernel copy may never
// use. What may run out of memory comes before the stream.
FILE* DirectoryDrive::reading_stream(int fd, const std::string& host_name) {
  std::unique_ptr<ReadingFile> file(spare_reader_ ? spare_reader_ : new ReadingFile(this));
  spare_reader_ = nullptr;
  if (!file->open(fd, host_name)) {
    spare_reader_ = file.release();
    return nullptr;
  }
  return registered_stream(std::move(file), fd, "r",
                           {ReadingFile::read, nullptr, nullptr, ReadingFile::close});
}

// The directory that holds path's last name, reached from the root through
// no link; -1 when a directory on the way is missing, or is a link (which
// refuses this name alone).
int DirectoryDrive::open_parent(const ResolvedPath& path, Refusal* refusal) {
  *refusal = Refusal::kDrive;
  int fd = open(path.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : path.directories) {
    if (fd < 0)
      return -1;
    int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && is_link(fd, name.c_str()))
      *refusal = Refusal::kName;
    close_keeping_errno(fd);
    fd = next;
  }
  return fd;
}

// The directory that holds path's last name, as open_parent gives it: the
// one kept from the last write while its listing has not been looked at
// since, else walked to and kept. It stays the drive's.
int DirectoryDrive::parent_of(const ResolvedPath& path, Refusal* refusal) {
  if (still_kept(writing_, path.directory))
    return writing_.fd;
  drop(&writing_);
  int fd = open_parent(path, refusal);
  if (fd >= 0)
    writing_ = {path.directory, fd, listings_.looked_at(path.directory)};
  return fd;
}

// The directory at host_path as its listing sees it, links followed, as
// reading and the search follow them: kept until its listing is looked at
// again. It stays the drive's; -1 when it cannot be opened.
int DirectoryDrive::reading_directory(const std::string& host_path) {
  if (still_kept(reading_, host_path))
    return reading_.fd;
  drop(&reading_);
  int fd = open(host_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    reading_ = {host_path, fd, listings_.looked_at(host_path)};
  return fd;
}

int DirectoryDrive::open_source(const ResolvedPath& path) {
  int directory = reading_directory(path.directory);
  return directory < 0 ? -1 : openat(directory, path.name.c_str(), O_RDONLY | kOpenFlags);
}

FILE* DirectoryDrive::open_read(const DrivePath& path) {
  const ResolvedPath* resolved = &resolve(path);
  if (resolved->kind != PathKind::kEntry)
    return nullptr;
  int fd = open_source(*resolved);
  if (fd < 0 && errno == ENOENT) {
    // A listed name gone: the listing missed a change, and the name may
    // lead elsewhere now.
    listings_.contradicted(resolved->directory);
    resolved = &resolve(path);
    if (resolved->kind != PathKind::kEntry)
      return nullptr;
    fd = open_source(*resolved);
  }
  if (fd < 0)
    return nullptr;
  FILE* stream =
      unless_out_of_memory<FILE*>(nullptr, [&] { return reading_stream(fd, resolved->name); });
  if (!stream)
    close(fd);
  return stream;
}

// A host directory makes the name that the core gave: the source's name
// has no place to go.
FILE* DirectoryDrive::open_write(const DrivePath& path, const char* /*source_name*/,
                                 bool* whole_drive) {
  Refusal refusal = Refusal::kName;
  bool contradicted = false;
  const ResolvedPath* resolved = &resolve(path);
  FILE* stream = open_for_writing(*resolved, &refusal, &contradicted);
  if (!stream && contradicted) {
    // Someone made or removed the name behind the listing's back: read it
    // again and resolve once more.
    listings_.contradicted(resolved->directory);
    resolved = &resolve(path);
    stream = open_for_writing(*resolved, &refusal, &contradicted);
  }
  if (whole_drive)
    *whole_drive = !stream && refusal == Refusal::kDrive;
  return stream;
}

// The stream for writing the resolved path, or null with the reason in
// *refusal, and *contradicted when the host holds the name otherwise than
// the listing does.
FILE* DirectoryDrive::open_for_writing(const ResolvedPath& path, Refusal* refusal,
                                       bool* contradicted) {
  *refusal = path.kind == PathKind::kNoDirectory ? Refusal::kDrive : Refusal::kName;
  *contradicted = false;
  bool creating = path.kind == PathKind::kNew;
  if (!creating && path.kind != PathKind::kEntry)
    return nullptr;
  int directory = parent_of(path, refusal);
  if (directory < 0)
    return nullptr;
  FileSize old_size = 0;
  int error = 0;
  FILE* stream = nullptr;
  {
    HeldSignals held;
    int fd = creating ? create_new(directory, path, refusal, &error)
                      : open_existing(directory, path, &old_size, refusal, &error);
    stream = write_stream_over(fd, old_size);
    if (stream)
      set_partial_output(directory, path.name.c_str(), false);
    else if (fd >= 0 && creating)
      unlinkat(directory, path.name.c_str(), 0);
  }
  if (!stream) {
    *contradicted = contradicts(path, error);
    return nullptr;
  }
  if (creating && !unless_out_of_memory(false, [&] {
        listings_.added(path.directory, path.name);
        space_.entry_added(path.directory, path.name);
        return true;
      })) {
    // A file that the drive could not count is not made: the core hears
    // of no stream, so it must leave no file either. The listing is read
    // afresh, as it may have taken the name in part.
    fclose(stream);
    unlinkat(directory, path.name.c_str(), 0);
    forget_partial_output();
    listings_.contradicted(path.directory);
    *refusal = Refusal::kDrive;
    return nullptr;
  }
  return stream;
}

// Whether the host's error holds path's name otherwise than the listing: a
// new name taken by a host name that the listing does not hold, or a
// listed name gone.
bool DirectoryDrive::contradicts(const ResolvedPath& path, int error) {
  if (path.kind == PathKind::kEntry)
    return error == ENOENT;
  Directory* listing = listings_.kept(path.directory);
  return error == EEXIST && listing && !listing->has_host_name(path.name);
}

// O_EXCL: a host name that DOS does not see under this name (a long name,
// say) is never emptied by it, and nothing is made where a link points; nor
// can the name be a FIFO, so the open need not keep from blocking. *error
// is the host's reason, 0 for the drive's own refusal.
int DirectoryDrive::create_new(int directory, const ResolvedPath& path, Refusal* refusal,
                               int* error) {
  // A directory with no entry left refuses every new name.
  *refusal = Refusal::kDrive;
  if (!space_.has_entry_for(path.directory, path.name))
    return -1;
  int fd = openat(directory, path.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  *error = fd < 0 ? errno : 0;
  *refusal = fd < 0 && fails_every_create(*error) ? Refusal::kDrive : Refusal::kName;
  return fd;
}

// An existing file, emptied only once it is known to be one to write over;
// *old_size is what emptying it gives back to its drive.
int DirectoryDrive::open_existing(int directory, const ResolvedPath& path, FileSize* old_size,
                                  Refusal* refusal, int* error) {
  *refusal = Refusal::kName;
  const char* name = path.name.c_str();
  struct stat st;
  // Looked at first, so that no device is opened at all.
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return -1;
  }
  if (!is_writable_file(st))
    return -1;
  int fd = openat(directory, name, O_WRONLY | O_NOFOLLOW | kOpenFlags);
  if (fd < 0) {
    *error = errno;
    if (errno == EROFS)
      *refusal = Refusal::kDrive;
    return -1;
  }
  // What was opened may not be what was looked at.
  bool writable = fstat(fd, &st) == 0 && is_writable_file(st);
  *old_size = writable ? space_.counted_size(st) : 0;
  if (!writable || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Its writes count on the drive, which holds to its room.
FILE* DirectoryDrive::write_stream_over(int fd, FileSize old_size) {
  if (fd < 0)
    return nullptr;
  FILE* stream = unless_out_of_memory<FILE*>(nullptr, [&] {
    return writing_stream(fd, old_size, &space_);
  });
  if (!stream)
    close(fd);
  return stream;
}

// Unlinks an entry's host name, which no link below the root leads to, and
// gives its room back to its drive.
int DirectoryDrive::unlink_entry(const ResolvedPath& path) {
  Refusal refusal;
  int directory = parent_of(path, &refusal);
  if (directory < 0)
    return kErrorPathNotFound;
  // Through the directory that the walk opened, so that no link put into
  // the path since can lead the removal elsewhere.
  if (space_.remove_counted(directory, path.directory, path.name) != 0)
    return delete_error(errno);
  listings_.removed(path.directory, path.entry);
  return 0;
}

int DirectoryDrive::remove(const DrivePath& path) {
  const ResolvedPath& resolved = resolve(path);
  switch (resolved.kind) {
    case PathKind::kNone:
    case PathKind::kNoDirectory:
      return kErrorPathNotFound;
    case PathKind::kNew:
      return kErrorFileNotFound;
    case PathKind::kDirectory:
      return kErrorAccessDenied;
    case PathKind::kEntry:
      return unlink_entry(resolved);
  }
  return kErrorPathNotFound;
}

bool DirectoryDrive::identify(const DrivePath& path, FileIdentity* identity) {
  const ResolvedPath& resolved = resolve(path);
  struct stat st;
  if (!names_existing(resolved) || stat(resolved.host_path.c_str(), &st) != 0)
    return false;
  *identity = {st.st_dev, st.st_ino, 0};
  return true;
}
