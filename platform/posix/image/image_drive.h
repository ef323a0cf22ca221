// A FAT12 or FAT16 disk image as a DOS drive (drive.h), read and written
// through FatImage (fat_image.h): a single image file, or a numbered series
// of floppy images ("out/SET??.IMG") that moves to its next number once a
// prompt has been answered.
//
// The image is opened (and locked) at its first use after a prompt and
// closed at each prompt and when the drive goes, so that a user may swap
// the file while the prompt waits, as with a disk; a block device's disk
// the same way, on its medium before the prompt is shown. A copy appears only
// whole: its writer commits when the file is closed after output_finished()
// said that it is complete, with the ending signals held; a copy closed
// otherwise leaves nothing on the image, and the removal of its name that
// follows leaves the file it would have replaced as it was.
#ifndef DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_DRIVE_H_
#define DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_DRIVE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/drive/dos_path.h"
#include "platform/posix/drive/drive.h"
#include "platform/posix/fat/fat_image.h"
#include "platform/posix/fat/fat_layout.h"
#include "platform/posix/fat/fat_names.h"
#include "platform/posix/image/image_files.h"
#include "platform/posix/image/image_series.h"

class ImageDrive : public Drive {
 public:
  // variable names the drive in messages (DOS_DRIVE_A). A series makes its
  // missing images as fresh floppies of floppy.
  ImageDrive(const std::string& variable, const std::string& path, const FatFloppy& floppy);
  ~ImageDrive() override;
  ImageDrive(const ImageDrive&) = delete;
  ImageDrive& operator=(const ImageDrive&) = delete;

  // Opens the image now: false, with one line on standard error, when it
  // cannot be used.
  bool open_now();

  FileSize free_space(FileSize* unit) override;
  const SearchRecord* find_first(const DrivePath& pattern, unsigned char attributes,
                                 SearchRecord* record, int* error) override;
  const SearchRecord* find_next(SearchRecord* record) override;
  FILE* open_read(const DrivePath& path) override;
  FILE* open_write(const DrivePath& path, const char* source_name, bool* whole_drive) override;
  int remove(const DrivePath& path) override;
  bool identify(const DrivePath& path, FileIdentity* identity) override;
  bool directory_room(const DrivePath& path, DirectoryRoom* room) override;
  long entries_needed(const DrivePath& path, const char* source_name) override;
  bool source_name(const DrivePath& path, std::string* name) override;
  bool may_share_files() const override { return false; }

  // Its copies keep their aliases alone, with no long names.
  void keep_short_names() { short_names_ = true; }
  // Its path is a block device (device_disk.h): each disk put into it is
  // read afresh, and one that cannot be read gets DOS's critical-error
  // prompt (critical_error.h).
  void on_device() { device_ = true; }
  void at_prompt() override;

  // Before a look into the directory that holds path's last component
  // (for "A:\FILES\", FILES), by the services that name the destination
  // (its room, a create there): the series' next disk after a prompt, and
  // on a disk that the series makes, each level of that directory, made
  // in memory and counted in its free space. A disk made later takes the
  // same directories. With names_directory, path is that directory itself
  // (A:\FILES, as a directory's room is asked), its last component a level.
  void fresh_with(const DrivePath& path, bool names_directory = false);

  // The image file in the drive now.
  std::string current_path() const;

 private:
  // The image, opened if it is not; null when it cannot be used.
  FatImage* image();
  std::unique_ptr<FatImage> open_medium(const std::string& path, const char** reason);
  void close_image();
  void to_next_disk();
  void make_destination();
  bool put_on_disk();
  bool walk_pattern(const DrivePath& pattern, uint32_t* directory, std::string_view* last);
  bool kept_directory(FatImage* image, const char* rest, size_t length, uint32_t* directory);
  DosPathEnd locate(const DrivePath& path, uint32_t* directory, std::string* name);
  bool find_file(const DrivePath& path, FatEntry* entry, int* error);
  // The FAT names of a copy under alias of the host file source_name (or
  // null), as this drive stores them.
  bool copy_names(const std::string& alias, const char* source_name, FatName* names,
                  FatNewFile* file) const;
  bool is_dropped_write(const DrivePath& path);

  std::string variable_;
  ImageSeries series_;
  FatFloppy floppy_;
  unsigned number_ = 1;
  bool counted_ = false;   // the series' first free-space reading is done
  bool prompted_ = false;  // a prompt has come since the last reading
  bool told_end_ = false;  // the series' end has been reported
  // The image of number_ is a file: a fresh one in memory, which nothing
  // was written onto, leaves the number to the next disk.
  bool on_disk_ = false;
  std::vector<std::string> destination_;  // the levels fresh_with() named
  std::unique_ptr<FatImage> image_;
  FileIdentity image_identity_ = {};
  // How many of its files are open, and whether the one open_write gave
  // last closed without its commit; where that one went.
  ImageFileTally files_;
  uint32_t writing_directory_ = kRootDirectory;
  std::string writing_name_;
  bool short_names_ = false;
  bool device_ = false;
  bool reopened_ = false;  // a prompt has come since the image was last open

  // Changes whenever the image is opened or closed, or given a directory:
  // a walk down its directories holds while it stays.
  unsigned long opening_ = 0;
  struct KeptWalk {
    std::string text;  // the components but the last, each with its "\"
    uint32_t directory = kRootDirectory;
    unsigned long opening = 0;
  };
  KeptWalk kept_walk_;

  std::vector<FatEntry> matches_;
  size_t next_match_ = 0;
  unsigned char attributes_ = 0;
};

#endif  // DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_DRIVE_H_
