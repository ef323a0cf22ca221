// For the FAT image tests: the host's own tools (mkfs.fat, fsck.fat, mtools)
// run on images in a temporary directory, and small helpers around them.
#ifndef DISKFILL_PLATFORM_POSIX_FAT_FAT_TEST_TOOLS_H_
#define DISKFILL_PLATFORM_POSIX_FAT_FAT_TEST_TOOLS_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/fat/fat_image.h"
#include "tests/support/temp_dir.h"

struct ToolRun {
  int status;          // the exit status, or -1 when it did not exit
  std::string output;  // standard output and standard error
};

// Runs a shell command line; mtools is told not to doubt an image's geometry.
inline ToolRun run_tool(const std::string& command) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe)
    throw std::runtime_error("cannot run " + command);
  ToolRun run{-1, ""};
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.output.append(buffer, got);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool have_fat_tools() {
  return system(
             "{ command -v mkfs.fat && command -v fsck.fat && command -v mcopy && "
             "command -v mtype && command -v mdir && command -v mmd; } >/dev/null 2>&1") == 0;
}

#define REQUIRE_FAT_TOOLS()                          \
  do {                                               \
    if (!have_fat_tools())                           \
      GTEST_SKIP() << "needs dosfstools and mtools"; \
  } while (0)

// A fresh image from mkfs.fat -C of size KiB, with further options.
inline std::string make_image(const TempDir& dir, const std::string& name, long kib,
                              const std::string& options = "") {
  std::string image = dir / name;
  ToolRun run =
      run_tool("mkfs.fat " + options + " -C " + shell_quoted(image) + " " + std::to_string(kib));
  if (run.status != 0)
    throw std::runtime_error("mkfs.fat failed: " + run.output);
  return image;
}

// fsck.fat -n: its exit status and what it said.
inline ToolRun fsck_image(const std::string& image) {
  return run_tool("fsck.fat -n " + shell_quoted(image));
}

// The bytes of a file on the image, by its mtools path ("::/SUB/FILE.TXT").
inline std::string mtools_read(const std::string& image, const std::string& path) {
  ToolRun run =
      run_tool("mtype -i " + shell_quoted(image) + " " + shell_quoted(path) + " 2>/dev/null");
  return run.status == 0 ? run.output : "(mtype failed: " + run.output + ")";
}

// Copies a host file onto the image with its time, as a user would.
inline void mtools_put(const std::string& image, const std::string& host_file,
                       const std::string& path) {
  ToolRun run = run_tool("mcopy -m -o -i " + shell_quoted(image) + " " + shell_quoted(host_file) +
                         " " + shell_quoted(path));
  if (run.status != 0)
    throw std::runtime_error("mcopy failed: " + run.output);
}

inline void mtools_mkdir(const std::string& image, const std::string& path) {
  ToolRun run = run_tool("mmd -i " + shell_quoted(image) + " " + shell_quoted(path));
  if (run.status != 0)
    throw std::runtime_error("mmd failed: " + run.output);
}

// The DOS date and time words of a host time, in local time, for times that
// FAT can hold.
inline void dos_words(time_t when, uint16_t* date, uint16_t* time_word) {
  struct tm local;
  localtime_r(&when, &local);
  *date = uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  *time_word = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

// The whole of a file through the engine, or "(unreadable)".
inline std::string engine_read(FatImage* image, const FatEntry& file, size_t chunk = 7000) {
  std::unique_ptr<FatReader> reader = image->open_file(file);
  if (!reader)
    return "(unreadable)";
  std::string bytes;
  std::vector<char> buffer(chunk);
  for (;;) {
    long got = reader->read(buffer.data(), buffer.size());
    if (got < 0)
      return "(unreadable)";
    if (got == 0)
      return bytes;
    bytes.append(buffer.data(), static_cast<size_t>(got));
  }
}

using Entry = std::vector<uint8_t>;

// The long-name entries of name for a short name, in directory order (the
// last part first), laid out as VFAT does.
inline std::vector<Entry> long_entries(const std::u16string& name, const uint8_t* field) {
  static const size_t kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  size_t count = (name.size() + 12) / 13;
  std::vector<Entry> entries;
  for (size_t number = count; number >= 1; --number) {
    Entry entry(32, 0);
    entry[0] = uint8_t(number | (number == count ? 0x40 : 0));
    entry[11] = 0x0F;
    entry[13] = short_name_checksum(field);
    for (size_t i = 0; i < 13; ++i) {
      size_t at = (number - 1) * 13 + i;
      char16_t unit = at < name.size() ? name[at] : at == name.size() ? u'\0' : u'\xFFFF';
      entry[kAt[i]] = uint8_t(unit);
      entry[kAt[i] + 1] = uint8_t(unit >> 8);
    }
    entries.push_back(entry);
  }
  return entries;
}

#endif  // DISKFILL_PLATFORM_POSIX_FAT_FAT_TEST_TOOLS_H_
