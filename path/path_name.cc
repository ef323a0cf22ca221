#include "path/path_name.h"

#include <stdlib.h>
#include <string.h>

#include "platform/letters.h"

namespace {

const size_t kMaxLength = PathName::kPathSize - 1;

// Copies at most size - 1 characters of text into a field of size
// characters and zero-fills the rest. text may lie inside the field.
void copy_field(char* field, size_t size, const char* text) {
  size_t length = 0;
  while (length < size - 1 && text[length])
    ++length;
  memmove(field, text, length);
  memset(field + length, 0, size - length);
}

char* copy_text(const char* text, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy)
    return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Splits text into the parts of path, replacing its drive, directory, name,
// extension and cut_short. text may point into path itself, so it is copied
// before anything changes.
void split(PathName& path, const char* text) {
  char work[PathName::kPathSize];
  size_t length = text ? strlen(text) : 0;
  bool cut = length > kMaxLength;
  if (cut)
    length = kMaxLength;
  if (text)
    memcpy(work, text, length);
  work[length] = '\0';

  free(path.dir);
  path.dir = nullptr;
  path.drive = 0;
  path.cut_short = cut;
  memset(path.name, 0, sizeof path.name);
  memset(path.ext, 0, sizeof path.ext);
  if (!text)
    return;

  char* rest = work;
  if (length >= 2 && work[1] == ':') {
    path.drive = work[0];
    rest = work + 2;
  }

  char* component = rest;
  if (char* separator = strrchr(rest, '\\')) {
    // A backslash in front is the root, which keeps its backslash.
    size_t dir_length = separator == rest ? 1 : static_cast<size_t>(separator - rest);
    path.dir = copy_text(rest, dir_length);
    if (!path.dir)
      path.cut_short = true;
    component = separator + 1;
  }

  path.ext[0] = '.';
  if (char* dot = strchr(component, '.')) {
    copy_field(path.ext + 1, sizeof path.ext - 1, dot + 1);
    *dot = '\0';
  }
  copy_field(path.name, sizeof path.name, component);
}

// The root and the empty directory already end where a name may begin.
bool needs_separator(const char* dir) {
  return dir && dir[0] && strcmp(dir, "\\") != 0;
}

// Gathers one composition in the buffer of a path, never past kMaxLength
// characters, and remembers whether all of it fitted.
class Composer {
 public:
  explicit Composer(PathName& path) : out_(path.composed), length_(0) {
    if (!out_)
      out_ = path.composed = static_cast<char*>(malloc(PathName::kPathSize));
    whole_ = out_ && !path.cut_short;
    if (out_)
      out_[0] = '\0';
  }

  void append(const char* text) {
    if (!out_)
      return;
    size_t length = strlen(text);
    size_t room = kMaxLength - length_;
    if (length > room) {
      length = room;
      whole_ = false;
    }
    memcpy(out_ + length_, text, length);
    length_ += length;
    out_[length_] = '\0';
  }

  void append_drive_and_dir(const PathName& path) {
    if (path.drive) {
      const char drive[] = {path.drive, ':', '\0'};
      append(drive);
    }
    if (path.dir)
      append(path.dir);
  }

  // The composed text, or null when it is not the whole path.
  const char* result() const { return whole_ ? out_ : nullptr; }

 private:
  char* out_;
  size_t length_;
  bool whole_;
};

}  // namespace

PathName::PathName(const char* text) : composed(nullptr), drive(0), dir(nullptr) {
  split(*this, text);
}

PathName::PathName(const PathName& other) : PathName() {
  *this = other;
}

PathName& PathName::operator=(const PathName& other) {
  if (this == &other)
    return *this;
  free(dir);
  dir = nullptr;
  cut_short = other.cut_short;
  if (other.dir) {
    dir = copy_text(other.dir, strlen(other.dir));
    if (!dir)
      cut_short = true;
  }
  drive = other.drive;
  memcpy(name, other.name, sizeof name);
  memcpy(ext, other.ext, sizeof ext);
  return *this;
}

PathName& PathName::operator=(const char* text) {
  split(*this, text);
  return *this;
}

PathName::~PathName() {
  free(composed);
  free(dir);
}

int PathName::drive_upper() const { return to_upper(static_cast<unsigned char>(drive)); }

const char* PathName::set_name(const char* text) {
  copy_field(name, sizeof name, text ? text : "");
  return name;
}

const char* PathName::set_ext(const char* text) {
  copy_field(ext, sizeof ext, text ? text : "");
  return text ? ext : nullptr;
}

const char* PathName::set_dir(const char* text) {
  if (!text)
    text = "";
  size_t length = strlen(text);
  if (length > 1 && text[length - 1] == '\\')
    --length;
  // Copied before the old text goes, since text may be that text.
  char* copy = copy_text(text, length);
  free(dir);
  dir = copy;
  if (!dir)
    cut_short = true;
  return dir;
}

const char* PathName::drive_and_dir() {
  Composer out(*this);
  out.append_drive_and_dir(*this);
  return out.result();
}

const char* PathName::full_path() {
  Composer out(*this);
  out.append_drive_and_dir(*this);
  if (needs_separator(dir))
    out.append("\\");
  out.append(name);
  out.append(ext);
  return out.result();
}

const char* PathName::name_and_ext() {
  Composer out(*this);
  out.append(name);
  out.append(ext);
  return out.result();
}
