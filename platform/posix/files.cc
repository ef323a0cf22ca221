// The file services by DOS path: streams, deletion and identity.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/drive_space.h"
#include "platform/posix/host.h"
#include "platform/posix/resolve.h"

namespace {

const int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opened without blocking, so that a FIFO under a file's name cannot stall
// the run; the stream itself blocks as usual.
bool make_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

FILE* stream_over(int fd, const char* mode) {
  if (fd < 0)
    return nullptr;
  FILE* stream = make_blocking(fd) ? fdopen(fd, mode) : nullptr;
  if (!stream)
    close(fd);
  return stream;
}

// Its writes are charged to the drive of dos_path, which holds to its room.
FILE* write_stream_over(int fd, const char* dos_path, FileSize old_size) {
  if (fd < 0)
    return nullptr;
  FILE* stream = make_blocking(fd) ? charged_stream(fd, dos_path, old_size) : nullptr;
  if (!stream)
    close(fd);
  return stream;
}

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Without O_CREAT: a dangling link is no file to write through.
FILE* open_existing_for_writing(const char* dos_path, const ResolvedPath& path) {
  FileSize old_size = charged_size(dos_path, path.host_path);
  int fd = open(path.host_path.c_str(), O_WRONLY | O_TRUNC | kOpenFlags);
  return write_stream_over(fd, dos_path, old_size);
}

// O_EXCL: a host name that DOS does not see under this name (a long name,
// say) is never emptied by it.
FILE* create_new(const char* dos_path, const ResolvedPath& path) {
  const char* host = path.host_path.c_str();
  int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
  if (fd < 0)
    return nullptr;
  FILE* stream = write_stream_over(fd, dos_path, 0);
  if (!stream) {
    unlink(host);
    return nullptr;
  }
  path.directory->added(path.new_name);
  entry_added(dos_path, path.directory->host_path(), path.new_name);
  return stream;
}

bool names_existing(const ResolvedPath& path) {
  return path.kind == PathKind::kEntry || path.kind == PathKind::kDirectory;
}

int delete_error(int error) {
  return error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
}

}  // namespace

FILE* open_read(const char* path) {
  ResolvedPath resolved = resolve_path(path);
  if (resolved.kind != PathKind::kEntry)
    return nullptr;
  int fd = open(resolved.host_path.c_str(), O_RDONLY | kOpenFlags);
  if (fd >= 0 && !is_regular(fd)) {
    close(fd);
    return nullptr;
  }
  return stream_over(fd, "rb");
}

FILE* open_write(const char* path, bool* whole_drive) {
  if (whole_drive)
    *whole_drive = false;
  ResolvedPath resolved = resolve_path(path);
  FILE* stream = nullptr;
  if (resolved.kind == PathKind::kEntry) {
    stream = open_existing_for_writing(path, resolved);
  } else if (resolved.kind == PathKind::kNew) {
    // A directory with no entry left refuses every new name.
    if (!has_entry_for(path, resolved.directory->host_path(), resolved.new_name)) {
      if (whole_drive)
        *whole_drive = true;
      return nullptr;
    }
    stream = create_new(path, resolved);
  }
  if (stream)
    set_partial_output(resolved.host_path.c_str());
  return stream;
}

int remove_file(const char* path) {
  ResolvedPath resolved = resolve_path(path);
  int result = 0;
  switch (resolved.kind) {
    case PathKind::kNone:
      result = kErrorPathNotFound;
      break;
    case PathKind::kNew:
      result = kErrorFileNotFound;
      break;
    case PathKind::kDirectory:
      result = kErrorAccessDenied;
      break;
    case PathKind::kEntry:
      if (remove_charged(path, resolved.directory->host_path(), resolved.entry->host_name) == 0)
        resolved.directory->removed(resolved.entry);
      else
        result = delete_error(errno);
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
