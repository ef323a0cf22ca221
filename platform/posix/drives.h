// The drive table of the host layer, read from DOS_DRIVE_<L> and
// DOS_DRIVE_<L>_SIZE (drive_root and disk_free_space are its readers).
#ifndef DISKFILL_PLATFORM_POSIX_DRIVES_H_
#define DISKFILL_PLATFORM_POSIX_DRIVES_H_

// A capacity in bytes: digits, optionally followed by K, M or G (binary,
// either case). False for anything else, or a value too large to count.
bool parse_size(const char* text, long* size);

// Forgets the table, so that the next use reads the environment again.
void reset_drive_table();

#endif  // DISKFILL_PLATFORM_POSIX_DRIVES_H_
