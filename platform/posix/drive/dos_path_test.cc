#include "platform/posix/drive/dos_path.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/fat/fat_test_tools.h"
#include "platform/posix/seam/host_state.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DosComponentTest, TakesEachComponentAsDosDoes) {
  const struct {
    const char* text;
    DosStep step;
    const char* name;
  } kCases[] = {
      {".", DosStep::kStay, "."},
      {"..", DosStep::kUp, ".."},
      {"...", DosStep::kNothing, "..."},
      {"....", DosStep::kNothing, "...."},
      {"", DosStep::kNothing, ""},
      {"SUB", DosStep::kName, "SUB"},
      {"SUB.", DosStep::kName, "SUB"},
      {"A.TXT..", DosStep::kName, "A.TXT."},  // one dot goes, not two
      {".PROFILE", DosStep::kName, ".PROFILE"},
      {". .", DosStep::kName, ". "},
  };
  for (const auto& c : kCases) {
    DosComponent component = dos_component(c.text);
    EXPECT_EQ(component.step, c.step) << c.text;
    EXPECT_EQ(component.name, c.name) << c.text;
  }
}

// Drive C: is a host directory and drive A: an image of the same tree:
//   R.TXT  SUB\S.TXT  SUB\DEEP\D.TXT
class BothDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FAT_TOOLS();
    std::string tree = dir_ / "tree";
    mkdir(tree.c_str(), 0777);
    mkdir((tree + "/SUB").c_str(), 0777);
    mkdir((tree + "/SUB/DEEP").c_str(), 0777);
    std::string image = make_image(dir_, "a.img", 1440);
    mtools_mkdir(image, "::/SUB");
    mtools_mkdir(image, "::/SUB/DEEP");
    for (const char* name : {"R.TXT", "SUB/S.TXT", "SUB/DEEP/D.TXT"}) {
      write_file(tree + "/" + name, name);
      mtools_put(image, tree + "/" + name, std::string("::/") + name);
    }
    setenv("DOS_DRIVE_C", tree.c_str(), 1);
    setenv("DOS_DRIVE_A", image.c_str(), 1);
    reset_host_state();
  }
  void TearDown() override {
    unsetenv("DOS_DRIVE_A");
    unsetenv("DOS_DRIVE_C");
    reset_host_state();
  }

  TempDir dir_;
};

struct Answers {
  std::string search;  // the first name found, or the error
  bool read;           // open_read opened a file
  int remove;          // remove_file's code, for a path that reads no file
  bool exists;         // same_file finds it, file or directory
};

std::string search_answer(const std::string& path) {
  int error = 0;
  const SearchRecord* record = find_first(path.c_str(), 0, &error);
  return record ? std::string(record->name) : "error " + std::to_string(error);
}

Answers answers_of(const std::string& path) {
  Answers answers;
  answers.search = search_answer(path);
  FILE* stream = open_read(path.c_str());
  answers.read = stream != nullptr;
  if (stream)
    fclose(stream);
  // What reads no file loses nothing by a removal.
  answers.remove = answers.read ? 0 : remove_file(path.c_str());
  answers.exists = same_file(path.c_str(), path.c_str());
  return answers;
}

// Every path means the same on both kinds of drive: the same walk, the same
// dots rule, the same answer from each service.
TEST_F(BothDrivesTest, APathAnswersAlikeOnADirectoryAndOnAnImage) {
  const struct {
    const char* rest;  // after "X:\"
    Answers expected;
  } kCases[] = {
      {"R.TXT", {"R.TXT", true, 0, true}},
      {"R.TXT.", {"R.TXT", true, 0, true}},
      {"SUB\\S.TXT", {"S.TXT", true, 0, true}},
      {"SUB.\\S.TXT", {"S.TXT", true, 0, true}},
      {".\\R.TXT", {"R.TXT", true, 0, true}},
      {"SUB\\..\\R.TXT", {"R.TXT", true, 0, true}},
      {"SUB\\DEEP\\..\\S.TXT", {"S.TXT", true, 0, true}},
      {"..\\R.TXT", {"R.TXT", true, 0, true}},  // never above the root
      {"SUB\\..\\..\\R.TXT", {"R.TXT", true, 0, true}},
      {"SUB\\*.*", {"S.TXT", false, kErrorFileNotFound, false}},
      {"SUB\\DEEP\\..\\*.*", {"S.TXT", false, kErrorFileNotFound, false}},
      // Directories: found, but neither read nor removed.
      {"", {"error 18", false, kErrorAccessDenied, true}},
      {".", {"error 18", false, kErrorAccessDenied, true}},
      {"..", {"error 18", false, kErrorAccessDenied, true}},
      {"SUB", {"error 18", false, kErrorAccessDenied, true}},
      {"SUB\\", {"error 18", false, kErrorAccessDenied, true}},
      {"SUB\\.", {"error 18", false, kErrorAccessDenied, true}},
      {"SUB\\..", {"error 18", false, kErrorAccessDenied, true}},
      // Dots alone name nothing.
      {"...", {"error 18", false, kErrorPathNotFound, false}},
      {"....", {"error 18", false, kErrorPathNotFound, false}},
      {"SUB\\...", {"error 18", false, kErrorPathNotFound, false}},
      {"SUB\\...\\*.*", {"error 3", false, kErrorPathNotFound, false}},
      {"SUB\\...\\R.TXT", {"error 3", false, kErrorPathNotFound, false}},
      {"...\\R.TXT", {"error 3", false, kErrorPathNotFound, false}},
      {"SUB\\....\\S.TXT", {"error 3", false, kErrorPathNotFound, false}},
      // A file is no directory.
      {"R.TXT\\", {"error 3", false, kErrorPathNotFound, false}},
      {"R.TXT\\X", {"error 3", false, kErrorPathNotFound, false}},
      {"R.TXT\\.", {"error 3", false, kErrorPathNotFound, false}},
      {"R.TXT\\..", {"error 3", false, kErrorPathNotFound, false}},
      {"R.TXT\\*.*", {"error 3", false, kErrorPathNotFound, false}},
      // Nothing there.
      {"NOSUCH.TXT", {"error 18", false, kErrorFileNotFound, false}},
      {"NOSUCH\\R.TXT", {"error 3", false, kErrorPathNotFound, false}},
      {"SUB\\\\S.TXT", {"error 3", false, kErrorPathNotFound, false}},
  };
  for (const auto& c : kCases) {
    for (const char* drive : {"C:\\", "A:\\"}) {
      std::string path = drive + std::string(c.rest);
      SCOPED_TRACE(path);
      Answers got = answers_of(path);
      EXPECT_EQ(got.search, c.expected.search);
      EXPECT_EQ(got.read, c.expected.read);
      EXPECT_EQ(got.remove, c.expected.remove);
      EXPECT_EQ(got.exists, c.expected.exists);
    }
  }
}

}  // namespace
