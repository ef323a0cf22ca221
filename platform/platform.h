// The DOS services the core relies on. One header, two implementations:
// platform/posix (DOS drives over host directories) and platform/dos (INT 21h).
#ifndef DISKFILL_PLATFORM_PLATFORM_H_
#define DISKFILL_PLATFORM_PLATFORM_H_

#include <stddef.h>
#include <stdio.h>

// Byte counts, file sizes and free space: long is 32 bits on DOS (-m16) and
// 64 bits on the host, so no 64-bit helpers are needed on DOS.
typedef long FileSize;

// DOS file attribute bits.
enum : unsigned char {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

// DOS error codes that the services give.
enum : int {
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorInvalidDrive = 15,
  kErrorNoMoreFiles = 18,
  kErrorGeneralFailure = 31,
};

// The 43-byte disk transfer area that Find first and Find next fill.
struct SearchRecord {
  unsigned char reserved[21];  // the search's own state
  unsigned char attributes;
  unsigned char time[2];  // little-endian DOS time word
  unsigned char date[2];  // little-endian DOS date word
  unsigned char size[4];  // little-endian, low 32 bits of the size
  char name[13];          // 8.3, upper case, dot only with an extension
};
static_assert(sizeof(SearchRecord) == 43, "the DTA is 43 bytes");

// Bytes per read and write when copying a file: 4096 on DOS, chosen by
// measurement on the host.
extern const size_t kCopyUnit;

// Free bytes on a drive (0 the current drive, 1 A:, 2 B: ...), or -1 when
// there is no such drive. For a known drive, *unit (if given) gets its
// allocation unit, at least 1: a file takes its size in whole units, an
// empty one none.
FileSize disk_free_space(int drive, FileSize* unit = nullptr);

// What a directory can still take, in directory entries, as a reading that
// goes with the drive's free space and holds until the disk changes, less
// what the copies since took.
struct DirectoryRoom {
  long free_entries;  // free in its clusters now; -1: no limit that is known
  long unit_entries;  // one more allocation unit adds; 0: it cannot grow
};

// The room of a directory by DOS path, as PathName::drive_and_dir composes
// it ("A:", "A:\", "A:\FILES"): false when the platform cannot tell,
// and the loop then counts no entries for it.
bool directory_room(const char* directory, DirectoryRoom* room);

// The directory entries that copying source to destination (DOS paths, as
// copy_file takes them) adds there: 1 on DOS; on the host, where the drive
// counts entries, 1 and the long-name entries its source's host name needs,
// none when the copy replaces a file there.
long entries_needed(const char* source, const char* destination);

// Searches with a DOS pattern (drive, directory, name with wildcards).
// Both fill the one static search record and return it, or null when no
// (further) file matches. Normal, read-only and archive files always match;
// hidden, system and directory entries only when their bit is in attributes.
// When find_first finds nothing, *error (if given) says why: 2 or 18 when
// nothing matched, 3 when the directory does not exist or cannot be read (or
// a component is a file), 15 when DOS knows no such drive, 8 when the
// search ran out of memory. find_next gives *error 8 for that alone, so
// that a listing never passes for whole when it was cut short.
const SearchRecord* find_first(const char* pattern, unsigned char attributes,
                               int* error = nullptr);
const SearchRecord* find_next(int* error = nullptr);

// The size of a match. The host keeps the bits above 32 in the reserved area.
FileSize search_size(const SearchRecord* record);

// Key codes that read_key gives and the prompt acts on.
enum : int {
  kKeyExtended = 0x00,  // an extended key: its scan code comes next
  kKeyCtrlC = 0x03,
  kKeyLineFeed = 0x0A,
  kKeyEnter = 0x0D,
  kKeyEsc = 0x1B,
};

// One key, not echoed, after flushing standard output. An extended key gives
// 0, then its scan code on the next call.
int read_key();

// A key file (standard input redirected from a file or a pipe) is read byte
// by byte, on both platforms alike: a line end answers one prompt as Enter,
// whether it is CR LF, LF or CR alone, so that a script of answers written
// as lines works on either; the end of the file is Esc. For each byte read
// (-1 at the end) this gives its key, or -1 for the line feed of a CR LF,
// which the CR has answered: read on. *after_return carries from call to call.
inline int key_file_key(int byte, bool* after_return) {
  bool line_feed_answered = *after_return && byte == kKeyLineFeed;
  *after_return = byte == kKeyEnter;
  if (byte < 0)
    return kKeyEsc;
  if (line_feed_answered)
    return -1;
  return byte == kKeyLineFeed ? kKeyEnter : byte;
}

// The DOS date and time words of an open file: 0, else a DOS error code.
int get_file_time(int handle, unsigned short* date, unsigned short* time);
int set_file_time(int handle, unsigned short date, unsigned short time);

// Binary streams by DOS path; null when the file cannot be opened or created.
// When open_write fails, *whole_drive (if given) tells a failure that every
// new name on that drive would meet too (no room for an entry, a missing
// directory, a read-only file system; on DOS every failure) from a refusal
// of this one name (a link, a device, a read-only file).
// copy_file opens its source before its destination, and keeps it open
// until the destination is written: a platform may rely on that order, as
// the host does to hand the source's host name to the create of its copy.
FILE* open_read(const char* path);
FILE* open_write(const char* path, bool* whole_drive = nullptr);

// How a transfer ended.
enum TransferResult : int {
  kTransferDone = 0,
  kTransferWriteFailed = 1,  // a write failed or fell short (a full disk)
  kTransferReadFailed = 2,
};

// Moves the rest of in to out, through buffer (kCopyUnit bytes) where the
// platform needs one; *count grows by every byte read from in.
TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count);

// What every platform's transfer does through the buffer: all of it on
// DOS, on the host what the kernel did not move.
inline TransferResult transfer_blocks(FILE* in, FILE* out, char* buffer, FileSize* count) {
  size_t got;
  while ((got = fread(buffer, 1, kCopyUnit, in)) != 0) {
    *count += static_cast<FileSize>(got);
    if (fwrite(buffer, got, 1, out) != 1)
      return kTransferWriteFailed;
  }
  return ferror(in) ? kTransferReadFailed : kTransferDone;
}

// Deletes a file by DOS path: 0, else a DOS error code.
int remove_file(const char* path);

// True when both DOS paths name one existing file, however spelled.
bool same_file(const char* a, const char* b);

// Says that the file last opened by open_write is complete (or removed), so
// that an interrupted run no longer removes it.
void output_finished();

#endif  // DISKFILL_PLATFORM_PLATFORM_H_
