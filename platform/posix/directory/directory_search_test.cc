/*
 * Makes files, links and directories on the host, then searches for them by DOS pattern and
 * compares the names, errors and record fields that come back. Host paths are built with host(),
 * and the patterns reach the same place as drive X:. Tests of which names match compare the whole
 * list from found(), so order counts too; the others call find_first and find_next and look at the
 * record or the error. A search is state kept between calls: find_next goes on from the latest
 * find_first.
 */
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/host/test_child.h"
#include "platform/posix/seam/test_drive.h"

namespace {

using SearchTest = DriveTest;
using Names = std::vector<std::string>;

// No attribute bits asked for: hidden files stay out, while read-only ones are still found, as
// FillsTheRecord needs.
const unsigned char kNormal = 0;

// The record keeps date and time as bytes, low byte first: 0x70, 0x11 reads as 0x1170.
unsigned short word(const unsigned char* bytes) {
  return static_cast<unsigned short>(bytes[0] | bytes[1] << 8);
}

// bind creates the name in the file system, and it stays there after the descriptor is closed.
void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the terminating NUL as well.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST_F(SearchTest, YieldsOnlyRegularFiles) {
  write_file(host("FILE.TXT"), "file");
  make_link("FILE.TXT", "LINK.TXT");
  make_dir("DIR.TXT");
  make_link("DIR.TXT", "DIRLINK.TXT");
  make_link("NOWHERE", "BROKEN.TXT");
  make_link("/dev/null", "DEVICE.TXT");
  ASSERT_EQ(mkfifo(host("FIFO.TXT").c_str(), 0644), 0);
  make_socket(host("SOCKET.TXT"));
  // Every attribute bit is asked for, so only the file type can keep a name out. Types are judged
  // after following links: LINK.TXT counts as the file it leads to, and BROKEN.TXT leads to
  // nothing.
  EXPECT_EQ(found("X:*.*", 0xFF), (Names{"FILE.TXT", "LINK.TXT"}));
}

TEST_F(SearchTest, MatchesByDosNameInHostOrder) {
  for (const char* name : {"b.txt", "Z.TXT", "a.txt", "holiday.jpeg", "NOEXT", "x.dat"})
    write_file(host(name), name);
  // Capitals come before small letters in the host names' bytes, so Z.TXT precedes a.txt; sorting
  // by DOS name would put A.TXT first.
  EXPECT_EQ(found("X:*.*"), (Names{"NOEXT", "Z.TXT", "A.TXT", "B.TXT", "HOLIDA~1.JPE", "X.DAT"}));
  EXPECT_EQ(found("X:*.txt"), (Names{"Z.TXT", "A.TXT", "B.TXT"}));
  // Without a dot the pattern asks for an empty extension, which only NOEXT has.
  EXPECT_EQ(found("x:\\*"), (Names{"NOEXT"}));
  EXPECT_EQ(found("X:?.*"), (Names{"Z.TXT", "A.TXT", "B.TXT", "X.DAT"}));
  EXPECT_EQ(found("X:HOLIDA~1.*"), (Names{"HOLIDA~1.JPE"}));
  EXPECT_EQ(found("X:holiday.*"), (Names{}));  // the long name is no DOS name
  // From here on, names without wildcards are looked up directly instead of being compared with
  // each entry, so case folding and aliases are checked again on that path.
  EXPECT_EQ(found("X:B.TXT"), (Names{"B.TXT"}));
  EXPECT_EQ(found("X:b.Txt"), (Names{"B.TXT"}));
  EXPECT_EQ(found("X:NOEXT"), (Names{"NOEXT"}));
  EXPECT_EQ(found("X:HOLIDA~1.JPE"), (Names{"HOLIDA~1.JPE"}));
  EXPECT_EQ(found("X:NONE.TXT"), (Names{}));
  EXPECT_EQ(found("X:NONE.*"), (Names{}));
}

TEST_F(SearchTest, FindsInTheNamedDirectory) {
  make_dir("Sub");
  write_file(host("Sub/inner.txt"), "inner");
  write_file(host("TOP.TXT"), "top");
  EXPECT_EQ(found("X:SUB\\*.*"), (Names{"INNER.TXT"}));
  EXPECT_EQ(found("X:\\Sub\\..\\*.*"), (Names{"TOP.TXT"}));
  EXPECT_EQ(found("X:NOSUCH\\*.*"), (Names{}));
  EXPECT_EQ(found("Q:*.*"), (Names{}));
  enter(host("Sub"));
  EXPECT_EQ(found("*.*"), (Names{"INNER.TXT"}));
}

// Nothing found says why: nothing matched (18), or there is nowhere to look
// (3 for a directory, 15 for a drive), so that a mistyped source is told
// from an empty one.
TEST_F(SearchTest, SaysWhyItFoundNothing) {
  make_dir("Sub");
  make_dir("Empty");
  write_file(host("Sub/inner.txt"), "inner");
  write_file(host("FILE.TXT"), "file");
  // M: is a known drive whose directory does not exist, so it must give error 3 and not 15.
  set_variable("DOS_DRIVE_M", host("missing"));
  const struct {
    const char* pattern;
    int error;
  } kCases[] = {
      {"X:*.DAT", kErrorNoMoreFiles},
      {"X:EMPTY\\*.*", kErrorNoMoreFiles},
      {"X:NONE.TXT", kErrorNoMoreFiles},
      {"X:SUB", kErrorNoMoreFiles},  // a directory, which the mask leaves out
      {"X:NOSUCH\\*.*", kErrorPathNotFound},
      {"X:SUB\\NOSUCH\\*.*", kErrorPathNotFound},
      {"X:FILE.TXT\\*.*", kErrorPathNotFound},  // a file is no directory
      {"X:SUB\\\\*.*", kErrorPathNotFound},
      {"M:*.*", kErrorPathNotFound},  // the drive's own directory is missing
      {"NOSUCH\\*.*", kErrorPathNotFound},
      {"Q:*.*", kErrorInvalidDrive},
      {"Q:\\SUB\\*.*", kErrorInvalidDrive},
      {"1:*.*", kErrorInvalidDrive},
      {"@:*.*", kErrorInvalidDrive},
  };
  for (const auto& c : kCases) {
    // Reset for each case, so that a code left by the previous one cannot pass for this one's.
    int error = 0;
    EXPECT_EQ(find_first(c.pattern, kNormal, &error), nullptr) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
}

// Looked at as a user other than root, who reads every directory.
TEST_F(SearchTest, ADirectoryThatCannotBeReadIsNowhereToLook) {
  // An exit code apart from 0 (passed) and 1 (failed), so that the parent can skip the test.
  const int kNoOtherUser = 2;
  make_dir("Locked");
  write_file(host("Locked/inner.txt"), "inner");
  ASSERT_EQ(chmod(host("Locked").c_str(), 0), 0);
  // The other user must be able to pass through the root, or the search would fail there and not
  // at Locked.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  // Giving up root cannot be undone, so it happens in a child process.
  pid_t child = test_child::fork_child([] {
    // Groups go first: once setuid has succeeded, the process may no longer change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return kNoOtherUser;
    int error = 0;
    bool found = find_first("X:LOCKED\\*.*", kNormal, &error) != nullptr;
    return !found && error == kErrorPathNotFound ? 0 : 1;
  });
  test_child::Ending ending = test_child::wait_child(child);
  // Only after the child has ended, or it might find the directory readable again; and before the
  // skip, which leaves the test.
  ASSERT_EQ(chmod(host("Locked").c_str(), 0755), 0);
  if (ending == test_child::exited(kNoOtherUser))
    GTEST_SKIP() << "cannot become another user";
  EXPECT_TRUE(ending == test_child::exited(0));
}

TEST_F(SearchTest, HiddenFilesOnlyWhenAskedFor) {
  write_file(host("SHOWN.TXT"), "shown");
  write_file(host(".profile"), "hidden");
  EXPECT_EQ(found("X:*.*"), (Names{"SHOWN.TXT"}));
  EXPECT_EQ(found("X:*.*", kAttrSystem), (Names{"SHOWN.TXT"}));
  EXPECT_EQ(found("X:*.*", kAttrHidden), (Names{"PROFIL~1", "SHOWN.TXT"}));
  // An exact name is held to the hidden rule too, though it is looked up and not matched.
  EXPECT_EQ(found("X:PROFIL~1"), (Names{}));

  const SearchRecord* record = find_first("X:PROFIL~1", kAttrHidden);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->attributes, kAttrArchive | kAttrHidden);
}

TEST_F(SearchTest, FillsTheRecord) {
  write_file(host("DATA.BIN"), std::string(70000, 'x'));
  set_mtime(host("DATA.BIN"), 1234567890, 500);
  write_file(host("LOCKED.TXT"), "ro");
  ASSERT_EQ(chmod(host("LOCKED.TXT").c_str(), 0444), 0);

  const SearchRecord* record = find_first("X:DATA.BIN", kNormal);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "DATA.BIN");
  EXPECT_EQ(record->attributes, kAttrArchive);
  const unsigned char kSize[4] = {0x70, 0x11, 0x01, 0x00};  // 70000
  EXPECT_EQ(memcmp(record->size, kSize, 4), 0);
  EXPECT_EQ(search_size(record), 70000);
  unsigned short date = 0;
  unsigned short time = 0;
  // The expected words are packed from the time set above, so this checks that the record carries
  // the file's time, not how packing works.
  pack_dos_time({1234567890, 500}, &date, &time);
  EXPECT_EQ(word(record->date), date);
  EXPECT_EQ(word(record->time), time);

  record = find_first("X:LOCKED.TXT", kNormal);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->attributes, kAttrArchive | kAttrReadOnly);
}

TEST_F(SearchTest, SizesOver4GiB) {
  const off_t kSize = (5LL << 30) + 3;
  int fd = open(host("BIG.DAT").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSize), 0);  // sparse: no room taken
  close(fd);
  const SearchRecord* record = find_first("X:BIG.DAT", kNormal);
  ASSERT_NE(record, nullptr);
  // The size is 0x140000003; the record's four bytes hold its low part, 0x40000003, and
  // search_size must still give the whole.
  const unsigned char kLow[4] = {0x03, 0x00, 0x00, 0x40};
  EXPECT_EQ(memcmp(record->size, kLow, 4), 0);
  EXPECT_EQ(search_size(record), kSize);
}

TEST_F(SearchTest, FindNextContinuesTheLastSearch) {
  for (const char* name : {"A.TXT", "B.TXT", "C.DAT", "D.DAT"})
    write_file(host(name), name);
  EXPECT_EQ(find_next(), nullptr);  // no search yet
  ASSERT_NE(find_first("X:*.TXT", kNormal), nullptr);
  // Replaces the *.TXT search while B.TXT is still to come; the next result must be D.DAT.
  const SearchRecord* record = find_first("X:*.DAT", kNormal);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "C.DAT");
  record = find_next();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "D.DAT");
  EXPECT_EQ(find_next(), nullptr);
  // A finished search stays finished and does not start over.
  EXPECT_EQ(find_next(), nullptr);
}

// Each match is read from the host when it is reached: a file gone by then
// is passed over.
TEST_F(SearchTest, PassesOverFilesRemovedDuringTheSearch) {
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
    write_file(host(name), name);
  const SearchRecord* record = find_first("X:*.TXT", kNormal);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "A.TXT");
  // B.TXT is already among the matches that find_first gathered; find_next fails to stat it and
  // must go on to C.TXT instead of ending the search.
  ASSERT_EQ(unlink(host("B.TXT").c_str()), 0);
  record = find_next();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "C.TXT");
}

}  // namespace
