#include "platform/posix/drive/transfer.h"

#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/seam/test_drive.h"

namespace {

const int kDriveX = 24;

class TransferTest : public DriveTest {
 protected:
  void TearDown() override {
    set_kernel_copy(true);
    DriveTest::TearDown();
  }
};

// The temporary directory's file system, and tmpfs where there is one:
// they end a kernel copy by its count in different ways.
std::vector<std::string> places() {
  std::vector<std::string> places = {""};
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
    places.push_back("/dev/shm");
  return places;
}

// A directory under base, or under TMPDIR when base is "".
std::unique_ptr<TempDir> temp_dir_in(const std::string& base) {
  if (base.empty())
    return std::make_unique<TempDir>();
  const char* old = getenv("TMPDIR");
  std::string kept = old ? old : "";
  setenv("TMPDIR", base.c_str(), 1);
  auto dir = std::make_unique<TempDir>();
  if (old)
    setenv("TMPDIR", kept.c_str(), 1);
  else
    unsetenv("TMPDIR");
  return dir;
}

// Makes the file at path the first size of bytes, in place: appended to
// or cut short.
void resize(const std::string& path, const std::string& bytes, size_t size) {
  size_t now = static_cast<size_t>(stat_of(path).st_size);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size < now ? size : now)), 0);
  if (size <= now)
    return;
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fwrite(bytes.data() + now, 1, size - now, file), size - now);
  ASSERT_EQ(fclose(file), 0);
}

// A source that grows or shrinks once it is open is copied as it is at the
// end, the kernel's part and the buffer's in their places, and a drive that
// holds to its room counts the bytes that came after the kernel's too.
TEST_F(TransferTest, ASourceThatChangesOnceOpenIsCopiedAsItEnds) {
  const struct {
    const char* name;
    size_t opened;  // its size when opened
    size_t after;   // and once open
    const char* room;  // DOS_DRIVE_X_SIZE, or null
    bool written;
  } kCases[] = {
      {"as opened", 5000, 5000, nullptr, true},
      {"a byte more", 5000, 5001, nullptr, true},
      {"a unit more", 5000, 5000 + kCopyUnit + 3, nullptr, true},
      {"empty, then a byte", 0, 1, nullptr, true},
      {"shrunk", 5000, 3000, nullptr, true},
      {"emptied", 5000, 0, nullptr, true},
      {"just into the room", 5000, 5000, "5000", true},
      {"grown into the room left", 5000, 6000, "6000", true},
      {"grown past the room", 5000, 6001, "6000", false},
  };
  for (const std::string& place : places()) {
    std::unique_ptr<TempDir> source = temp_dir_in(place);
    std::unique_ptr<TempDir> target = temp_dir_in(place);
    for (bool kernel : {true, false}) {
      for (const auto& c : kCases) {
        std::string label = std::string(c.name) + (kernel ? "" : ", buffer only") + " " + place;
        unsetenv("DOS_DRIVE_X_SIZE");
        if (c.room)
          set_variable("DOS_DRIVE_X_SIZE", c.room);
        set_variable("DOS_DRIVE_X", target->path());
        set_variable("DOS_DRIVE_Y", source->path());
        set_kernel_copy(kernel);
        std::string bytes = pattern_bytes(c.opened > c.after ? c.opened : c.after);
        std::string path = *source / "SOURCE.DAT";
        write_file(path, bytes.substr(0, c.opened));
        ASSERT_GT(disk_free_space(kDriveX), 0) << label;
        FILE* in = open_read("Y:SOURCE.DAT");
        ASSERT_NE(in, nullptr) << label;
        resize(path, bytes, c.after);
        FILE* out = open_write("X:OUT.DAT");
        ASSERT_NE(out, nullptr) << label;
        std::string buffer(kCopyUnit, '\0');
        FileSize count = 0;
        bool written = transfer(in, out, &buffer[0], &count) == kTransferDone && fflush(out) == 0;
        EXPECT_EQ(written, c.written) << label;
        EXPECT_EQ(count, static_cast<FileSize>(c.after)) << label;
        fclose(in);
        fclose(out);
        output_finished();
        if (c.written) {
          EXPECT_TRUE(read_file(*target / "OUT.DAT") == bytes.substr(0, c.after)) << label;
        }
        ASSERT_EQ(remove_file("X:OUT.DAT"), 0) << label;
      }
    }
  }
}

}  // namespace
