/*
 * Runs the file services on a real host directory that DOS paths reach as drive X:. The tests lay
 * out host files, call open_read, open_write, remove_file or same_file with DOS paths, and check
 * both the result and what the host directory then holds. Small helpers move whole files to and
 * from strings, so most checks compare plain text. The fixture's files are written before each
 * test, so a test may empty or delete them.
 */
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host.h"
#include "platform/posix/test_drive.h"

namespace {

class FilesTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    write_file(host("README.TXT"), "readme");
    // A four-letter extension fits no 8.3 name, so DOS paths reach this file only as HOLIDA~1.JPE.
    write_file(host("holiday.jpeg"), "jpeg");
    make_dir("Sub");
    write_file(host("Sub/inner.txt"), "inner");
  }
};

using Names = std::vector<std::string>;

std::string read_stream(FILE* stream) {
  std::string bytes;
  char buffer[256];
  size_t got;
  // fread gives 0 at the end and on an error alike, so a failed read shows up as missing bytes.
  while ((got = fread(buffer, 1, sizeof buffer, stream)) != 0)
    bytes.append(buffer, got);
  return bytes;
}

// The whole file through open_read, or "(none)".
std::string read_dos(const char* path) {
  FILE* stream = open_read(path);
  if (!stream)
    return "(none)";
  std::string bytes = read_stream(stream);
  fclose(stream);
  return bytes;
}

bool write_dos(const char* path, const std::string& bytes) {
  FILE* stream = open_write(path);
  if (!stream)
    return false;
  bool written = fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  // Closed before written is looked at, so that a short write leaks no stream; the result of
  // fclose counts because buffered bytes may reach the file only here.
  return fclose(stream) == 0 && written;
}

TEST_F(FilesTest, OpenReadByDosName) {
  make_link("/dev/null", "DEVICE.TXT");
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(host("FIFO.TXT").c_str(), 0644), 0);
  const struct {
    const char* path;
    const char* bytes;
  } kCases[] = {
      {"X:README.TXT", "readme"},
      {"x:\\readme.txt", "readme"},
      {"X:HOLIDA~1.JPE", "jpeg"},
      {"X:SUB\\INNER.TXT", "inner"},
      {"X:holiday.jpeg", "(none)"},  // only by its alias
      {"X:SUB", "(none)"},
      {"X:", "(none)"},
      {"X:DEVICE.TXT", "(none)"},
      {"X:FIFO.TXT", "(none)"},  // and it does not wait for a writer
      {"X:NOSUCH.TXT", "(none)"},
      {"X:NOSUCH\\README.TXT", "(none)"},
      {"Q:README.TXT", "(none)"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(read_dos(c.path), c.bytes) << c.path;
}

TEST_F(FilesTest, OpenWriteCreatesTheNameItIsGiven) {
  ASSERT_TRUE(write_dos("X:New.Txt", "new"));
  EXPECT_EQ(read_file(host("New.Txt")), "new");
  // Found at once, by every way of looking.
  EXPECT_EQ(read_dos("X:NEW.TXT"), "new");
  EXPECT_EQ(found("X:N*.*"), (Names{"NEW.TXT"}));
  EXPECT_TRUE(same_file("X:new.txt", "X:\\SUB\\..\\NEW.TXT"));

  ASSERT_TRUE(write_dos("X:SUB\\OUT.DAT.", "out"));
  EXPECT_EQ(read_file(host("Sub/OUT.DAT")), "out");
  // "O" (4Fh) sorts before the "i" (69h) of inner.txt, though INNER.TXT comes first by letter.
  EXPECT_EQ(found("X:SUB\\*.*"), (Names{"OUT.DAT", "INNER.TXT"}));  // host byte order
}

TEST_F(FilesTest, OpenWriteEmptiesAnExistingFile) {
  ASSERT_TRUE(write_dos("X:holida~1.jpe", "new"));
  // Three bytes over four: without the emptying, "newg" would be left.
  EXPECT_EQ(read_file(host("holiday.jpeg")), "new");
  ASSERT_TRUE(write_dos("X:README.TXT", ""));
  EXPECT_EQ(read_file(host("README.TXT")), "");
}

TEST_F(FilesTest, OpenWriteRefuses) {
  make_link("NOWHERE.TXT", "DANGLING.TXT");
  ASSERT_EQ(mkfifo(host("FIFO.TXT").c_str(), 0644), 0);
  const char* kPaths[] = {
      "X:SUB",
      "X:SUB\\",
      "X:",
      "X:NOSUCH\\NEW.TXT",
      "Q:NEW.TXT",
      "X:holiday.jpeg",  // no DOS name, but the host name is taken
      "X:DANGLING.TXT",  // nothing is made where a link points
      "X:FIFO.TXT",      // no reader: no waiting for one
      "X:SUB/NEW.TXT",
  };
  for (const char* path : kPaths) {
    FILE* stream = open_write(path);
    EXPECT_EQ(stream, nullptr) << path;
    if (stream)
      fclose(stream);
  }
  // A null stream is not enough: the refused opens must also have emptied nothing and made
  // nothing.
  EXPECT_EQ(read_file(host("holiday.jpeg")), "jpeg");
  EXPECT_FALSE(exists(host("NOWHERE.TXT")));
  EXPECT_FALSE(exists(host("Sub/NEW.TXT")));
}

// The driver writes one file after another into one directory: its own
// additions keep the listing, which is not read again for each copy.
TEST_F(FilesTest, KeepsTheListingAfterItsOwnAdditions) {
  // A time well in the past, so that adding MINE.TXT is sure to move it.
  set_mtime(root_.path(), 1000000000, 0);
  ASSERT_EQ(read_dos("X:README.TXT"), "readme");
  ASSERT_TRUE(write_dos("X:MINE.TXT", "mine"));
  struct stat after = stat_of(root_.path());
  // A change that leaves the directory's time as this process last saw it.
  write_file(host("UNSEEN.TXT"), "unseen");
  // With the time put back, the directory's time no longer tells of UNSEEN.TXT.
  set_mtime(root_.path(), after.st_mtim.tv_sec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_dos("X:MINE.TXT"), "mine");
  // The file is there, so "(none)" shows that the listing was kept: reading the directory again
  // would have found it.
  EXPECT_EQ(read_dos("X:UNSEEN.TXT"), "(none)");
}

TEST_F(FilesTest, InterruptRemovesTheFileBeingWritten) {
  // The block runs in a child process, which alone the signal ends. A failed open exits with 1 and
  // so fails the test; otherwise the missing file would pass the check below. The flush lets the
  // signal meet a file partly written, not just opened.
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        FILE* stream = open_write("X:PARTIAL.DAT");
        if (!stream)
          _exit(1);
        fputs("half", stream);
        fflush(stream);
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(exists(host("PARTIAL.DAT")));
}

TEST_F(FilesTest, RemoveFile) {
  EXPECT_EQ(remove_file("X:readme.txt"), 0);
  EXPECT_FALSE(exists(host("README.TXT")));
  // The DOS error codes: 2 for a missing file, 3 for a missing directory on the way, 5 for a
  // directory where a file is wanted.
  EXPECT_EQ(remove_file("X:README.TXT"), 2);
  EXPECT_EQ(remove_file("X:HOLIDA~1.JPE"), 0);
  EXPECT_FALSE(exists(host("holiday.jpeg")));
  EXPECT_EQ(remove_file("X:NOSUCH\\X.TXT"), 3);
  EXPECT_EQ(remove_file("X:SUB"), 5);
  EXPECT_EQ(remove_file("X:SUB\\"), 5);
  EXPECT_TRUE(exists(host("Sub/inner.txt")));

  // The name comes back as a new file.
  ASSERT_TRUE(write_dos("X:README.TXT", "again"));
  EXPECT_EQ(read_dos("X:README.TXT"), "again");
  EXPECT_EQ(found("X:*.*"), (Names{"README.TXT"}));
}

TEST_F(FilesTest, SameFileHoweverSpelled) {
  make_link("README.TXT", "LINK.TXT");
  ASSERT_EQ(link(host("README.TXT").c_str(), host("HARD.TXT").c_str()), 0);
  // Set before any path names Y:, since a drive's variables are read at its first use.
  set_variable("DOS_DRIVE_Y", root_.path() + "/");
  const struct {
    const char* a;
    const char* b;
    bool same;
  } kCases[] = {
      {"X:README.TXT", "X:README.TXT", true},
      {"X:README.TXT", "x:\\readme.txt.", true},
      {"X:README.TXT", "X:SUB\\..\\README.TXT", true},
      {"X:README.TXT", "X:..\\README.TXT", true},
      {"X:README.TXT", "X:LINK.TXT", true},
      {"X:README.TXT", "X:HARD.TXT", true},
      {"X:README.TXT", "Y:README.TXT", true},
      {"X:HOLIDA~1.JPE", "Y:holida~1.jpe", true},
      {"X:README.TXT", "X:HOLIDA~1.JPE", false},
      {"X:README.TXT", "X:SUB\\INNER.TXT", false},
      {"X:HOLIDA~1.JPE", "X:holiday.jpeg", false},  // the long name names nothing
      {"X:NEW.TXT", "X:NEW.TXT", false},            // nothing there yet
      {"X:NOSUCH\\A", "X:NOSUCH\\A", false},
      {"Q:README.TXT", "X:README.TXT", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " and " << c.b;
    // Both ways round, because same_file returns early when its first path names nothing and looks
    // at the second only after that.
    EXPECT_EQ(same_file(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
  // A path without a drive letter starts from the working directory.
  enter(root_.path());
  EXPECT_TRUE(same_file("README.TXT", "X:README.TXT"));
  EXPECT_TRUE(same_file(".\\SUB\\INNER.TXT", "X:\\Sub\\inner.txt"));
}

}  // namespace
