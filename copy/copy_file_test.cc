/*
 * Exercises copy_file on real files in a temporary directory made for each test, giving it DOS
 * paths while the checks look at the same files through host paths. The fixture enters that
 * directory before a test; afterwards it resets the host state, compares the count of open
 * descriptors and goes back. Two parameterized suites build on it: one varies the size of the
 * file, the other the spelling of a destination that is the source itself. Further tests provoke
 * failures and check both the result code and what is left on disk.
 */
#include "copy/copy_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/posix/seam/host_state.h"
#include "platform/posix/drive/transfer.h"
#include "tests/support/temp_dir.h"

namespace {

// The same tests again over the buffer's path, where the kernel's copy is
// not to be had (another file system, an old kernel).
class BufferedCopy : public ::testing::Environment {
  // The variable counts as soon as it is set, even to an empty value, because its presence alone
  // is tested.
  void SetUp() override {
    if (getenv("DISKFILL_TEST_BUFFERED_COPY"))
      set_kernel_copy(false);
  }
};
::testing::Environment* const buffered_copy =
    ::testing::AddGlobalTestEnvironment(new BufferedCopy);

// Paths without a drive resolve against the working directory, so each test
// works in a directory of its own.
class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // Counted last, so that whatever the fixture itself holds open belongs to the baseline.
    descriptors_ = open_descriptors();
  }
  void TearDown() override {
    // The drives go with the directories they keep open.
    reset_host_state();
    EXPECT_EQ(open_descriptors(), descriptors_) << "a stream was left open";
    // dir_ is destroyed after TearDown, so the process has to leave the directory here.
    ASSERT_EQ(chdir(old_cwd_), 0);
  }

  std::string host(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
  char old_cwd_[4096];
  int descriptors_ = 0;
};

struct Words {
  unsigned short date = 0;
  unsigned short time = 0;
};

Words words_of(const std::string& path) {
  Words words;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(get_file_time(fd, &words.date, &words.time), 0);
  close(fd);
  return words;
}

// DOS time words step by two seconds, so equal words could hide a lost remainder. Comparing
// st_mtim as well demands the whole time: a copy dated from the words alone would drop the
// 123456789 ns that CopySizes sets.
void expect_same_time(const std::string& source, const std::string& copy) {
  Words a = words_of(source);
  Words b = words_of(copy);
  EXPECT_EQ(a.date, b.date);
  EXPECT_EQ(a.time, b.time);
  struct stat sa = stat_of(source);
  struct stat sb = stat_of(copy);
  EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
  EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec);
}

// An Allocate that fails at once, which reaches the kCopyNoMemory path without using up memory.
void* no_memory(size_t) { return nullptr; }

struct SizeCase {
  const char* name;
  long size;
};

class CopySizes : public CopyFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CopySizes, CopiesEveryByteWithItsTime) {
  const long size = GetParam().size;
  const std::string bytes = pattern_bytes(static_cast<size_t>(size), 7);
  write_file(host("SRC.DAT"), bytes);
  set_mtime(host("SRC.DAT"), 981173106, 123456789);  // 2001-02-03, odd second

  // The result is the byte count, so the empty file must give 0, which is a success; failures are
  // below zero.
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT"), size);
  EXPECT_EQ(read_file(host("OUT.DAT")), bytes);
  expect_same_time(host("SRC.DAT"), host("OUT.DAT"));
}

const long kUnit = static_cast<long>(kCopyUnit);

// The sizes sit one byte to either side of a whole unit, and 3 * kUnit + 17 leaves a rest of 17
// bytes after three units. 4097 stays fixed whatever the unit is. Each name becomes part of a test
// name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    AroundTheUnit, CopySizes,
    ::testing::Values(SizeCase{"empty", 0}, SizeCase{"one_byte", 1},
                      SizeCase{"unit_less_one", kUnit - 1}, SizeCase{"unit", kUnit},
                      SizeCase{"unit_and_one", kUnit + 1},
                      SizeCase{"units_and_rest", 3 * kUnit + 17},
                      SizeCase{"dos_unit_and_one", 4097}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(CopyFileTest, ControlBytesStayInPlace) {
  // The length is explicit because of the embedded null; the eleventh byte is the literal's own
  // terminator. The literal is split since B would otherwise be read as a hex digit of \x1A. Text
  // mode on DOS would end at 0x1A and translate the line ends.
  const std::string bytes("A\x1A" "B\r\n\0\x1A\x1A\n\r", 11);
  write_file(host("CTRL.TXT"), bytes);
  EXPECT_EQ(copy_file("CTRL.TXT", "OUT.TXT"), 11);
  EXPECT_EQ(read_file(host("OUT.TXT")), bytes);
}

TEST_F(CopyFileTest, MissingSourceCreatesNothing) {
  EXPECT_EQ(copy_file("NONE.DAT", "OUT.DAT"), kCopyNoSource);
  EXPECT_FALSE(exists(host("OUT.DAT")));
}

TEST_F(CopyFileTest, DestinationInMissingDirectory) {
  write_file(host("SRC.DAT"), "data");
  // A missing directory is reported through whole_drive, hence kCopyDriveRefused and not
  // kCopyNoDestination.
  EXPECT_EQ(copy_file("SRC.DAT", "NODIR\\OUT.DAT"), kCopyDriveRefused);
  EXPECT_FALSE(exists(host("NODIR")));
  EXPECT_EQ(read_file(host("SRC.DAT")), "data");
}

TEST_F(CopyFileTest, LongerDestinationIsTruncated) {
  write_file(host("SRC.DAT"), "short");
  write_file(host("OUT.DAT"), std::string(10000, 'x'));
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT"), 5);
  EXPECT_EQ(read_file(host("OUT.DAT")), "short");
}

TEST_F(CopyFileTest, ReadOnlySourceGivesWritableCopy) {
  write_file(host("SRC.DAT"), "locked");
  chmod(host("SRC.DAT").c_str(), 0444);
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT"), 6);
  EXPECT_EQ(read_file(host("OUT.DAT")), "locked");
  EXPECT_NE(stat_of(host("OUT.DAT")).st_mode & S_IWUSR, 0u);
}

TEST_F(CopyFileTest, NoMemoryChangesNothing) {
  write_file(host("SRC.DAT"), "new");
  write_file(host("OLD.DAT"), "old contents");
  // An existing destination must keep its contents and, below, a missing one must stay missing:
  // the buffer is requested before open_write.
  EXPECT_EQ(copy_file("SRC.DAT", "OLD.DAT", no_memory), kCopyNoMemory);
  EXPECT_EQ(read_file(host("OLD.DAT")), "old contents");
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT", no_memory), kCopyNoMemory);
  EXPECT_FALSE(exists(host("OUT.DAT")));
}

TEST_F(CopyFileTest, NullPathsAreNeverOpened) {
  write_file(host("SRC.DAT"), "data");
  EXPECT_EQ(copy_file(nullptr, "OUT.DAT"), kCopyNoSource);
  EXPECT_EQ(copy_file("SRC.DAT", nullptr), kCopyNoDestination);
  EXPECT_FALSE(exists(host("OUT.DAT")));
}

// No copy writes through a link, so a device behind one is never written.
TEST_F(CopyFileTest, ALinkToADeviceIsRefusedAndLeftAlone) {
  write_file(host("SRC.DAT"), pattern_bytes(3 * kCopyUnit));
  ASSERT_EQ(symlink("/dev/full", host("OUT.DAT").c_str()), 0);
  // Writes to /dev/full fail for lack of space, so a copy that followed the link would end in
  // kCopyWriteFailed. This code shows that the refusal came at the open.
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT"), kCopyNoDestination);
  struct stat st;
  ASSERT_EQ(lstat(host("OUT.DAT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CopyFileTest, FailedReadRemovesTheDestination) {
  // Reading a process's memory at offset 0 fails with an I/O error.
  ASSERT_EQ(symlink("/proc/self/mem", host("SRC.DAT").c_str()), 0);
  // The open succeeds and the first read fails, so the destination already exists by then and has
  // to be removed.
  EXPECT_EQ(copy_file("SRC.DAT", "OUT.DAT"), kCopyReadFailed);
  EXPECT_FALSE(exists(host("OUT.DAT")));
}

// A real file system that fills up: a small tmpfs, where mounting is allowed.
TEST_F(CopyFileTest, FullFileSystemRemovesTheDestination) {
  ASSERT_EQ(mkdir(host("small").c_str(), 0755), 0);
  if (mount("tmpfs", host("small").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string bytes = pattern_bytes(256 * 1024);
  write_file(host("SRC.DAT"), bytes);
  write_file(host("small/KEEP.DAT"), "kept");
  // 256 KB cannot fit into 64 KB, so writing fails after the destination was created. The
  // upper-case SMALL must find the host's small, or the result would be kCopyDriveRefused.
  EXPECT_EQ(copy_file("SRC.DAT", "SMALL\\OUT.DAT"), kCopyWriteFailed);
  EXPECT_FALSE(exists(host("small/OUT.DAT")));
  EXPECT_EQ(read_file(host("small/KEEP.DAT")), "kept");
  EXPECT_EQ(read_file(host("SRC.DAT")), bytes);
  // The drive keeps the directory of its last write open, which keeps the
  // file system busy: let it go first, or the mount outlives the test.
  reset_host_state();
  EXPECT_EQ(umount(host("small").c_str()), 0) << strerror(errno);
}

struct SameFileCase {
  const char* name;
  const char* destination;
};

class CopySameFile : public CopyFileTest, public ::testing::WithParamInterface<SameFileCase> {
 protected:
  void SetUp() override {
    CopyFileTest::SetUp();
    // The four-letter extension forces a short name, HOLIDA~1.JPE, which the tests use for the
    // source.
    write_file(host("holiday.jpeg"), "precious");
    ASSERT_EQ(mkdir(host("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("holiday.jpeg", host("LINK.JPG").c_str()), 0);
    ASSERT_EQ(link(host("holiday.jpeg").c_str(), host("HARD.JPG").c_str()), 0);
  }
};

TEST_P(CopySameFile, RefusesAndKeepsTheContents) {
  EXPECT_EQ(copy_file("HOLIDA~1.JPE", GetParam().destination), kCopySameFile);
  EXPECT_EQ(read_file(host("holiday.jpeg")), "precious");
}

// The links share no spelling with the source, so comparing path texts would miss them; the files
// themselves must be compared. The paths through SUB need the directory made in SetUp.
INSTANTIATE_TEST_SUITE_P(
    Spellings, CopySameFile,
    ::testing::Values(SameFileCase{"alike", "HOLIDA~1.JPE"},
                      SameFileCase{"other_case", "holida~1.jpe"},
                      SameFileCase{"trailing_dot_in_dir", "SUB.\\..\\HOLIDA~1.JPE"},
                      SameFileCase{"dot_dot", "SUB\\..\\HOLIDA~1.JPE"},
                      SameFileCase{"symlink", "LINK.JPG"},
                      SameFileCase{"hard_link", "HARD.JPG"}),
    [](const ::testing::TestParamInfo<SameFileCase>& info) { return info.param.name; });

}  // namespace
