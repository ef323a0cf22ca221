// Host paths as the host layer takes them apart.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_HOST_PATH_H_
#define DISKFILL_PLATFORM_POSIX_HOST_HOST_PATH_H_

#include <sys/stat.h>

#include <string>

// The directory that path's last component is in: "." for a bare name.
inline std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether path leads to a directory, through links.
inline bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

#endif  // DISKFILL_PLATFORM_POSIX_HOST_HOST_PATH_H_
