/*
 * Checks that the services of platform.h reach the drive that a path names and the open file that
 * a handle names. A recording drive sits under F: in the host state, and each service called with
 * an F: path leaves its trace in that drive's fields, which the tests read back through drive_.
 * Copies take their source from X:, and go either to F:, which refuses them, or to a stream whose
 * writes land in a HandledFile's string.
 */
#include "platform/posix/drive/drive.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "copy/copy_file.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/test_child.h"
#include "platform/posix/seam/test_drive.h"

namespace {

// Drives count from A as 1, so F is 6.
const int kDriveF = 6;

// A drive of the test's own, put in as F:, that tells what the services
// asked of it and holds nothing.
class RecordingDrive : public Drive {
 public:
  FileSize free_space(FileSize* unit) override {
    if (unit)
      *unit = 2;
    return 1234;
  }
  const SearchRecord* find_first(const DrivePath& pattern, unsigned char, SearchRecord*,
                                 int* error) override {
    // Only the last call stays in asked, and rest has lost the drive and the root's "\":
    // "f:\SUB\*.*" leaves "find SUB\*.*".
    asked = std::string("find ") + pattern.rest;
    *error = kErrorNoMoreFiles;
    return nullptr;
  }
  const SearchRecord* find_next(SearchRecord*) override { return nullptr; }
  FILE* open_read(const DrivePath& path) override {
    asked = std::string("read ") + path.rest;
    return nullptr;
  }
  FILE* open_write(const DrivePath& path, const char* source_name, bool* whole_drive) override {
    asked = std::string("write ") + path.rest;
    // A null name is written out as "(none)", so that it differs from the empty source of a drive
    // never asked to write.
    source = source_name ? source_name : "(none)";
    if (whole_drive)
      *whole_drive = false;
    return nullptr;
  }
  int remove(const DrivePath& path) override {
    asked = std::string("remove ") + path.rest;
    return kErrorFileNotFound;
  }
  // Every name is one file here.
  bool identify(const DrivePath& path, FileIdentity* identity) override {
    // A list, unlike asked, because same_file asks for two paths and both must be seen.
    identified.push_back(path.rest);
    *identity = {1, 1, 0};
    return true;
  }
  void at_prompt() override { ++prompts; }

  // What the last service asked; each call overwrites it.
  std::string asked;
  std::vector<std::string> identified;
  std::string source;
  int prompts = 0;
};

class DriveInterfaceTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    auto drive = std::make_unique<RecordingDrive>();
    // Taken before the move below empties the unique_ptr: the table of drives owns the drive, and
    // drive_ only borrows it.
    drive_ = drive.get();
    host_state().drives.put(kDriveF, std::move(drive));
  }

  RecordingDrive* drive_ = nullptr;
};

TEST_F(DriveInterfaceTest, TheServicesAskTheDriveThatAPathNames) {
  FileSize unit = 0;
  EXPECT_EQ(disk_free_space(kDriveF, &unit), 1234);
  EXPECT_EQ(unit, 2);
  int error = 0;
  EXPECT_EQ(find_first("f:\\SUB\\*.*", 0, &error), nullptr);
  EXPECT_EQ(drive_->asked, "find SUB\\*.*");
  EXPECT_EQ(error, kErrorNoMoreFiles);
  EXPECT_EQ(open_read("F:A.TXT"), nullptr);
  EXPECT_EQ(drive_->asked, "read A.TXT");
  // Starts true, so that the false below can only have come through the call.
  bool whole_drive = true;
  EXPECT_EQ(open_write("F:\\B.TXT", &whole_drive), nullptr);
  EXPECT_EQ(drive_->asked, "write B.TXT");
  EXPECT_FALSE(whole_drive);
  EXPECT_EQ(remove_file("F:C.TXT"), kErrorFileNotFound);
  EXPECT_EQ(drive_->asked, "remove C.TXT");
  EXPECT_TRUE(same_file("F:D.TXT", "F:\\E.TXT"));
  // Sorted, so that the test does not depend on which path same_file asks about first.
  std::sort(drive_->identified.begin(), drive_->identified.end());
  EXPECT_EQ(drive_->identified, (std::vector<std::string>{"D.TXT", "E.TXT"}));
}

// copy_file opens its source first, so the create of its copy hears the
// source's host name; an open_write with no source open hears none.
TEST_F(DriveInterfaceTest, TheCreateOfACopyHearsItsSourcesHostName) {
  write_file(host("holiday.jpeg"), "jpeg");
  // The drive returns no stream, so the copy ends without a destination, but only after the create
  // has heard the name.
  EXPECT_EQ(copy_file("X:HOLIDA~1.JPE", "F:HOLIDA~1.JPE"), kCopyNoDestination);
  EXPECT_EQ(drive_->asked, "write HOLIDA~1.JPE");
  EXPECT_EQ(drive_->source, "holiday.jpeg");
  EXPECT_EQ(open_write("F:OTHER.TXT"), nullptr);
  EXPECT_EQ(drive_->source, "(none)");
}

TEST_F(DriveInterfaceTest, EveryDriveHearsEachPrompt) {
  test_child::Pipe keys;
  // Both keys wait in the pipe before the first read and the write end is closed, so read_key
  // cannot block for want of input.
  test_child::write_all(keys.write_end.get(), "\rq");
  keys.write_end.reset();
  // Keeps the real standard input, which the pipe replaces until both keys are read.
  test_child::Fd saved(dup(STDIN_FILENO));
  dup2(keys.read_end.get(), STDIN_FILENO);
  int first = read_key();
  int second = read_key();
  dup2(saved.get(), STDIN_FILENO);
  EXPECT_EQ(first, 0x0D);
  EXPECT_EQ(second, 'q');
  EXPECT_EQ(drive_->prompts, 2);
}

// A file of a drive's own, under a drive handle.
class HandledFile : public OpenFile {
 public:
  int get_time(unsigned short* date, unsigned short* time) override {
    *date = date_;
    *time = time_;
    return 0;
  }
  int set_time(unsigned short date, unsigned short time) override {
    date_ = date;
    time_ = time;
    return 0;
  }

  std::string bytes;

 private:
  unsigned short date_ = 0x5021;
  unsigned short time_ = 0x6000;
};

// The cookie is the file given to descriptor_stream; returning the full size tells the stream that
// every byte was taken.
ssize_t write_handled(void* cookie, const char* data, size_t size) {
  static_cast<HandledFile*>(cookie)->bytes.append(data, size);
  return static_cast<ssize_t>(size);
}

// Every service that takes a handle asks its drive file first; a drive
// handle that none holds is no host descriptor either.
TEST_F(DriveInterfaceTest, ADriveHandleReachesItsFileAlone) {
  HandledFile file;
  // The table keeps a bare pointer to this local, so the test must remove it before the file goes
  // out of scope.
  int handle = open_files().add(&file);
  EXPECT_GE(handle, kFirstDriveHandle);
  unsigned short date = 0;
  unsigned short time = 0;
  EXPECT_EQ(get_file_time(handle, &date, &time), 0);
  EXPECT_EQ(date, 0x5021);
  EXPECT_EQ(time, 0x6000);
  EXPECT_EQ(set_file_time(handle, 0x5022, 0x6001), 0);
  EXPECT_EQ(get_file_time(handle, &date, &time), 0);
  EXPECT_EQ(date, 0x5022);

  // Into a stream whose fileno() is the handle, every byte through the buffer.
  std::string bytes = pattern_bytes(3 * kCopyUnit + 5);
  // Three whole units and five bytes over: the transfer meets full reads and a short last one.
  write_file(host("SOURCE.DAT"), bytes);
  FILE* in = open_read("X:SOURCE.DAT");
  ASSERT_NE(in, nullptr);
  FILE* out = descriptor_stream(&file, "w", {nullptr, write_handled, nullptr, nullptr}, handle);
  ASSERT_NE(out, nullptr);
  std::string buffer(kCopyUnit, '\0');
  FileSize count = 0;
  // HandledFile keeps the defaults of descriptor() and take_from(), -1 and false, so the kernel
  // moves nothing and the buffer carries it all.
  EXPECT_EQ(transfer(in, out, &buffer[0], &count), kTransferDone);
  // Closing flushes what the stream still buffers; file.bytes is complete only after this.
  EXPECT_EQ(fclose(out), 0);
  EXPECT_EQ(fclose(in), 0);
  EXPECT_EQ(count, static_cast<FileSize>(bytes.size()));
  EXPECT_EQ(file.bytes, bytes);

  open_files().remove(&file);
  // The number is the same, but the table no longer knows it.
  EXPECT_EQ(get_file_time(handle, &date, &time), kErrorInvalidHandle);
  EXPECT_EQ(set_file_time(handle, 0x5022, 0x6001), kErrorInvalidHandle);
  EXPECT_EQ(get_file_time(kFirstDriveHandle + 7, &date, &time), kErrorInvalidHandle);
}

}  // namespace
