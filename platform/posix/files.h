// What the file services keep of the source that a copy reads.
#ifndef DISKFILL_PLATFORM_POSIX_FILES_H_
#define DISKFILL_PLATFORM_POSIX_FILES_H_

#include <sys/stat.h>

#include <string>

// The file last opened by open_read, as it was when opened, while its
// stream is open: its date, time and size need no second look, and its
// host name goes to the create of its copy.
struct OpenedSource {
  int handle = -1;
  struct stat st = {};  // of a host descriptor
  std::string host_name;
};

// The one record, kept with the rest of the host layer's state.
OpenedSource& opened_source();

// A directory drive's open_read keeps what it opened here.
void opened(int fd, const struct stat& st, const std::string& host_name);

// The status of the source open on fd; null for any other descriptor.
const struct stat* opened_status(int fd);

#endif  // DISKFILL_PLATFORM_POSIX_FILES_H_
