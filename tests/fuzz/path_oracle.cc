/*
 * Computes with plain strings what PathName should hold and compose. A text is split once into a
 * PathModel, the setters replace single parts of it, and the composing functions join the parts
 * without any length limit; composes_whole decides afterwards whether the result fits.
 */
#include "tests/fuzz/path_oracle.h"

PathModel split_model(const char* text) {
  PathModel path;
  if (!text)
    return path;
  std::string rest(text);
  if (rest.size() > kLongestPath) {
    rest.resize(kLongestPath);
    path.whole = false;
  }
  if (rest.size() >= 2 && rest[1] == ':') {
    path.drive = rest[0];
    rest.erase(0, 2);
  }
  std::string last = rest;
  // The last backslash ends the directory but the first dot after it starts the extension:
  // "C:\A\B.C.D" gives drive C, directory "\A", name "B" and extension ".C.D".
  size_t backslash = rest.rfind('\\');
  if (backslash != std::string::npos) {
    path.has_dir = true;
    path.dir = backslash == 0 ? std::string("\\") : rest.substr(0, backslash);
    last = rest.substr(backslash + 1);
  }
  size_t dot = last.find('.');
  if (dot == std::string::npos) {
    path.ext = ".";
  } else {
    path.ext = "." + last.substr(dot + 1, 3);
    last.erase(dot);
  }
  // Cutting the name to eight characters does not clear whole; only an overlong input does.
  path.name = last.substr(0, 8);
  return path;
}

void set_dir_model(PathModel* path, const char* text) {
  std::string dir = text ? text : "";
  // One trailing backslash is dropped, but a lone "\" stays because it is the root.
  if (dir.size() > 1 && dir.back() == '\\')
    dir.pop_back();
  path->has_dir = true;
  path->dir = dir;
}

void set_name_model(PathModel* path, const char* text) {
  path->name = std::string(text ? text : "").substr(0, 8);
}

void set_ext_model(PathModel* path, const char* text) {
  path->ext = std::string(text ? text : "").substr(0, 4);
}

std::string drive_and_dir_of(const PathModel& path) {
  std::string text;
  if (path.drive) {
    text += path.drive;
    text += ':';
  }
  return text + path.dir;
}

std::string full_path_of(const PathModel& path) {
  std::string text = drive_and_dir_of(path);
  // Every directory but the root and the empty one is followed by a separator.
  if (!path.dir.empty() && path.dir != "\\")
    text += '\\';
  return text + path.name + path.ext;
}

std::string name_and_ext_of(const PathModel& path) { return path.name + path.ext; }
