#include "platform/posix/seam/drive_table.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/letters.h"
#include "platform/posix/directory/directory.h"
#include "platform/posix/directory/directory_drive.h"
#include "platform/posix/directory/drive_space.h"
#include "platform/posix/fat/floppy_formats.h"
#include "platform/posix/host/block_device.h"
#include "platform/posix/host/host_path.h"
#include "platform/posix/image/image_drive.h"
#include "platform/posix/image/image_series.h"

namespace {

// "@:" or "1:" names no drive, rather than a file of that name here.
bool names_a_drive(const char* dos_path) { return dos_path[0] != '\0' && dos_path[1] == ':'; }

// "/floppy/" and "/floppy" are one root; "/" stays.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// A relative root is taken from the working directory as the drive is
// first used, so that its listings need not be looked at at every use.
std::string absolute(const char* root) {
  if (root[0] == '/')
    return root;
  char here[PATH_MAX];
  if (!getcwd(here, sizeof here))
    return root;
  return join_path(here, root);
}

// One line that names the variable and its value; the drive stays unknown.
void report(const std::string& variable, const char* problem, const char* value) {
  fprintf(stderr, "%s: %s: %s\n", variable.c_str(), problem, value);
}

struct Setting {
  Capacity capacity = Capacity::kNone;
  Geometry geometry = {};
  const FloppyFormat* floppy = nullptr;  // DOS_DRIVE_<L>_FORMAT, when set
  const char* names = nullptr;           // DOS_DRIVE_<L>_NAMES, when set
};

// "short": the drive keeps each name as its alias alone.
bool read_names(const std::string& variable, Setting* setting) {
  std::string names = variable + "_NAMES";
  setting->names = getenv(names.c_str());
  if (!setting->names || strcmp(setting->names, "short") == 0)
    return true;
  report(names, "not a names setting", setting->names);
  return false;
}

// A host directory keeps the names it is given: only one that stands for
// a floppy can keep them short.
bool names_fit_directory(const std::string& variable, const Setting& setting) {
  if (!setting.names || setting.capacity == Capacity::kFormat)
    return true;
  report(variable + "_NAMES", ("only with an image or " + variable + "_FORMAT").c_str(),
         setting.names);
  return false;
}

bool read_capacity(const std::string& variable, Setting* setting) {
  const char* size = getenv((variable + "_SIZE").c_str());
  const char* format = getenv((variable + "_FORMAT").c_str());
  if (size && format) {
    report(variable + "_FORMAT", ("not with " + variable + "_SIZE").c_str(), format);
    return false;
  }
  if (size) {
    long capacity = 0;
    if (!parse_size(size, &capacity)) {
      report(variable + "_SIZE", "not a size", size);
      return false;
    }
    *setting = {Capacity::kSize, {1, capacity, 0}};
  } else if (format) {
    const FloppyFormat* floppy = floppy_format(format);
    if (!floppy) {
      report(variable + "_FORMAT", "not a format", format);
      return false;
    }
    const FatFloppy& fat = floppy->fat;
    *setting = {Capacity::kFormat, {fat.cluster_bytes, floppy->clusters, fat.root_entries},
                floppy};
  }
  return true;
}

// Why path can be neither a drive's directory nor its image, for the one
// line that names the variable; null when it may be either, or is simply
// not there (a missing directory, as DOS has it, or a series' image).
const char* unusable_because(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)
               ? nullptr
               : "is neither a directory nor a disk image";
  if (errno == ENOTDIR)
    return "names a file as a directory";
  if (errno != ENOENT && errno != ELOOP)
    return nullptr;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "is a broken link";
  std::string name = without_trailing_slashes(path);
  if (name != path && image_series(name).is_series())
    return "names a series as a directory";
  return not_a_series_because(name);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What makes two letters one image drive: the image file, by device and
// inode; for a series, its directory so, its format and its name's
// pattern. Empty when the file or directory is not there.
std::string image_key(const std::string& path, const ImageSeries& series,
                      const FatFloppy& floppy) {
  struct stat st;
  if (!series.is_series()) {
    if (stat(path.c_str(), &st) != 0)
      return "";
    // One device under two letters, or two nodes, is one drive.
    if (S_ISBLK(st.st_mode))
      return "device " + std::to_string(st.st_rdev);
    return "image " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string pattern = series.pattern();
  if (stat(directory_of(pattern).c_str(), &st) != 0)
    return "";
  return "series " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
         std::to_string(floppy.kib) + "/" + std::to_string(floppy.cluster_bytes) + "/" +
         std::to_string(floppy.root_entries) + " " + pattern.substr(pattern.rfind('/') + 1);
}

// An earlier letter's image drive that has this key, or null.
using SameImage = std::function<Drive*(const std::string& key)>;

// A disk image, a block device's disk, or a series of images: an image
// or a disk keeps its own geometry, and a series makes its missing images
// in its format, which it needs. An image or a device that an earlier
// letter names is that letter's drive (*same), not opened twice.
std::unique_ptr<Drive> read_image_drive(const std::string& variable, const std::string& path,
                                        const Setting& setting, const SameImage& same_image,
                                        std::string* key, Drive** same) {
  ImageSeries series = image_series(path);
  if (series.is_series() && setting.capacity != Capacity::kFormat) {
    report(variable + "_FORMAT", "needed for a series of images", path.c_str());
    return nullptr;
  }
  bool device = is_block_device(path);
  if (!series.is_series() && setting.capacity != Capacity::kNone) {
    std::string setting_name = variable + (setting.floppy ? "_FORMAT" : "_SIZE");
    report(setting_name, device ? "not with a device" : "not with an image",
           getenv(setting_name.c_str()));
    return nullptr;
  }
  FatFloppy fat = setting.floppy ? setting.floppy->fat : FatFloppy{};
  *key = image_key(path, series, fat);
  if (!key->empty() && (*same = same_image(*key)))
    return nullptr;
  auto drive = std::make_unique<ImageDrive>(variable, path, fat);
  if (setting.names)
    drive->keep_short_names();
  if (device)
    drive->on_device();
  if (!series.is_series() && !drive->open_now())
    return nullptr;
  return drive;
}

// The drive that a letter's variables describe, or null; *directory is the
// drive when it is a host directory, *key what names it when it is an
// image, and *same an earlier letter's drive that is this one.
std::unique_ptr<Drive> read_drive(char letter, const SameImage& same_image,
                                  DirectoryDrive** directory, std::string* key, Drive** same) {
  *directory = nullptr;
  std::string variable = std::string("DOS_DRIVE_") + letter;
  const char* root = getenv(variable.c_str());
  Setting setting;
  if (!root || !*root || !read_capacity(variable, &setting) || !read_names(variable, &setting))
    return nullptr;
  std::string path = absolute(root);
  if (const char* reason = unusable_because(path)) {
    fprintf(stderr, "%s: %s %s\n", variable.c_str(), path.c_str(), reason);
    return nullptr;
  }
  if (is_regular_file(path) || is_block_device(path) || image_series(path).is_series())
    return read_image_drive(variable, path, setting, same_image, key, same);
  if (!names_fit_directory(variable, setting))
    return nullptr;
  setting.geometry.short_names = setting.names != nullptr;
  auto drive = std::make_unique<DirectoryDrive>(without_trailing_slashes(path),
                                                setting.capacity, setting.geometry);
  *directory = drive.get();
  return drive;
}

}  // namespace

DriveTable::Slot& DriveTable::slot(int number) {
  Slot& slot = slots_[number];
  if (slot.read)
    return slot;
  // Read only once made, so that a drive whose making ran out of memory
  // is made again at its next use, not unknown for the rest of the run.
  if (number == 0) {
    std::unique_ptr<DirectoryDrive> drive = DirectoryDrive::host_paths();
    slot.directory = drive.get();
    slot.owned = std::move(drive);
    slot.drive = slot.owned.get();
    slot.read = true;
    return slot;
  }
  Drive* same = nullptr;
  slot.owned = read_drive(
      static_cast<char>('A' + number - 1),
      [this](const std::string& key) { return image_drive(key); }, &slot.directory, &slot.image,
      &same);
  slot.drive = same ? same : slot.owned.get();
  slot.read = true;
  return slot;
}

Drive* DriveTable::image_drive(const std::string& image) {
  for (Slot& slot : slots_)
    if (slot.owned && slot.image == image)
      return slot.owned.get();
  return nullptr;
}

Drive* DriveTable::drive(int number) {
  if (number < 0 || number > kDrives)
    return nullptr;
  return slot(number).drive;
}

void DriveTable::put(int number, std::unique_ptr<Drive> drive) {
  Slot& replaced = slots_[number];
  // A letter that shared the drive that goes reads its variables again.
  for (Slot& other : slots_)
    if (&other != &replaced && replaced.owned && other.drive == replaced.owned.get())
      other = Slot();
  replaced = Slot();
  replaced.read = true;
  replaced.owned = std::move(drive);
  replaced.drive = replaced.owned.get();
}

Drive* drive_for(const char* dos_path, DrivePath* path, int* number) {
  int unused = 0;
  int& found = number ? *number : unused;
  found = 0;
  if (!dos_path)
    return nullptr;
  if (names_a_drive(dos_path)) {
    int letter = to_upper(static_cast<unsigned char>(dos_path[0]));
    if (!is_letter(letter))
      return nullptr;
    const char* rest = dos_path + 2;
    *path = {*rest == '\\' ? rest + 1 : rest, PathStart::kRoot};
    found = drive_number(letter);
  } else if (dos_path[0] == '\\') {
    *path = {dos_path + 1, PathStart::kRoot};
  } else {
    *path = {dos_path, PathStart::kWorkingDirectory};
  }
  return drive_table().drive(found);
}

void drives_at_prompt() {
  drive_table().for_each([](Drive& drive) { drive.at_prompt(); });
}

bool parse_size(const char* text, long* size) {
  long value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (LONG_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  if (p == text)
    return false;
  long unit = 1;
  switch (*p) {
    case 'K':
    case 'k':
      unit = 1L << 10;
      break;
    case 'M':
    case 'm':
      unit = 1L << 20;
      break;
    case 'G':
    case 'g':
      unit = 1L << 30;
      break;
  }
  if (unit != 1)
    ++p;
  if (*p != '\0' || value > LONG_MAX / unit)
    return false;
  *size = value * unit;
  return true;
}
