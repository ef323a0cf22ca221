// The loop over the in-memory DOS of tests/fuzz, where a disk's directory
// room is set case by case: which files go onto a disk whose directory
// fills before its clusters do.
#include "driver/fill_disks.h"

#include <string>
#include <vector>

#include "driver/exit_status.h"
#include "gtest/gtest.h"
#include "tests/fuzz/fake_platform.h"

namespace {

// The order within a case does not matter, since fill_disks sorts by size: A.DAT with 102 bytes is
// listed before B.DAT with 512, yet is copied after it.
struct FakeFile {
  const char* name;
  long size;
  long entries;
};

struct FakeRoom {
  long says;
  long free_entries;  // -1: directory_room cannot tell
  // The entries that one more 512-byte unit gives the directory; with 0, growth_for treats the
  // directory as unable to grow.
  long unit_entries;
  int hidden_entries;  // names it holds, unknown to directory_room; -1 none
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Needs at least one disk, since the count of keys is disks.size() - 1, and a target on A:, the
// drive the disks go into.
Outcome fill(const std::vector<FakeFile>& files, const std::vector<FakeRoom>& disks,
             const char* target) {
  reset_fake_dos();
  FakeDos& dos = fake_dos();
  for (const FakeFile& file : files) {
    Source source;
    source.name = file.name;
    source.bytes.assign(static_cast<size_t>(file.size), 'x');
    source.entries = file.entries;
    dos.sources.push_back(source);
  }
  Disk fixed;
  fixed.says = fixed.room = kFixedDriveRoom;
  dos.drives['C'].disks = {fixed};
  for (const FakeRoom& room : disks) {
    Disk disk;
    disk.says = disk.room = room.says;
    disk.unit = 512;
    disk.directory_free = room.free_entries;
    disk.unit_entries = room.unit_entries;
    disk.entries = room.hidden_entries;
    dos.drives['A'].disks.push_back(disk);
  }
  // One Enter for each change of disk; it is no letter, so the destination keeps its drive.
  dos.keys.assign(disks.size() - 1, kKeyEnter);

  PathName source("C:\\*.*");
  // A writable copy, because fill_disks changes the drive letter in place when another drive is
  // named.
  std::string destination = target;
  DiskRoom first;
  // read_room prints nothing, unlike read_disk, so the expected output has a "bytes free" line
  // only from the second disk on.
  read_room(destination.c_str(), &first);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = fill_disks(source, "C:\\*.*", &destination[0], 0xE1, first);
  Outcome outcome{status, testing::internal::GetCapturedStdout(),
                  testing::internal::GetCapturedStderr()};
  // Reported after both captures have ended, or the failure text would land in the captured
  // output.
  for (const std::string& what : dos.violations)
    ADD_FAILURE() << what;
  return outcome;
}

// Prompts keep the lines of each disk apart.
const char kPrompt[] =
    "Drive A: full!  Hit \x11\xC4\xD9 to continue, Esc to quit, or enter new drive letter:\n";

// In the third case, B.DAT needs 2 entries where 1 is free, so the directory grows by one unit:
// 2048 - 512 - 512 leaves 1024 bytes and 1 + 1 - 2 = 0 entries. A.DAT then takes another unit for
// its entry and one for its data, which leaves nothing for C.DAT.
TEST(FillDisksRoom, CountsTheEntriesAndGrowthOfTheDestinationDirectory) {
  const struct {
    const char* name;
    const char* target;
    std::vector<FakeFile> files;
    std::vector<FakeRoom> disks;
    // Files passed over for lack of room do not count as failed, and a later good copy clears an
    // earlier failure, as with LONG.TXT in the last case.
    int status;
    std::string out;
    std::string err;
  } kCases[] = {
      {"a root with 2 entries left passes over a long name for a short one",
       "A:",
       {{"LONG.TXT", 900, 3}, {"SHORT.TXT", 800, 1}, {"TINY.TXT", 100, 1}},
       {{10240, 2, 0, -1}, {10240, 224, 0, -1}},
       kStatusOk,
       std::string("SHORT.TXT    \t800\nTINY.TXT     \t100\n") + kPrompt +
           "Drive A: has 10240 bytes free.\nLONG.TXT     \t900\n",
       ""},
      {"a subdirectory's growth takes the last cluster",
       "A:\\FILES\\",
       {{"A.DAT", 1024, 1}, {"B.DAT", 512, 2}, {"C.DAT", 100, 1}},
       {{2048, 1, 16, -1}, {4096, 0, 16, -1}},
       kStatusOk,
       std::string("A.DAT        \t1024\nB.DAT        \t512\n") + kPrompt +
           "Drive A: has 4096 bytes free.\nC.DAT        \t100\n",
       ""},
      {"entries that cross into a new unit leave it counted for the next name",
       "A:\\FILES\\",
       {{"A.DAT", 102, 1}, {"B.DAT", 512, 2}, {"C.DAT", 100, 1}},
       {{2048, 1, 1, -1}, {4096, 0, 1, -1}},
       kStatusOk,
       std::string("B.DAT        \t512\nA.DAT        \t102\n") + kPrompt +
           "Drive A: has 4096 bytes free.\nC.DAT        \t100\n",
       ""},
      {"entries that fit once the directory grew, its growth counted",
       "A:\\FILES\\",
       {{"WIDE.DAT", 1000, 5}, {"NEXT.DAT", 600, 1}, {"SMALL.DAT", 300, 1}},
       {{2048, 2, 16, -1}},
       kStatusOk,
       std::string("WIDE.DAT     \t1000\nSMALL.DAT    \t300\n") + kPrompt,
       ""},
      {"growth that leaves no room for the file passes it over",
       "A:\\FILES\\",
       {{"WIDE.DAT", 1600, 5}, {"NEXT.DAT", 1536, 1}},
       {{2048, 2, 16, -1}},
       kStatusOk,
       std::string("NEXT.DAT     \t1536\n") + kPrompt,
       ""},
      {"a directory that cannot tell is tried as before, and refuses",
       "A:",
       {{"LONG.TXT", 900, 3}, {"SHORT.TXT", 800, 1}},
       {{10240, -1, 0, 0}, {10240, -1, 0, -1}},
       kStatusOk,
       std::string("LONG.TXT     \t900\n") + kPrompt +
           "Drive A: has 10240 bytes free.\nLONG.TXT     \t900\nSHORT.TXT    \t800\n",
       "Error writing LONG.TXT.\n"},
  };
  for (const auto& c : kCases) {
    // Also names the case for the violations that fill reports.
    SCOPED_TRACE(c.name);
    Outcome outcome = fill(c.files, c.disks, c.target);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
