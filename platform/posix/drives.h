// The drive table of the host layer, read from DOS_DRIVE_<L>,
// DOS_DRIVE_<L>_SIZE and DOS_DRIVE_<L>_FORMAT (drive_root and
// disk_free_space are its readers).
#ifndef DISKFILL_PLATFORM_POSIX_DRIVES_H_
#define DISKFILL_PLATFORM_POSIX_DRIVES_H_

#include <string>

#include "platform/posix/drive_space.h"

// How a drive with a capacity gives out its room: in units of unit bytes,
// units of them on the empty drive. A floppy format's unit is its cluster,
// its root directory holds root_entries entries and its directories take
// clusters; a raw capacity (unit 1, root_entries 0) counts file bytes alone.
struct Geometry {
  long unit;
  long units;
  long root_entries;
};

struct HostDrive {
  std::string root;  // empty: DOS knows no such drive
  bool has_capacity = false;
  Geometry geometry = {};
  DriveSpace space;
};

// Drive 1 (A:) .. 26 (Z:), or null when DOS knows no such drive. A drive's
// variables are read at its first use, and a bad one is reported then.
HostDrive* host_drive(int drive);

// A capacity in bytes: digits, optionally followed by K, M or G (binary,
// either case). False for anything else, or a value too large to count.
bool parse_size(const char* text, long* size);

// The geometry of a floppy format by its size in K, as FORMAT /F takes it
// ("360", "720", "1200", "1440", "2880"), or null.
const Geometry* floppy_format(const char* text);

// Forgets the table, so that the next use reads the environment again.
void reset_drive_table();

#endif  // DISKFILL_PLATFORM_POSIX_DRIVES_H_
