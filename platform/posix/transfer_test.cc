/*
 * Copies sources that are appended to between open_read and transfer(), and checks the result, the
 * byte count and the copied file. Drive Y: holds the source and drive X: the output. The same
 * cases run first with the kernel's copy allowed and then with the buffer alone, and both must
 * give the same results. Each case starts from a fresh host state, because the drives' variables
 * and the kernel switch take effect through it.
 */
#include "platform/posix/transfer.h"

#include <stdio.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/test_drive.h"

namespace {

// X is the 24th letter, counting A as 1.
const int kDriveX = 24;

class TransferTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    set_variable("DOS_DRIVE_Y", source_.path());
  }
  void TearDown() override {
    set_kernel_copy(true);
    DriveTest::TearDown();
  }

  TempDir source_;
};

void append(const std::string& path, const std::string& bytes) {
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(fclose(file), 0);
}

// A source that grows once it is open is copied whole, the kernel's part
// and the buffer's in their places, and a drive that holds to its room
// counts the bytes that came after the kernel's too.
TEST_F(TransferTest, ASourceThatGrowsOnceOpenIsCopiedWhole) {
  const struct {
    const char* name;
    size_t size;    // when opened
    size_t growth;  // after
    const char* room;  // DOS_DRIVE_X_SIZE, or null
    bool written;
  } kCases[] = {
      {"as opened", 5000, 0, nullptr, true},
      {"a byte more", 5000, 1, nullptr, true},
      {"a unit more", 5000, kCopyUnit + 3, nullptr, true},
      {"empty, then a byte", 0, 1, nullptr, true},
      {"into the room left", 5000, 1000, "6000", true},
      {"past the room", 5000, 1001, "6000", false},
  };
  for (bool kernel : {true, false}) {
    for (const auto& c : kCases) {
      std::string label = std::string(c.name) + (kernel ? "" : ", buffer only");
      unsetenv("DOS_DRIVE_X_SIZE");
      if (c.room)
        set_variable("DOS_DRIVE_X_SIZE", c.room);
      // unsetenv alone leaves the host state as it was, so it is reset here for the cases without
      // a room too. The kernel switch is part of that state and so is set after the reset.
      reset_host_state();
      set_kernel_copy(kernel);
      std::string bytes = pattern_bytes(c.size + c.growth);
      write_file(source_ / "SOURCE.DAT", bytes.substr(0, c.size));
      ASSERT_GT(disk_free_space(kDriveX), 0) << label;
      FILE* in = open_read("Y:SOURCE.DAT");
      ASSERT_NE(in, nullptr) << label;
      // The source is already open, so its status from the open still gives c.size, while reads
      // reach the new bytes.
      append(source_ / "SOURCE.DAT", bytes.substr(c.size));
      FILE* out = open_write("X:OUT.DAT");
      ASSERT_NE(out, nullptr) << label;
      std::string buffer(kCopyUnit, '\0');
      FileSize count = 0;
      bool written = transfer(in, out, &buffer[0], &count) == kTransferDone && fflush(out) == 0;
      EXPECT_EQ(written, c.written) << label;
      // Bytes count before they are written: "past the room" expects 6001 though only 6000 fit.
      EXPECT_EQ(count, static_cast<FileSize>(bytes.size())) << label;
      fclose(in);
      fclose(out);
      output_finished();
      if (c.written) {
        EXPECT_EQ(read_file(host("OUT.DAT")), bytes) << label;
      }
      ASSERT_EQ(remove_file("X:OUT.DAT"), 0) << label;
    }
  }
}

}  // namespace
