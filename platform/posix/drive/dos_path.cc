/*
 * Splits the text after a DOS path's drive and root at each "\" and moves a DosPathWalker along
 * it. walk_dos_path steps through all components but the last, which walk_last resolves, handing a
 * name back without entering it. The names are views into the caller's text, which must outlive
 * them.
 */
#include "platform/posix/drive/dos_path.h"

#include <string.h>

namespace {

bool is_dots_alone(std::string_view text) {
  return text.find_first_not_of('.') == std::string_view::npos;
}

// One step of the walk; false when it leads nowhere.
bool take(const DosComponent& component, DosPathWalker* walker) {
  switch (component.step) {
    case DosStep::kStay:
      return true;
    case DosStep::kUp:
      return walker->leave();
    case DosStep::kName:
      return walker->enter(component.name);
    case DosStep::kNothing:
      return false;
  }
  return false;
}

}  // namespace

DosComponent dos_component(std::string_view text) {
  if (text == ".")
    return {DosStep::kStay, text};
  if (text == "..")
    return {DosStep::kUp, text};
  // The empty case also keeps back() below off an empty view.
  if (is_dots_alone(text))  // empty too
    return {DosStep::kNothing, text};
  if (text.back() == '.')
    text.remove_suffix(1);
  return {DosStep::kName, text};
}

bool walk_to_last(const char* rest, DosPathWalker* walker, std::string_view* last) {
  // "A\B\C" enters A, then B, and leaves "C"; "A\\C" fails at the empty component between.
  for (const char* separator; (separator = strchr(rest, '\\')) != nullptr; rest = separator + 1)
    if (!take(dos_component(std::string_view(rest, static_cast<size_t>(separator - rest))),
              walker))
      return false;
  *last = rest;
  return true;
}

DosPathEnd walk_dos_path(const char* rest, DosPathWalker* walker, std::string_view* name) {
  std::string_view last;
  if (!walk_to_last(rest, walker, &last))
    return DosPathEnd::kNoDirectory;
  return walk_last(last, walker, name);
}

DosPathEnd walk_last(std::string_view last, DosPathWalker* walker, std::string_view* name) {
  // "A\" or an empty path ends where the walker already stands.
  if (last.empty())
    return DosPathEnd::kDirectory;
  DosComponent component = dos_component(last);
  if (component.step == DosStep::kName) {
    *name = component.name;
    return DosPathEnd::kName;
  }
  return take(component, walker) ? DosPathEnd::kDirectory : DosPathEnd::kNothing;
}
