// Ending a run by a signal without leaving half a copy.
#ifndef DISKFILL_PLATFORM_POSIX_INTERRUPT_H_
#define DISKFILL_PLATFORM_POSIX_INTERRUPT_H_

#include <signal.h>

// The host file being written, name in the open directory: removed if a
// signal ends the run before output_finished() (platform.h) forgets it.
// The directory is the mark's from then on, closed with it.
void set_partial_output(int directory, const char* name);

// Holds off every signal that ends the run while a file is made (or
// emptied) and marked, so that none can leave it under its final name.
void hold_signals(sigset_t* before);
void release_signals(const sigset_t& before);

// Start-up: the handlers for the signals that end a run.
void install_interrupt_handlers();

#endif  // DISKFILL_PLATFORM_POSIX_INTERRUPT_H_
