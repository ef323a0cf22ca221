#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/host/test_child.h"
#include "platform/posix/seam/test_drive.h"

namespace {

class FilesTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    write_file(host("README.TXT"), "readme");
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
  return fclose(stream) == 0 && written;
}

TEST_F(FilesTest, OpenReadByDosName) {
  make_link("/dev/null", "DEVICE.TXT");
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
  EXPECT_EQ(found("X:SUB\\*.*"), (Names{"OUT.DAT", "INNER.TXT"}));  // host byte order
}

TEST_F(FilesTest, OpenWriteEmptiesAnExistingFile) {
  ASSERT_TRUE(write_dos("X:holida~1.jpe", "new"));
  EXPECT_EQ(read_file(host("holiday.jpeg")), "new");
  ASSERT_TRUE(write_dos("X:README.TXT", ""));
  EXPECT_EQ(read_file(host("README.TXT")), "");
}

struct Refusal {
  const char* path;
  bool whole_drive;  // every new name there would fail too
};

// A refusal tells a failure that every new name on the drive would meet
// from one that belongs to this name.
void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const Refusal& c : refusals) {
    bool whole_drive = !c.whole_drive;
    FILE* stream = open_write(c.path, &whole_drive);
    EXPECT_EQ(stream, nullptr) << c.path;
    EXPECT_EQ(whole_drive, c.whole_drive) << c.path;
    if (stream)
      fclose(stream);
  }
}

TEST_F(FilesTest, OpenWriteRefuses) {
  make_link("NOWHERE.TXT", "DANGLING.TXT");
  ASSERT_EQ(mkfifo(host("FIFO.TXT").c_str(), 0644), 0);
  enter(root_.path());
  expect_refusals({
      {"X:SUB", false},
      {"X:SUB\\", false},
      {"X:", false},
      {"X:holiday.jpeg", false},  // no DOS name, but the host name is taken
      {"X:DANGLING.TXT", false},  // nothing is made where a link points
      {"X:FIFO.TXT", false},      // no reader: no waiting for one
      {"X:SUB/NEW.TXT", false},
      {"X:...", false},           // less its trailing dot, the drive's parent
      {"X:NOSUCH\\NEW.TXT", true},
      {"X:README.TXT\\NEW.TXT", true},
      {"Q:NEW.TXT", true},
      {"@:BIG.DAT", true},  // no drive, and no file of that name here
      {"1:X", true},
      {"[:X", true},
  });
  EXPECT_EQ(read_file(host("holiday.jpeg")), "jpeg");
  EXPECT_FALSE(exists(host("NOWHERE.TXT")));
  EXPECT_FALSE(exists(host("Sub/NEW.TXT")));
  EXPECT_FALSE(exists(host("@:BIG.DAT")));
  EXPECT_FALSE(exists(host("1:X")));
  EXPECT_FALSE(exists(host("[:X")));
  EXPECT_FALSE(exists(host("../...")));
}

// A drive whose files lead elsewhere: links to a file and a directory
// outside it, a second name of one of its files, and devices.
class LinksTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    write_file(outside_ / "TARGET.DAT", "precious");
    make_link(outside_ / "TARGET.DAT", "BIG.DAT");
    make_link(outside_.path(), "OUT");
    make_link("/dev/null", "NULL.DAT");
    ASSERT_EQ(link(host("README.TXT").c_str(), host("HARD.DAT").c_str()), 0);
  }

  TempDir outside_;
};

TEST_F(LinksTest, NoWriteGoesThroughALinkOrIntoAnythingButARegularFile) {
  ASSERT_EQ(mkfifo(host("FIFO.DAT").c_str(), 0644), 0);
  // A FIFO with a reader opens at once; it is still no file.
  int reader = open(host("FIFO.DAT").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  bool device = mknod(host("DEVICE.DAT").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  expect_refusals({
      {"X:BIG.DAT", false},
      {"X:OUT\\TARGET.DAT", false},
      {"X:OUT\\NEW.DAT", false},
      {"X:HARD.DAT", false},
      {"X:NULL.DAT", false},
      {"X:FIFO.DAT", false},
      {"X:DEVICE.DAT", false},
  });
  close(reader);
  EXPECT_EQ(read_file(outside_ / "TARGET.DAT"), "precious");
  EXPECT_FALSE(exists(outside_ / "NEW.DAT"));
  EXPECT_EQ(read_file(host("README.TXT")), "readme");
  EXPECT_EQ(stat_of(host("README.TXT")).st_nlink, 2u);
  if (!device)
    GTEST_SKIP() << "no device node can be made here; the rest held";
}

// Reading follows links, as the search does; only writing does not.
TEST_F(LinksTest, ReadsThroughLinks) {
  EXPECT_EQ(read_dos("X:BIG.DAT"), "precious");
  EXPECT_EQ(read_dos("X:OUT\\TARGET.DAT"), "precious");
  EXPECT_EQ(read_dos("X:HARD.DAT"), "readme");
}

// The drive's root may itself be a link.
TEST_F(LinksTest, WritesBelowARootThatIsALink) {
  set_variable("DOS_DRIVE_Y", host("OUT"));
  ASSERT_TRUE(write_dos("Y:NEW.DAT", "new"));
  ASSERT_TRUE(write_dos("Y:TARGET.DAT", "over"));
  EXPECT_EQ(read_file(outside_ / "NEW.DAT"), "new");
  EXPECT_EQ(read_file(outside_ / "TARGET.DAT"), "over");
}

// A child process's report: "" when every check held, else what failed,
// or "skip: why".
std::string in_child(const std::function<std::string()>& body) {
  test_child::Pipe report;
  pid_t child = test_child::fork_child([&] {
    std::string text = body();
    test_child::write_all(report.write_end.get(), text);
    return 0;
  });
  report.write_end.reset();
  std::string text = test_child::read_to_end(report.read_end.get());
  test_child::Ending ending = test_child::wait_child(child);
  if (!(ending == test_child::exited(0)))
    return "the child ended otherwise";
  return text;
}

// What open_write gave against what was expected, as a report line.
std::string check_open_write(const char* path, bool opens, bool whole_drive) {
  bool whole = !whole_drive;
  FILE* stream = open_write(path, &whole);
  std::string problem;
  if ((stream != nullptr) != opens)
    problem = std::string(path) + (opens ? " did not open; " : " opened; ");
  else if (!stream && whole != whole_drive)
    problem = std::string(path) + (whole_drive ? " not for the drive; " : " for the drive; ");
  if (stream)
    fclose(stream);
  return problem;
}

// In the child: a mount namespace of its own, so that its mounts are gone
// with it; false when the host allows none.
bool own_mounts() {
  if (geteuid() != 0) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return false;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(FilesTest, RefusalsForTheWholeDrive) {
  make_dir("ro");
  make_dir("full");
  set_variable("DOS_DRIVE_R", host("ro"));
  set_variable("DOS_DRIVE_F", host("full"));
  std::string report = in_child([&] {
    if (!own_mounts())
      return std::string("skip: no mount namespace can be made here");
    if (mount("tmpfs", host("ro").c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("skip: no tmpfs can be mounted here");
    write_file(host("ro/OLD.DAT"), "old");
    if (mount(nullptr, host("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::string("skip: no file system can be made read-only here");
    // Room for the root and one file.
    if (mount("tmpfs", host("full").c_str(), "tmpfs", 0, "size=64k,nr_inodes=2") != 0)
      return std::string("skip: no tmpfs can be mounted here");
    write_file(host("full/ONE.DAT"), "one");
    return check_open_write("R:NEW.DAT", false, true) + check_open_write("R:OLD.DAT", false, true) +
           check_open_write("F:NEW.DAT", false, true) + check_open_write("F:ONE.DAT", true, false);
  });
  if (report.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// Permissions are checked as a user other than root, where the test runs
// as root.
TEST_F(FilesTest, RefusalsByPermission) {
  make_dir("locked");
  make_dir("open");
  write_file(host("open/RO.DAT"), "read only");
  ASSERT_EQ(chmod(host("locked").c_str(), 0555), 0);
  ASSERT_EQ(chmod(host("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(host("open/RO.DAT").c_str(), 0444), 0);
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  std::string report = in_child([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return std::string("skip: cannot become another user");
    return check_open_write("X:LOCKED\\NEW.DAT", false, true) +
           check_open_write("X:OPEN\\RO.DAT", false, false) +
           check_open_write("X:OPEN\\NEW.DAT", true, false);
  });
  if (report.rfind("skip: ", 0) == 0)
    GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(host("open/RO.DAT")), "read only");
}

// A name created by its DOS name is found by it, even where a file gone
// held that name as its alias.
TEST_F(FilesTest, OpenWriteTakesTheNameOfAFileGone) {
  set_mtime(root_.path(), 1000000000, 0);
  ASSERT_EQ(read_dos("X:HOLIDA~1.JPE"), "jpeg");
  ASSERT_EQ(unlink(host("holiday.jpeg").c_str()), 0);
  set_mtime(root_.path(), 1000000001, 0);
  drives_at_prompt();
  ASSERT_EQ(read_dos("X:HOLIDA~1.JPE"), "(none)");
  ASSERT_TRUE(write_dos("X:HOLIDA~1.JPE", "new"));
  EXPECT_EQ(read_file(host("HOLIDA~1.JPE")), "new");
  EXPECT_EQ(read_dos("X:HOLIDA~1.JPE"), "new");
  EXPECT_EQ(remove_file("X:HOLIDA~1.JPE"), 0);
  EXPECT_FALSE(exists(host("HOLIDA~1.JPE")));
}

// The driver writes one file after another into one directory: its own
// additions keep the listing, which is not read again for each copy.
TEST_F(FilesTest, KeepsTheListingAfterItsOwnAdditions) {
  set_mtime(root_.path(), 1000000000, 0);
  ASSERT_EQ(read_dos("X:README.TXT"), "readme");
  ASSERT_TRUE(write_dos("X:MINE.TXT", "mine"));
  struct stat after = stat_of(root_.path());
  // A change that leaves the directory's time as this process last saw it.
  write_file(host("UNSEEN.TXT"), "unseen");
  set_mtime(root_.path(), after.st_mtim.tv_sec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_dos("X:MINE.TXT"), "mine");
  EXPECT_EQ(read_dos("X:UNSEEN.TXT"), "(none)");
}

// Copies into a directory made just before the run: the listing is read
// again once, a tick on, and not for any copy after, however many ticks
// they take; a name made outside in the tick of the last copy is still
// seen once the user was asked for a disk.
TEST_F(FilesTest, OwnCopiesDoNotReadTheDirectoryAgain) {
  ASSERT_EQ(read_dos("X:README.TXT"), "readme");
  Directory* directory = listings().at(root_.path());
  ASSERT_NE(directory, nullptr);
  wait_a_tick();
  ASSERT_EQ(listings().at(root_.path()), directory);
  unsigned reads = listings().reads(root_.path());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(write_dos(("X:COPY" + std::to_string(i) + ".DAT").c_str(), "copy")) << i;
    wait_a_tick();
  }
  EXPECT_EQ(read_dos("X:COPY0.DAT"), "copy");
  EXPECT_EQ(remove_file("X:COPY0.DAT"), 0);
  EXPECT_EQ(listings().reads(root_.path()), reads);

  write_file(host("THEIRS.DAT"), "theirs");
  drives_at_prompt();
  EXPECT_EQ(read_dos("X:THEIRS.DAT"), "theirs");
  EXPECT_EQ(read_dos("X:COPY0.DAT"), "(none)");
}

// Someone else makes a name that the run is about to create, and removes
// one that it is about to write over, right after the run's own create:
// within its tick, so the directory's time may show only the run's change.
// The host then contradicts the listing, which is read again, and the run
// writes its own files, on this disk and on the next.
TEST_F(FilesTest, ChangesInTheTickOfTheRunsOwnCreateAreSeen) {
  write_file(host("OLD.TXT"), "old");
  ASSERT_EQ(read_dos("X:OLD.TXT"), "old");
  FILE* big = open_write("X:BIG.BIN");
  ASSERT_NE(big, nullptr);
  write_file(host("SMALL.TXT"), "theirs");
  ASSERT_EQ(unlink(host("OLD.TXT").c_str()), 0);
  fputs("big", big);
  ASSERT_EQ(fclose(big), 0);
  output_finished();
  for (const char* disk : {"first", "second"}) {
    wait_a_tick();
    EXPECT_TRUE(write_dos("X:SMALL.TXT", disk)) << disk;
    EXPECT_TRUE(write_dos("X:OLD.TXT", disk)) << disk;
    EXPECT_EQ(read_file(host("SMALL.TXT")), disk);
    EXPECT_EQ(read_file(host("OLD.TXT")), disk);
    drives_at_prompt();
  }
  EXPECT_EQ(found("X:*.*"),
            (Names{"BIG.BIN", "OLD.TXT", "README.TXT", "SMALL.TXT", "HOLIDA~1.JPE"}));
}

TEST_F(FilesTest, InterruptRemovesTheFileBeingWritten) {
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

// Even when the drive has let go of the directory that the file is made in
// (at a prompt, while the file is still being written), the file is removed
// through that directory, and no other.
TEST_F(FilesTest, InterruptRemovesTheFileInADirectoryLetGo) {
  TempDir other;
  write_file(other / "PARTIAL.DAT", "someone else's");
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        FILE* stream = open_write("X:PARTIAL.DAT");
        if (!stream)
          _exit(1);
        drives_at_prompt();
        // Another directory, where a descriptor closed would leave its number.
        open(other.path().c_str(), O_PATH | O_DIRECTORY);
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(exists(host("PARTIAL.DAT")));
  EXPECT_EQ(read_file(other / "PARTIAL.DAT"), "someone else's");
}

// Copies into one directory go through the one descriptor that the walk
// through no link opened, but never past a prompt, nor past the next look
// at its listing: a directory swapped for another, or for a link to the one
// moved away, is never written through the one before.
TEST_F(FilesTest, NoWriteGoesThroughADirectorySwappedSince) {
  const struct {
    const char* what;
    const char* directory;  // below the drive's root; "" for the root
    bool link;              // back as a link to the one moved away
    bool prompt;            // swapped at a prompt, else a tick before the write
    bool written;
  } kCases[] = {
      {"the root, at a prompt", "", false, true, true},
      {"the root, a tick on", "", false, false, true},
      {"a directory, at a prompt", "Sub", false, true, true},
      {"a directory, a tick on", "Sub", false, false, true},
      {"a directory as a link, at a prompt", "Sub", true, true, false},
      {"a directory as a link, a tick on", "Sub", true, false, false},
  };
  for (const auto& c : kCases) {
    TempDir place;
    std::string root = place / "disk";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Sub").c_str(), 0755), 0);
    set_variable("DOS_DRIVE_W", root);
    bool below = c.directory[0] != '\0';
    std::string directory = below ? root + "/" + c.directory : root;
    std::string dos = below ? std::string("W:") + c.directory + "\\" : "W:";
    ASSERT_TRUE(write_dos((dos + "FIRST.DAT").c_str(), "first")) << c.what;
    std::string moved = place / "moved";
    ASSERT_EQ(rename(directory.c_str(), moved.c_str()), 0) << c.what;
    if (c.link)
      ASSERT_EQ(symlink(moved.c_str(), directory.c_str()), 0) << c.what;
    else
      ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << c.what;
    if (c.prompt)
      drives_at_prompt();
    else
      wait_a_tick();
    EXPECT_EQ(write_dos((dos + "SECOND.DAT").c_str(), "second"), c.written) << c.what;
    EXPECT_FALSE(exists(moved + "/SECOND.DAT")) << c.what;
    if (c.written) {
      EXPECT_EQ(read_file(directory + "/SECOND.DAT"), "second") << c.what;
    }
  }
}

TEST_F(FilesTest, RemoveFile) {
  EXPECT_EQ(remove_file("X:readme.txt"), 0);
  EXPECT_FALSE(exists(host("README.TXT")));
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
    EXPECT_EQ(same_file(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
  enter(root_.path());
  EXPECT_TRUE(same_file("README.TXT", "X:README.TXT"));
  EXPECT_TRUE(same_file(".\\SUB\\INNER.TXT", "X:\\Sub\\inner.txt"));
}

}  // namespace
