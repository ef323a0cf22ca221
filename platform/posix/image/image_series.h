// A numbered series of floppy images ("out/SET??.IMG") that an image drive
// (image_drive.h) moves through, one disk a prompt, and a single image as
// the series of one.
#ifndef DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_SERIES_H_
#define DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_SERIES_H_

#include <string>

// Where the numbers of a series stand in its file name.
struct ImageSeries {
  std::string before;  // the path up to the run of "?"
  std::string after;   // and after it
  int digits = 0;      // the run's length: 0 for a single image

  bool is_series() const { return digits > 0; }
  unsigned last_number() const;
  std::string path_of(unsigned number) const;
  // The path as it was given, with its run of "?".
  std::string pattern() const;
};

// The series that path names: one run of "?" in its last component; a
// path with none, or with more than one run, is a single image.
ImageSeries image_series(const std::string& path);

// Why path's last component, which names no file, names no series either
// though it holds "?" or "*": a text to follow the path; null when it is a
// series or holds neither.
const char* not_a_series_because(const std::string& path);

// Whether a series' missing image may be made at path: its directory is
// there to take it. Else the drive cannot be read, as when the making
// fails.
bool may_be_made(const std::string& path);

#endif  // DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_SERIES_H_
