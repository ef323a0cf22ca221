// PathName against an independent model of the split rule and of the
// compositions: every field as the model has it, compositions never past
// 127 characters and null exactly when the path is not whole, every
// composition in the one buffer the object made at its first, and that
// buffer left alone by assignment.
//
// Input: one operation per line, its first byte naming it and the rest its
// text. In a text, 01h, a count byte and a character stand for that
// character repeated, so that long paths take few bytes.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "path/path_name.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/path_oracle.h"

namespace {

struct Object {
  std::unique_ptr<PathName> path;
  PathModel model;
  const char* buffer = nullptr;  // the first composition's; null before it
};

std::string expanded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A run needs both its count and its character, so 01h 03h A gives AAA, while a 01h with fewer
    // than two bytes after it is kept as an ordinary character. A count of zero adds nothing.
    if (text[i] == '\x01' && i + 2 < text.size()) {
      // The count goes through unsigned char so that bytes from 80h up mean 128 to 255 rather than
      // a negative number turned into a huge length.
      out.append(static_cast<unsigned char>(text[i + 1]), text[i + 2]);
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Everything after the terminator must be zero too: "AB" followed by zeros passes, "AB", a zero
// and "C" does not. This catches remains of a longer earlier name that a plain string comparison
// would miss.
bool zero_filled(const char* field, size_t size) {
  for (size_t i = strnlen(field, size); i < size; ++i)
    if (field[i] != '\0')
      return false;
  return true;
}

// Folds a to z only. Other bytes, 80h and above included, come back as their unsigned value, which
// is what drive_upper() is held to.
int upper_of(char drive) {
  unsigned char c = static_cast<unsigned char>(drive);
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// A null directory and an empty one are different states: has_dir must match whether the pointer
// is set, and the text is compared only when it is.
bool fields_agree(const PathName& path, const PathModel& model) {
  return path.drive == model.drive && path.drive_upper() == upper_of(model.drive) &&
         (path.dir != nullptr) == model.has_dir && (!path.dir || model.dir == path.dir) &&
         zero_filled(path.name, sizeof path.name) && zero_filled(path.ext, sizeof path.ext) &&
         model.name == path.name && model.ext == path.ext;
}

void check_fields(const Object& object) {
  const PathName& path = *object.path;
  const PathModel& model = object.model;
  FUZZ_CHECK(fields_agree(path, model), "drive " + std::to_string(path.drive) + " dir " +
                                            shown(path.dir) + " name " + shown(path.name) +
                                            " ext " + shown(path.ext) + "; expected drive " +
                                            std::to_string(model.drive) + " dir " +
                                            (model.has_dir ? shown(model.dir) : "none") + " name " +
                                            shown(model.name) + " ext " + shown(model.ext));
}

// Calls one composition through a member pointer and compares both its result and the buffer it
// leaves. With an expected text of 130 characters the result must be null, yet the buffer must
// still hold a leading part of that text, at most 127 characters long.
void check_composition(PathName& path, const PathModel& model, const char* (PathName::*compose)(),
                       const std::string& expected, const char* label) {
  const char* result = (path.*compose)();
  // The model's whole flag outlives later setters, so an object built from an overlong text must
  // keep giving null, even for a short composition, until it is split from a new text or takes
  // over another object's state.
  bool whole = composes_whole(model, expected);
  // What does not fit is left out, never written past the buffer; and the
  // text comes back exactly when all of it is there.
  bool agrees = path.composed && strlen(path.composed) <= kLongestPath &&
                expected.compare(0, kLongestPath, path.composed) == 0 &&
                (whole ? result == path.composed && expected == result : result == nullptr);
  FUZZ_CHECK(agrees, std::string(label) + " gave " + shown(result) + " in buffer " +
                         shown(path.composed) + ", expected " + shown(expected) +
                         (whole ? "" : " (not whole)"));
}

// Later compositions overwrite the buffer of the first: a caller holds one
// text per object, and a new buffer each time would leave the old behind.
void check_one_buffer(Object& object, const char* label) {
  const char* now = object.path->composed;
  if (!object.buffer)
    object.buffer = now;
  FUZZ_CHECK(now == object.buffer,
             std::string(label) + " composed into another buffer than the first composition");
}

void check_compositions(Object& object) {
  PathName& path = *object.path;
  const PathModel& model = object.model;
  check_composition(path, model, &PathName::full_path, full_path_of(model), "full_path");
  check_one_buffer(object, "full_path");
  check_composition(path, model, &PathName::drive_and_dir, drive_and_dir_of(model),
                    "drive_and_dir");
  check_one_buffer(object, "drive_and_dir");
  check_composition(path, model, &PathName::name_and_ext, name_and_ext_of(model), "name_and_ext");
  check_one_buffer(object, "name_and_ext");
}

// Assignment changes the parts and leaves the composed buffer as it was.
template <typename Assign>
void assign_keeping_buffer(Object& target, Assign assign) {
  // Both the pointer and a copy of the text are kept, because an unchanged pointer alone would not
  // show that the characters behind it were overwritten. A null buffer has to stay null.
  const char* buffer = target.path->composed;
  std::string before = buffer ? buffer : "";
  assign();
  FUZZ_CHECK(target.path->composed == buffer, "assignment replaced the composed buffer");
  FUZZ_CHECK(!buffer || before == buffer, "assignment changed the composed text " + shown(before));
}

void rebuild(Object& object, const char* text) {
  object.path.reset(new PathName(text));
  object.model = split_model(text);
  object.buffer = nullptr;
  FUZZ_CHECK(object.path->composed == nullptr, "a new object has a composed buffer");
}

void apply(Object& current, Object& other, char op, const std::string& text) {
  PathName& path = *current.path;
  PathModel& model = current.model;
  switch (op) {
    case 'c':
      rebuild(current, text.c_str());
      return;
    case '0':
      rebuild(current, nullptr);
      return;
    case '=':
      assign_keeping_buffer(current, [&] { path = text.c_str(); });
      model = split_model(text.c_str());
      return;
    case 'n':
      FUZZ_CHECK(path.set_name(text.c_str()) == path.name, "set_name returns the name");
      set_name_model(&model, text.c_str());
      return;
    case 'N': {
      // Text from the object's own name.
      size_t from = std::min(strlen(path.name), leading_number(text, 8));
      std::string own = path.name + from;
      path.set_name(path.name + from);
      set_name_model(&model, own.c_str());
      return;
    }
    case 'e':
      FUZZ_CHECK(path.set_ext(text.c_str()) == path.ext, "set_ext returns the extension");
      set_ext_model(&model, text.c_str());
      return;
    case 'E':
      FUZZ_CHECK(path.set_ext(nullptr) == nullptr, "set_ext of null returns null");
      set_ext_model(&model, nullptr);
      return;
    case 'd':
      FUZZ_CHECK(path.set_dir(text.c_str()) == path.dir, "set_dir returns the directory");
      set_dir_model(&model, text.c_str());
      return;
    case 'D':
      path.set_dir(nullptr);
      set_dir_model(&model, nullptr);
      return;
    case 'S':
      if (!path.dir)
        return;
      {
        std::string own = path.dir;
        path.set_dir(path.dir);
        set_dir_model(&model, own.c_str());
      }
      return;
    case 'r':
      path.drive = text.empty() ? '\0' : text[0];
      model.drive = path.drive;
      return;
    case 'k':
      current.path.reset(new PathName(*other.path));
      current.model = other.model;
      current.buffer = nullptr;
      FUZZ_CHECK(current.path->composed == nullptr, "a copy has a composed buffer");
      FUZZ_CHECK(!current.path->dir || current.path->dir != other.path->dir,
                 "a copy shares its directory text");
      return;
    case 'a':
      assign_keeping_buffer(current, [&] { path = *other.path; });
      model = other.model;
      FUZZ_CHECK(!path.dir || path.dir != other.path->dir, "assignment shares the directory");
      return;
    case 's':
      assign_keeping_buffer(current, [&] {
        PathName& same = path;
        path = same;
      });
      return;
    case 't':
      // Assignment from texts that live inside the object itself.
      if (!path.dir)
        return;
      {
        std::string own = path.dir;
        assign_keeping_buffer(current, [&] { path = path.dir; });
        model = split_model(own.c_str());
      }
      return;
    case 'f':
      if (const char* full = path.full_path()) {
        std::string own = full;
        path = full;
        model = split_model(own.c_str());
      }
      return;
    case 'm': {
      std::string own = path.name;
      assign_keeping_buffer(current, [&] { path = path.name; });
      model = split_model(own.c_str());
      return;
    }
  }
}

}  // namespace

// Runs the operations in order on two objects that both start from a null text. A line beginning
// with x only switches which of them is current.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Object objects[2];
  rebuild(objects[0], nullptr);
  rebuild(objects[1], nullptr);
  int current = 0;
  for (const std::string& line : input_lines(data, size)) {
    if (line.empty())
      continue;
    if (line[0] == 'x') {
      current = 1 - current;
      continue;
    }
    std::string text = expanded(line.substr(1));
    text.resize(strlen(text.c_str()));  // a text ends at its first zero byte
    apply(objects[current], objects[1 - current], line[0], text);
    // Both objects are checked after each operation, so a change that leaks into the other one is
    // caught at once.
    check_fields(objects[0]);
    check_fields(objects[1]);
    check_compositions(objects[current]);
  }
  return 0;
}
