/*
 * Builds PathName objects from DOS path texts and checks the parts they split into, the texts
 * composed back from those parts, and who owns the storage behind them. Tables of cases run
 * through a loop that makes a new object for each row, so no row sees what an earlier one left.
 * The public fields are read directly, because a refused composition returns null and only the
 * buffer and cut_short show what happened inside. All compositions of one object share one buffer,
 * so a returned text has to be compared before the next composition overwrites it.
 */
#include "path/path_name.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace {

// 127 characters, the 128th place being the terminator's. Derived from kPathSize, so the limits
// tested here move with the class.
const size_t kMaxLength = PathName::kPathSize - 1;

// Keeps a null text apart from an empty one in failure traces: null prints as null, "" as ''. The
// test for null comes first because std::string must not be built from a null pointer.
std::string shown(const char* text) {
  return text ? "'" + std::string(text) + "'" : "null";
}

// Every byte of a field behind its text is zero.
bool zero_filled(const char* field, size_t size) {
  // The field must hold a terminator, or strlen runs past it. For "AB" in the nine bytes of name,
  // the loop checks bytes 2 to 8.
  for (size_t i = strlen(field); i < size; ++i)
    if (field[i] != '\0')
      return false;
  return true;
}

struct SplitCase {
  const char* text;
  char drive;       // 0: none
  const char* dir;  // null: none
  const char* name;
  // With its dot: "." when the text had no extension, and empty only when the text itself was
  // null.
  const char* ext;
  const char* full_path;
};

TEST(PathName, SplitsAndComposesBackTheFullPath) {
  // The composed path may differ from the text. A missing extension gains a dot, and the fields
  // hold 8 characters of name and 3 behind the dot. The first dot after the last backslash splits,
  // so "A.B.CDE" gives "A" and ".B.C", the third character kept being the C.
  const SplitCase cases[] = {
      {"C:\\DATA\\*.*", 'C', "\\DATA", "*", ".*", "C:\\DATA\\*.*"},
      {"C:\\DATA\\OLD\\*.BAK", 'C', "\\DATA\\OLD", "*", ".BAK", "C:\\DATA\\OLD\\*.BAK"},
      {"C:\\*.*", 'C', "\\", "*", ".*", "C:\\*.*"},
      {"*.*", 0, nullptr, "*", ".*", "*.*"},
      {"C:*.*", 'C', nullptr, "*", ".*", "C:*.*"},
      {"c:data\\old\\report.txt", 'c', "data\\old", "report", ".txt", "c:data\\old\\report.txt"},
      {"A:", 'A', nullptr, "", ".", "A:."},
      {"A:\\", 'A', "\\", "", ".", "A:\\."},
      {"A:\\BACKUP\\", 'A', "\\BACKUP", "", ".", "A:\\BACKUP\\."},
      {"A:\\BACKUP", 'A', "\\", "BACKUP", ".", "A:\\BACKUP."},
      {"README", 0, nullptr, "README", ".", "README."},
      {"C:\\TOOLS\\PROG.EXE", 'C', "\\TOOLS", "PROG", ".EXE", "C:\\TOOLS\\PROG.EXE"},
      {"LONGFILENAME.HTML", 0, nullptr, "LONGFILE", ".HTM", "LONGFILE.HTM"},
      {"A.B.CDE", 0, nullptr, "A", ".B.C", "A.B.C"},
      {"/DATA/X.TXT", 0, nullptr, "/DATA/X", ".TXT", "/DATA/X.TXT"},
      {"", 0, nullptr, "", ".", "."},
      {nullptr, 0, nullptr, "", "", ""},
      // A leading dot leaves the name empty.
      {".PROFILE", 0, nullptr, "", ".PRO", ".PRO"},
      {"C:\\DATA\\..", 'C', "\\DATA", "", "..", "C:\\DATA\\.."},
      // Nothing checks the drive character.
      {"::", ':', nullptr, "", ".", "::."},
      {":X", 0, nullptr, ":X", ".", ":X."},
      // Only the last backslash splits, so a doubled one stays in dir.
      {"C:\\DATA\\\\", 'C', "\\DATA\\", "", ".", "C:\\DATA\\\\."},
      // One-character directories other than the root keep their separator.
      {"D\\X.TXT", 0, "D", "X", ".TXT", "D\\X.TXT"},
      {".\\*.*", 0, ".", "*", ".*", ".\\*.*"},
      {"A:D\\X.TXT", 'A', "D", "X", ".TXT", "A:D\\X.TXT"},
      {"\\X", 0, "\\", "X", ".", "\\X."},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(shown(c.text));
    PathName path(c.text);
    // Has to be checked before the full_path call below, since the first composition is what
    // allocates the buffer.
    EXPECT_EQ(path.composed, nullptr);
    EXPECT_EQ(path.drive, c.drive);
    // EXPECT_STREQ takes null as equal to null only, so a missing directory is told apart from an
    // empty one.
    EXPECT_STREQ(path.dir, c.dir);
    EXPECT_STREQ(path.name, c.name);
    EXPECT_STREQ(path.ext, c.ext);
    // Shortening a long name to its field does not count as a cut: "LONGFILENAME.HTML" still
    // composes, as "LONGFILE.HTM".
    EXPECT_FALSE(path.cut_short);
    EXPECT_STREQ(path.full_path(), c.full_path);
  }
}

TEST(PathName, LeavesTheCallersTextAlone) {
  char text[] = "C:\\DATA\\REPORT.TXT";
  PathName path(text);
  EXPECT_STREQ(text, "C:\\DATA\\REPORT.TXT");
  // text + 2 is where "\DATA" begins in the caller's array; dir must be a copy of it, because the
  // object frees dir itself.
  EXPECT_NE(path.dir, text + 2);
}

TEST(PathName, ComposesDriveAndDirAndNameAndExt) {
  const struct {
    const char* text;
    const char* drive_and_dir;
    const char* name_and_ext;
  } cases[] = {
      {"C:\\DATA\\*.*", "C:\\DATA", "*.*"},
      {"C:\\*.*", "C:\\", "*.*"},
      {"C:*.*", "C:", "*.*"},
      {"data\\old\\report.txt", "data\\old", "report.txt"},
      {"D\\X.TXT", "D", "X.TXT"},
      {"README", "", "README."},
      {"", "", "."},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    PathName path(c.text);
    // Compared at once, since name_and_ext writes over the same buffer. No backslash is added
    // behind the directory; only the root shows one, being its own text.
    EXPECT_STREQ(path.drive_and_dir(), c.drive_and_dir);
    EXPECT_STREQ(path.name_and_ext(), c.name_and_ext);
  }
}

TEST(PathName, DriveUpperChangesOnlyLowerCaseLetters) {
  // The brace is the character right behind 'z', so it tests the upper end of the range. 0x82
  // tests the conversion through unsigned char: where char is signed, the result would otherwise
  // be -126 and not 130.
  const struct {
    const char* text;
    int drive_upper;
  } cases[] = {
      {"c:\\*.*", 'C'}, {"C:\\*.*", 'C'}, {"z:", 'Z'},  {"*.*", 0},
      {"::", ':'},      {"{:", '{'},      {"\x82:", 0x82}, {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    EXPECT_EQ(PathName(c.text).drive_upper(), c.drive_upper);
  }
}

TEST(PathName, SetDirDropsOneTrailingBackslash) {
  // A lone backslash is the root and stays, so two of them become one. Null gives an empty
  // directory here, not the null dir that splitting a text without a backslash leaves.
  const struct {
    const char* text;
    const char* dir;
  } cases[] = {
      {"\\DATA\\", "\\DATA"}, {"\\DATA\\\\", "\\DATA\\"}, {"\\DATA", "\\DATA"},
      {"\\", "\\"},           {"\\\\", "\\"},             {"D", "D"},
      {"", ""},               {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    PathName path("C:\\OLD\\X.TXT");
    const char* dir = path.set_dir(c.text);
    // The result is the object's own storage, valid until the directory is replaced or the object
    // goes.
    EXPECT_EQ(dir, path.dir);
    EXPECT_STREQ(path.dir, c.dir);
  }
}

TEST(PathName, SetDirCanTakeItsOwnDirectory) {
  PathName path("C:\\DATA\\X.TXT");
  // Works only because set_dir copies its argument before it frees the old directory, which here
  // are the same memory.
  path.set_dir(path.dir);
  EXPECT_STREQ(path.dir, "\\DATA");
}

// An object built from text, then given a drive, directory, name and
// extension as the copy loop gives them; null leaves that part as built.
struct RebuildCase {
  const char* text;
  // Zero cannot mark a part left alone, since it is a value of its own: no drive.
  int drive;  // -1: as built
  const char* dir;
  const char* name;
  const char* ext;
  const char* full_path;
};

TEST(PathName, ComposesWhatTheSettersGave) {
  // Without a closing backslash, BACKUP is split off as a name, so set_name replaces it and the
  // file goes to the root. With the backslash it is the directory and stays in the path.
  const RebuildCase cases[] = {
      // The destination: the found file's name goes behind the argument.
      {"A:\\BACKUP", -1, nullptr, "README", ".TXT", "A:\\README.TXT"},
      {"A:\\BACKUP\\", -1, nullptr, "README", ".TXT", "A:\\BACKUP\\README.TXT"},
      {"A:", -1, nullptr, "README", ".TXT", "A:README.TXT"},
      {"a:\\", -1, nullptr, "README", ".TXT", "a:\\README.TXT"},
      // The source: the found name gets the specification's drive and dir.
      {"README.TXT", 'C', "\\data", nullptr, nullptr, "C:\\data\\README.TXT"},
      {"README.TXT", 'C', "\\", nullptr, nullptr, "C:\\README.TXT"},
      {"README.TXT", 0, "", nullptr, nullptr, "README.TXT"},
      {"README.TXT", 'C', "\\data\\", nullptr, nullptr, "C:\\data\\README.TXT"},
      {"README.TXT", 0, "D", nullptr, nullptr, "D\\README.TXT"},
      {"README.TXT", 0, ".", nullptr, nullptr, ".\\README.TXT"},
      {"C:\\OLD\\README.TXT", -1, "", nullptr, nullptr, "C:README.TXT"},
      // The extension is taken as given, dot or none.
      {"A:\\", -1, nullptr, "README", "", "A:\\README"},
      {"A:\\", -1, nullptr, "README", "TXT", "A:\\READMETXT"},
      {"X.TXT", -1, nullptr, "", "", ""},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(shown(c.text) + " dir " + shown(c.dir) + " name " + shown(c.name) + " ext " +
                 shown(c.ext));
    PathName path(c.text);
    if (c.drive >= 0)
      path.drive = static_cast<char>(c.drive);
    if (c.dir)
      path.set_dir(c.dir);
    if (c.name)
      path.set_name(c.name);
    if (c.ext)
      path.set_ext(c.ext);
    EXPECT_STREQ(path.full_path(), c.full_path);
  }
}

TEST(PathName, SourceDriveAndDirCarryOverToTheFoundFile) {
  PathName source("c:\\data\\*.*");
  PathName entry("README.TXT");
  // Only the drive letter is upper-cased on its way over; the directory keeps its case, as the
  // expected text shows.
  entry.drive = static_cast<char>(source.drive_upper());
  entry.set_dir(source.dir);
  EXPECT_STREQ(entry.full_path(), "C:\\data\\README.TXT");
}

TEST(PathName, SetNameAndSetExtCutAndZeroFillTheirFields) {
  const struct {
    const char* text;
    const char* name;
    const char* ext;
  } cases[] = {
      {"AB", "AB", "AB"},
      {"ABCD", "ABCD", "ABCD"},
      {"ABCDEFGH", "ABCDEFGH", "ABCD"},
      {"ABCDEFGHIJKL", "ABCDEFGH", "ABCD"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.text));
    // Fills both fields to their last usable character, so a shorter text such as "AB" would leave
    // old letters behind it if the rest were not zeroed.
    PathName path("LONGNAME.EXT");
    EXPECT_EQ(path.set_name(c.text), path.name);
    EXPECT_EQ(path.set_ext(c.text), path.ext);
    EXPECT_STREQ(path.name, c.name);
    EXPECT_STREQ(path.ext, c.ext);
    EXPECT_TRUE(zero_filled(path.name, sizeof path.name));
    EXPECT_TRUE(zero_filled(path.ext, sizeof path.ext));
  }
}

TEST(PathName, NullNameIsEmptyAndNullExtIsNone) {
  PathName path("C:\\README.TXT");
  EXPECT_EQ(path.set_name(nullptr), path.name);
  EXPECT_STREQ(path.name, "");
  // The null return reports that no extension was given, while the field is emptied all the same.
  // set_name makes no such distinction and returns its field.
  EXPECT_EQ(path.set_ext(nullptr), nullptr);
  EXPECT_STREQ(path.ext, "");
  EXPECT_TRUE(zero_filled(path.ext, sizeof path.ext));
  EXPECT_STREQ(path.full_path(), "C:\\");
}

TEST(PathName, SetNameCanTakeTextFromItsOwnName) {
  PathName path("ABCDEFGH.TXT");
  // Source and target overlap, which copy_field allows by using memmove. Six characters move to
  // the front and the last three bytes are zeroed; without that the name would read "CDEFGHGH".
  path.set_name(path.name + 2);
  EXPECT_STREQ(path.name, "CDEFGH");
  EXPECT_TRUE(zero_filled(path.name, sizeof path.name));
}

TEST(PathName, EveryCompositionReusesTheOneBuffer) {
  PathName path("C:\\DATA\\REPORT.TXT");
  const char* full = path.full_path();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full, path.composed);
  EXPECT_EQ(path.drive_and_dir(), full);
  // The pointer is unchanged but its text is now the later composition. A caller that needs both
  // texts at once must copy the first or use two objects.
  EXPECT_STREQ(full, "C:\\DATA");
  EXPECT_EQ(path.name_and_ext(), full);
  EXPECT_STREQ(full, "REPORT.TXT");
}

TEST(PathName, AssignmentCopiesThePartsAndKeepsItsOwnBuffer) {
  PathName source("C:\\DATA\\REPORT.TXT");
  PathName target("A:\\OLD\\X.Y");
  const char* buffer = target.full_path();
  // Gives the source a buffer too, so that the checks below would notice an assignment that took
  // it over.
  source.full_path();

  target = source;
  EXPECT_EQ(target.composed, buffer);
  // Assignment replaces the parts but leaves the buffer alone, so it shows the old path until
  // something is composed again.
  EXPECT_STREQ(target.composed, "A:\\OLD\\X.Y");
  EXPECT_EQ(target.drive, 'C');
  EXPECT_STREQ(target.name, "REPORT");
  EXPECT_STREQ(target.ext, ".TXT");
  EXPECT_STREQ(target.dir, "\\DATA");
  // Each object frees its own dir, so a shared pointer would be freed twice.
  EXPECT_NE(target.dir, source.dir);

  source.set_dir("\\ELSE");
  EXPECT_STREQ(target.dir, "\\DATA");
  EXPECT_STREQ(target.full_path(), "C:\\DATA\\REPORT.TXT");
  EXPECT_EQ(target.composed, buffer);
}

TEST(PathName, AssignmentFromAPathWithoutDirOrBuffer) {
  PathName source("*.*");
  PathName target("C:\\DATA\\X.TXT");
  target = source;
  // The target's old directory must go even though the source has none to put in its place;
  // otherwise "*.*" would compose behind \DATA.
  EXPECT_EQ(target.dir, nullptr);
  EXPECT_EQ(target.composed, nullptr);
  EXPECT_EQ(target.drive, 0);
  EXPECT_STREQ(target.full_path(), "*.*");
}

TEST(PathName, SelfAssignmentChangesNothing) {
  PathName path("C:\\DATA\\REPORT.TXT");
  const char* buffer = path.drive_and_dir();
  const char* dir = path.dir;
  PathName& same = path;
  // Without the early return in operator=, dir would be freed and set to null before it was read
  // as the source, and the directory would be lost.
  path = same;
  EXPECT_EQ(path.dir, dir);
  EXPECT_STREQ(path.dir, "\\DATA");
  EXPECT_EQ(path.composed, buffer);
  EXPECT_STREQ(path.composed, "C:\\DATA");
  EXPECT_STREQ(path.full_path(), "C:\\DATA\\REPORT.TXT");
}

TEST(PathName, AssignmentFromTextSplitsItAndKeepsTheBuffer) {
  PathName path("A:\\OLD\\X.Y");
  const char* buffer = path.full_path();
  path = "c:data\\REPORT.TXT";
  EXPECT_EQ(path.composed, buffer);
  EXPECT_STREQ(path.composed, "A:\\OLD\\X.Y");
  EXPECT_EQ(path.drive, 'c');
  EXPECT_STREQ(path.dir, "data");
  EXPECT_STREQ(path.name, "REPORT");
  EXPECT_STREQ(path.ext, ".TXT");
  EXPECT_STREQ(path.full_path(), "c:data\\REPORT.TXT");

  path = "*.*";
  EXPECT_EQ(path.dir, nullptr);
  EXPECT_EQ(path.drive, 0);

  // Null clears the parts and leaves no dot either, unlike an empty text, which composes as ".".
  path = static_cast<const char*>(nullptr);
  EXPECT_EQ(path.composed, buffer);
  EXPECT_STREQ(path.name, "");
  EXPECT_STREQ(path.ext, "");
  EXPECT_STREQ(path.full_path(), "");
}

TEST(PathName, AssignmentFromItsOwnTexts) {
  PathName path("C:\\DATA\\OLD\\REPORT.TXT");
  // The argument is memory that the split frees, so it has to be copied first. "\DATA\OLD" is then
  // read as a new text: no drive, directory \DATA, name OLD.
  path = path.dir;
  EXPECT_EQ(path.drive, 0);
  EXPECT_STREQ(path.dir, "\\DATA");
  EXPECT_STREQ(path.name, "OLD");

  path = "C:\\DATA\\REPORT.TXT";
  // Here the argument is the composition buffer, which the split neither frees nor changes.
  path = path.full_path();
  EXPECT_STREQ(path.full_path(), "C:\\DATA\\REPORT.TXT");
}

TEST(PathName, CopyOwnsItsDirAndHasNoBuffer) {
  PathName source("C:\\DATA\\REPORT.TXT");
  source.full_path();
  PathName copy(source);
  // The copy constructor starts from an empty object and assigns to it, so the buffer is left out
  // and made when first needed.
  EXPECT_EQ(copy.composed, nullptr);
  EXPECT_NE(copy.dir, source.dir);
  EXPECT_STREQ(copy.dir, "\\DATA");
  EXPECT_EQ(copy.drive, 'C');
  EXPECT_STREQ(copy.name, "REPORT");
  EXPECT_STREQ(copy.ext, ".TXT");
  EXPECT_FALSE(copy.cut_short);
  EXPECT_STREQ(copy.full_path(), "C:\\DATA\\REPORT.TXT");
  EXPECT_NE(copy.composed, source.composed);

  PathName empty;
  PathName empty_copy(empty);
  EXPECT_EQ(empty_copy.dir, nullptr);
  EXPECT_STREQ(empty_copy.full_path(), "");
}

// The text holds exactly `length` characters: "C:\" and a directory of Ds,
// then "\" and the last component.
std::string long_text(size_t length, const std::string& last) {
  // The 4 counts "C:\" and the second backslash: 127 with "X.TXT" takes 118 Ds. length must be at
  // least 4 more than last, or the unsigned subtraction wraps.
  return "C:\\" + std::string(length - 4 - last.size(), 'D') + "\\" + last;
}

TEST(PathName, TextsBeyondTheBufferAreNeverComposed) {
  const struct {
    size_t length;
    bool whole;
  } cases[] = {
      {127, true},
      {128, false},
      {129, false},
      {5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text = long_text(c.length, "X.TXT");
    ASSERT_EQ(text.size(), c.length);
    PathName path(text.c_str());
    EXPECT_EQ(path.cut_short, !c.whole);
    EXPECT_EQ(path.drive, 'C');
    if (c.whole) {
      EXPECT_STREQ(path.full_path(), text.c_str());
      // The 6 is "\X.TXT", the part that drive_and_dir leaves out.
      EXPECT_EQ(strlen(path.drive_and_dir()), c.length - 6);
      EXPECT_STREQ(path.name_and_ext(), "X.TXT");
      continue;
    }
    EXPECT_EQ(path.full_path(), nullptr);
    EXPECT_EQ(path.drive_and_dir(), nullptr);
    // The name and extension alone would fit, but once the text was cut no composition can be
    // relied on to be whole, so this one is refused too.
    EXPECT_EQ(path.name_and_ext(), nullptr);
    ASSERT_NE(path.composed, nullptr);
    EXPECT_LE(strlen(path.composed), kMaxLength);
  }
}

TEST(PathName, TextCutShortKeepsItsFirst127Characters) {
  std::string text = long_text(128, "X.TXT");
  PathName path(text.c_str());
  EXPECT_TRUE(path.cut_short);
  EXPECT_STREQ(path.name, "X");
  // One character over the limit costs the last T. The field looks like an ordinary extension, and
  // cut_short is the only sign of the loss.
  EXPECT_STREQ(path.ext, ".TX");
  EXPECT_EQ(std::string(path.dir), text.substr(2, 128 - 2 - 6));

  // The buffer holds as much of the cut text as fits, and no more.
  EXPECT_EQ(path.full_path(), nullptr);
  // The parts add up to exactly 127 characters, so composing drops nothing more; the null comes
  // from cut_short alone.
  EXPECT_EQ(std::string(path.composed), text.substr(0, kMaxLength));
}

TEST(PathName, TextThatGainsItsDotCannotBeComposedWhole) {
  // The 127 characters are split without loss, but the empty extension becomes "." and the full
  // path needs 128. The refusal comes from composing, not from splitting, so the shorter
  // compositions below still succeed.
  std::string text = long_text(127, "README");
  PathName path(text.c_str());
  EXPECT_FALSE(path.cut_short);
  EXPECT_EQ(path.full_path(), nullptr);
  EXPECT_EQ(std::string(path.composed), text);
  EXPECT_STREQ(path.drive_and_dir(), text.substr(0, 127 - 7).c_str());
  EXPECT_STREQ(path.name_and_ext(), "README.");
}

// A drive, a directory of Ds set through set_dir and a name: composes as
// "C:" + dir + "\X.TXT".
TEST(PathName, CompositionsReturnNullExactlyWhenBeyond127Characters) {
  // full_path needs 8 characters besides the directory, "C:" and "\X.TXT", so 119 Ds are the most
  // that fit. drive_and_dir needs only the 2 of the drive, so there the limit is 125.
  const struct {
    size_t dir_length;
    const char* (PathName::*compose)();
    const char* label;
    size_t length;  // of the text the composition needs
  } cases[] = {
      {118, &PathName::full_path, "full_path", 126},
      {119, &PathName::full_path, "full_path", 127},
      {120, &PathName::full_path, "full_path", 128},
      {121, &PathName::full_path, "full_path", 129},
      {400, &PathName::full_path, "full_path", 408},
      {125, &PathName::drive_and_dir, "drive_and_dir", 127},
      {126, &PathName::drive_and_dir, "drive_and_dir", 128},
      {127, &PathName::drive_and_dir, "drive_and_dir", 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.length));
    std::string dir(c.dir_length, 'D');
    std::string expected = "C:" + dir;
    if (c.compose == &PathName::full_path)
      expected += "\\X.TXT";
    // Checks the table itself: a wrong length in a row would otherwise test the wrong side of the
    // limit.
    ASSERT_EQ(expected.size(), c.length);

    PathName path("C:X.TXT");
    // set_dir sets no limit on length: even 400 characters are kept whole and cut_short stays
    // false. The length is tested only when a path is composed.
    path.set_dir(dir.c_str());
    EXPECT_FALSE(path.cut_short);
    const char* result = (path.*c.compose)();
    if (c.length <= kMaxLength) {
      EXPECT_STREQ(result, expected.c_str());
      continue;
    }
    EXPECT_EQ(result, nullptr);
    ASSERT_NE(path.composed, nullptr);
    EXPECT_EQ(std::string(path.composed), expected.substr(0, kMaxLength));
    // A composition that fits still comes out whole afterwards.
    EXPECT_STREQ(path.name_and_ext(), "X.TXT");
  }
}

TEST(PathName, CutShortSurvivesSetDirAndTravelsWithAssignment) {
  std::string text = long_text(300, "X.TXT");
  PathName path(text.c_str());
  ASSERT_TRUE(path.cut_short);
  EXPECT_STREQ(path.set_dir("\\DATA"), "\\DATA");
  path.set_name("X");
  path.set_ext(".TXT");
  // Each part now has a good value, yet the flag stays: the setters cannot know whether everything
  // lost was replaced. Only assigning another text or object sets it anew.
  EXPECT_TRUE(path.cut_short);
  EXPECT_EQ(path.full_path(), nullptr);

  PathName assigned("A:X.TXT");
  // The target was whole before, so this shows that the flag is taken from the source along with
  // the parts.
  assigned = path;
  EXPECT_TRUE(assigned.cut_short);
  EXPECT_EQ(assigned.name_and_ext(), nullptr);

  PathName copy(path);
  EXPECT_TRUE(copy.cut_short);
  EXPECT_EQ(copy.full_path(), nullptr);

  // A whole text replaces the lost one.
  assigned = "A:X.TXT";
  EXPECT_FALSE(assigned.cut_short);
  EXPECT_STREQ(assigned.full_path(), "A:X.TXT");
  assigned = text.c_str();
  EXPECT_TRUE(assigned.cut_short);
  EXPECT_EQ(assigned.full_path(), nullptr);
}

}  // namespace
