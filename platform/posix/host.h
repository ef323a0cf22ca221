// What the pieces of the host layer share among themselves.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_H_
#define DISKFILL_PLATFORM_POSIX_HOST_H_

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// DOS date and time words for a host modification time, in local time
// (before 1980: 1 January 1980 00:00:00; after 2107: 31 December 2107 23:59:58).
void pack_dos_time(const timespec& mtime, unsigned short* date, unsigned short* time);

// The host time for DOS words, in local time.
timespec unpack_dos_time(unsigned short date, unsigned short time);

// The host file being written, name in the open directory: removed if a
// signal ends the run before output_finished() or clear_partial_output()
// forgets it. The directory is the mark's from then on, closed with it.
void set_partial_output(int directory, const char* name);
void clear_partial_output();

// Holds off every signal that ends the run while a file is made (or
// emptied) and marked, so that none can leave it under its final name.
void hold_signals(sigset_t* before);
void release_signals(const sigset_t& before);

// Start-up: standard output and standard error written through code page
// 437 to UTF-8, and the handlers for the signals that end a run.
void install_console();
void install_interrupt_handlers();

// Writes all of data, again after an interrupted write: the bytes written,
// fewer when a write failed.
size_t write_fully(int fd, const char* data, size_t size);

// A stream through functions whose fileno() gives fd.
FILE* descriptor_stream(void* cookie, const char* mode, const cookie_io_functions_t& functions,
                        int fd);

// The drive table is read from DOS_DRIVE_<L>, DOS_DRIVE_<L>_SIZE and
// DOS_DRIVE_<L>_FORMAT, each drive's at its first use.
// Returns the host root of drive 1 (A:) .. 26, or null when it is unknown.
// Drive 0 is the working directory.
const char* drive_root(int drive);

// The status of the file that open_read opened, taken as it opened it,
// while its stream is open; null for any other descriptor. Its date, time
// and size need no second look.
const struct stat* opened_status(int fd);

// For tests of the buffer's path: false moves every byte through the buffer.
void set_kernel_copy(bool enabled);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_H_
