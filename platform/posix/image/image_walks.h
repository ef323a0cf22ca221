// The walks of DOS paths (dos_path.h) that an image drive takes: down the
// image's directories, and through the levels a path names, looked up
// nowhere.
#ifndef DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_WALKS_H_
#define DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_WALKS_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/drive/dos_path.h"
#include "platform/posix/fat/fat_image.h"

// A walk down the image's directories, by their first clusters; at the
// root it holds no trail.
class ImageWalk : public DosPathWalker {
 public:
  explicit ImageWalk(FatImage* image) : image_(image) {}

  uint32_t directory() const { return trail_.empty() ? kRootDirectory : trail_.back(); }

  bool enter(std::string_view name) override;
  bool leave() override;

 private:
  FatImage* image_;
  std::vector<uint32_t> trail_;
};

// The levels that a path names, as a walk would take them, with nothing
// looked up: each name upper-cased.
class PathLevels : public DosPathWalker {
 public:
  bool enter(std::string_view name) override;
  bool leave() override;

  std::vector<std::string> names;
};

#endif  // DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_WALKS_H_
