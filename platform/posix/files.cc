// The file services by DOS path: streams, deletion and identity.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/drive_space.h"
#include "platform/posix/host.h"
#include "platform/posix/resolve.h"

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

// The source last opened, as it was when opened: its date, time and size.
struct OpenedSource {
  int fd = -1;
  struct stat st;
};

OpenedSource& opened_source() {
  static OpenedSource source;
  return source;
}

ssize_t read_source(void* cookie, char* data, size_t size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  for (;;) {
    ssize_t got = read(fd, data, size);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

int close_source(void* cookie) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  if (opened_source().fd == fd)
    opened_source().fd = -1;
  return close(fd);
}

// A stream over the descriptor alone: no call to learn its mode or to size
// a buffer that a kernel copy may never use.
FILE* source_stream(int fd) {
  return descriptor_stream(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "r",
                           {read_source, nullptr, nullptr, close_source}, fd);
}

// Its writes are charged to the drive, which holds to its room.
FILE* write_stream_over(int fd, int drive, FileSize old_size) {
  if (fd < 0)
    return nullptr;
  FILE* stream = charged_stream(fd, drive, old_size);
  if (!stream)
    close(fd);
  return stream;
}

// The only file written over: a regular one that no other name shares.
bool is_writable_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

bool is_link(int directory, const char* name) {
  struct stat st;
  return fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Why a write was refused: for every new name on the drive, or for this one.
enum class Refusal { kName, kDrive };

// The directory that holds path's last name, reached from the root through
// no link; -1 when a directory on the way is missing or is a link.
int open_parent(const ResolvedPath& path, Refusal* refusal) {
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

// An existing file, emptied only once it is known to be one to write over;
// *old_size is what emptying it gives back to its drive.
int open_existing(int directory, const ResolvedPath& path, FileSize* old_size,
                  Refusal* refusal) {
  *refusal = Refusal::kName;
  const char* name = path.name.c_str();
  struct stat st;
  // Looked at first, so that no device is opened at all.
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_writable_file(st))
    return -1;
  int fd = openat(directory, name, O_WRONLY | O_NOFOLLOW | kOpenFlags);
  if (fd < 0) {
    if (errno == EROFS)
      *refusal = Refusal::kDrive;
    return -1;
  }
  // What was opened may not be what was looked at.
  bool writable = fstat(fd, &st) == 0 && is_writable_file(st);
  *old_size = writable ? charged_size(path.drive, st) : 0;
  if (!writable || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// O_EXCL: a host name that DOS does not see under this name (a long name,
// say) is never emptied by it, and nothing is made where a link points; nor
// can the name be a FIFO, so the open need not keep from blocking.
int create_new(int directory, const ResolvedPath& path, Refusal* refusal) {
  // A directory with no entry left refuses every new name.
  *refusal = Refusal::kDrive;
  if (!has_entry_for(path.drive, path.directory->host_path(), path.name))
    return -1;
  int fd = openat(directory, path.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  *refusal = fd < 0 && fails_every_create(errno) ? Refusal::kDrive : Refusal::kName;
  return fd;
}

// The stream for writing the resolved path, or null with the reason in
// *refusal.
FILE* open_for_writing(const ResolvedPath& path, Refusal* refusal) {
  *refusal = path.kind == PathKind::kNoDirectory ? Refusal::kDrive : Refusal::kName;
  bool creating = path.kind == PathKind::kNew;
  if (!creating && path.kind != PathKind::kEntry)
    return nullptr;
  int directory = open_parent(path, refusal);
  if (directory < 0)
    return nullptr;
  FileSize old_size = 0;
  sigset_t before;
  hold_signals(&before);
  int fd = creating ? create_new(directory, path, refusal)
                    : open_existing(directory, path, &old_size, refusal);
  FILE* stream = write_stream_over(fd, path.drive, old_size);
  if (!stream) {
    if (fd >= 0 && creating)
      unlinkat(directory, path.name.c_str(), 0);
    release_signals(before);
    close(directory);
    return nullptr;
  }
  set_partial_output(directory, path.name.c_str());
  release_signals(before);
  if (creating) {
    path.directory->added(path.name);
    entry_added(path.drive, path.directory->host_path(), path.name);
  }
  return stream;
}

bool names_existing(const ResolvedPath& path) {
  return path.kind == PathKind::kEntry || path.kind == PathKind::kDirectory;
}

int delete_error(int error) {
  return error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
}

// Unlinks an entry's host name, which no link below the root leads to, and
// gives its room back to its drive.
int unlink_entry(const ResolvedPath& path) {
  Refusal refusal;
  int directory = open_parent(path, &refusal);
  if (directory < 0)
    return kErrorPathNotFound;
  // Through the directory that the walk opened, so that no link put into
  // the path since can lead the removal elsewhere.
  int removed = remove_charged(path.drive, directory, path.directory->host_path(), path.name);
  close_keeping_errno(directory);
  if (removed != 0)
    return delete_error(errno);
  path.directory->removed(path.entry);
  return 0;
}

}  // namespace

FILE* open_read(const char* path) {
  ResolvedPath resolved = resolve_path(path);
  if (resolved.kind != PathKind::kEntry)
    return nullptr;
  int fd = open(resolved.host_path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0)
    return nullptr;
  struct stat st;
  FILE* stream = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? source_stream(fd) : nullptr;
  if (!stream) {
    close(fd);
    return nullptr;
  }
  opened_source() = {fd, st};
  return stream;
}

const struct stat* opened_status(int fd) {
  const OpenedSource& source = opened_source();
  return fd >= 0 && source.fd == fd ? &source.st : nullptr;
}

FILE* open_write(const char* path, bool* whole_drive) {
  Refusal refusal = Refusal::kName;
  FILE* stream = open_for_writing(resolve_path(path), &refusal);
  if (whole_drive)
    *whole_drive = !stream && refusal == Refusal::kDrive;
  return stream;
}

int remove_file(const char* path) {
  ResolvedPath resolved = resolve_path(path);
  int result = 0;
  switch (resolved.kind) {
    case PathKind::kNone:
    case PathKind::kNoDirectory:
      result = kErrorPathNotFound;
      break;
    case PathKind::kNew:
      result = kErrorFileNotFound;
      break;
    case PathKind::kDirectory:
      result = kErrorAccessDenied;
      break;
    case PathKind::kEntry:
      result = unlink_entry(resolved);
      break;
  }
  clear_partial_output();
  return result;
}

bool same_file(const char* a, const char* b) {
  ResolvedPath first = resolve_path(a);
  if (!names_existing(first))
    return false;
  ResolvedPath second = resolve_path(b);
  struct stat st_a;
  struct stat st_b;
  return names_existing(second) && stat(first.host_path.c_str(), &st_a) == 0 &&
         stat(second.host_path.c_str(), &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
         st_a.st_ino == st_b.st_ino;
}
