// The drive table of the host layer: drive 1 (A:) .. 26 (Z:) from
// DOS_DRIVE_<L>, DOS_DRIVE_<L>_SIZE, DOS_DRIVE_<L>_FORMAT and
// DOS_DRIVE_<L>_NAMES, each read at its first use (a bad setting is
// reported then), and drive 0, the host's own paths.
#ifndef DISKFILL_PLATFORM_POSIX_SEAM_DRIVE_TABLE_H_
#define DISKFILL_PLATFORM_POSIX_SEAM_DRIVE_TABLE_H_

#include <memory>
#include <string>

#include "platform/posix/drive/drive.h"

class DirectoryDrive;
struct DriveTestHooks;

const int kDrives = 26;

class DriveTable {
 public:
  // Null when DOS knows no such drive.
  Drive* drive(int number);

  // Drive number is drive from now on, whatever its variables say.
  void put(int number, std::unique_ptr<Drive> drive);

  // Every drive made so far, once, whatever letters name it.
  template <typename Each>
  void for_each(const Each& each) {
    for (Slot& slot : slots_)
      if (slot.owned)
        each(*slot.owned);
  }

 private:
  struct Slot {
    bool read = false;
    std::unique_ptr<Drive> owned;
    Drive* drive = nullptr;               // owned, or an earlier letter's image drive
    DirectoryDrive* directory = nullptr;  // the drive, when it is one
    std::string image;                    // what names the image, when it is one
  };

  Slot& slot(int number);
  // The image drive that an earlier letter made of image, or null.
  Drive* image_drive(const std::string& image);

  Slot slots_[kDrives + 1];

  friend struct DriveTestHooks;
};

// The one table, kept with the rest of the host layer's state.
DriveTable& drive_table();

// The drive that a DOS path names (a letter and a colon, or none for the
// host's own paths), and in *path the path on it, in *number (if given)
// its number; null when it names no drive that DOS knows.
Drive* drive_for(const char* dos_path, DrivePath* path, int* number = nullptr);

// A prompt is asked: every drive is told (Drive::at_prompt).
void drives_at_prompt();

// A capacity in bytes: digits, optionally followed by K, M or G (binary,
// either case). False for anything else, or a value too large to count.
bool parse_size(const char* text, long* size);

#endif  // DISKFILL_PLATFORM_POSIX_SEAM_DRIVE_TABLE_H_
