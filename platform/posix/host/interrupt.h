// Ending a run by a signal without leaving half a copy.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_INTERRUPT_H_
#define DISKFILL_PLATFORM_POSIX_HOST_INTERRUPT_H_

#include <signal.h>

// The host file being written, name in the open directory: removed if a
// signal ends the run before forget_partial_output() forgets it (as
// output_finished() of platform.h does), or another is marked.
// The directory stays open until then: with owned, the mark closes it as it
// forgets; else it stays the caller's, who closes it with close_directory().
void set_partial_output(int directory, const char* name, bool owned);

// The file marked is complete, or removed: an interrupt leaves it.
void forget_partial_output();

// Removes the file that set_partial_output() marked, as a signal would:
// false when no file is marked or it cannot be removed. It needs no memory.
bool remove_partial_output();

// Closes a directory descriptor of the caller's once no mark needs it: at
// once, or as the mark that names a file in it is forgotten.
void close_directory(int directory);

// Holds off every signal that ends the run while a file is made (or
// emptied) and marked, so that none can leave it under its final name. No
// call: the handlers see the hold, note the signal and return, and the
// last release of holds within holds acts on what they noted.
void hold_signals();
void release_signals();

// Holds the signals while it lives, as hold_signals() and release_signals().
class HeldSignals {
 public:
  HeldSignals() { hold_signals(); }
  ~HeldSignals() { release_signals(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
};

// Ends the run now by signal_number, as its handler does outside a hold:
// the marked file removed, the terminal restored, and the signal's default
// action taken, also where it was ignored. Safe in a signal handler; it
// returns only if that action does not end the process.
void end_run_by(int signal_number);

// Start-up: the handlers for the signals that end a run.
void install_interrupt_handlers();

#endif  // DISKFILL_PLATFORM_POSIX_HOST_INTERRUPT_H_
