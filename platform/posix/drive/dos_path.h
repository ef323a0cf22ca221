// DOS paths as both kinds of drive walk them, each down its own
// directories: "\" separates components, "." stays, ".." goes up but never
// above where the walk started, a name loses one trailing dot ("SUB." is
// "SUB", "A.TXT.." is "A.TXT."), and a component of dots alone other than
// "." and ".." ("...", "....") names nothing, as MS-DOS refuses
// "X:\SUB\...\*.*". An empty component names nothing either, but for the
// last, which a trailing "\" leaves: the path names its directory.
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_DOS_PATH_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_DOS_PATH_H_

#include <string_view>

enum class DosStep {
  kStay,     // "."
  kUp,       // ".."
  kName,     // a name to look up
  kNothing,  // dots alone, or empty
};

struct DosComponent {
  DosStep step;
  std::string_view name;  // kName: as DOS looks it up, less a trailing dot
};

DosComponent dos_component(std::string_view text);

// A drive's side of a walk: where it stands in its own directories.
class DosPathWalker {
 public:
  // Into the directory called name where the walk stands: false when there
  // is none. A walker may take a name of a file here and refuse it at the
  // next step instead.
  virtual bool enter(std::string_view name) = 0;
  // "..": up one, or nowhere at the start; false when there is no way up
  // (a file has no parent to go up from).
  virtual bool leave() = 0;

 protected:
  ~DosPathWalker() = default;
};

// Walks every component of rest (what follows the drive and the root's
// "\") but the last, which goes to *last as given, as a search's pattern
// is; false when one names no directory.
bool walk_to_last(const char* rest, DosPathWalker* walker, std::string_view* last);

// What a whole path names.
enum class DosPathEnd {
  kNoDirectory,  // a component on the way names no directory
  kNothing,      // the last component names nothing
  kDirectory,    // the directory the walker stands in: "A:", "SUB\", "." or ".."
  kName,         // a name in the directory the walker stands in
};

// Walks rest through walker, the last component too when it is "." or ".."
// or empty; for kName, *name is the last name as DOS looks it up.
DosPathEnd walk_dos_path(const char* rest, DosPathWalker* walker, std::string_view* name);

// The same from where walk_to_last left the walker, for its last component.
DosPathEnd walk_last(std::string_view last, DosPathWalker* walker, std::string_view* name);

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_DOS_PATH_H_
