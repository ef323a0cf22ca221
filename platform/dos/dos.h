// What the pieces of the DOS build share among themselves.
#ifndef DISKFILL_PLATFORM_DOS_DOS_H_
#define DISKFILL_PLATFORM_DOS_DOS_H_

// The exit status of a run that Ctrl-C or Ctrl-Break ended.
const int kStatusInterrupted = 255;

// The file being written: closed and deleted if Ctrl-C ends the run before
// clear_partial_output() forgets it.
void set_partial_output(int handle, const char* path);
void clear_partial_output();

void install_break_handler();

// True when the handle is a character device rather than a file.
bool is_device(int handle);

#endif  // DISKFILL_PLATFORM_DOS_DOS_H_
