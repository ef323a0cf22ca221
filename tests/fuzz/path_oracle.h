// An independent model of a DOS path split into drive, directory, name and
// extension, and of the texts composed from them, for checking PathName.
#ifndef DISKFILL_TESTS_FUZZ_PATH_ORACLE_H_
#define DISKFILL_TESTS_FUZZ_PATH_ORACLE_H_

#include <string>

struct PathModel {
  char drive = 0;
  bool has_dir = false;
  std::string dir;
  std::string name;
  std::string ext;
  bool whole = true;  // nothing of the text it came from was lost
};

// Longest text handed in or composed.
const size_t kLongestPath = 127;

PathModel split_model(const char* text);
void set_dir_model(PathModel* path, const char* text);
void set_name_model(PathModel* path, const char* text);
void set_ext_model(PathModel* path, const char* text);

std::string drive_and_dir_of(const PathModel& path);
std::string full_path_of(const PathModel& path);
std::string name_and_ext_of(const PathModel& path);

// A composition comes out only when nothing was lost and it fits.
inline bool composes_whole(const PathModel& path, const std::string& text) {
  return path.whole && text.size() <= kLongestPath;
}

#endif  // DISKFILL_TESTS_FUZZ_PATH_ORACLE_H_
