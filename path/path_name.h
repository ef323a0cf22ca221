// One DOS file specification split into drive, directory, name and
// extension, and the path texts composed from those parts.
#ifndef DISKFILL_PATH_PATH_NAME_H_
#define DISKFILL_PATH_PATH_NAME_H_

class PathName {
 public:
  // Longest text handed in or composed, terminator included.
  static const int kPathSize = 128;

  explicit PathName(const char* text = nullptr);
  PathName(const PathName& other);
  PathName& operator=(const PathName& other);
  PathName& operator=(const char* text);
  ~PathName();

  // drive with a-z upper-cased; 0 when there is none.
  int drive_upper() const;

  const char* set_name(const char* text);
  const char* set_ext(const char* text);
  const char* set_dir(const char* text);

  // Each composes into the one buffer of this object and returns it, or
  // returns null when the path is not whole: it would not fit in kPathSize,
  // the text it was split from did not, or storage ran out. A null path is
  // never opened.
  const char* drive_and_dir();
  const char* full_path();
  const char* name_and_ext();

  char* composed;  // owned, kPathSize characters, made at the first composition
  char drive;      // as typed; 0 when none
  char* dir;       // owned; null when none
  char name[9];
  char ext[5];
  bool cut_short;  // a part was lost, so no composition is whole
};

#endif  // DISKFILL_PATH_PATH_NAME_H_
