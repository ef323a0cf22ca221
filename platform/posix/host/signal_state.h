// What the signal handlers read, kept apart from the host layer's other
// state (host_state.h): a handler may come at any instant, so this is plain
// data, and each part holds only while its flag is set.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_SIGNAL_STATE_H_
#define DISKFILL_PLATFORM_POSIX_HOST_SIGNAL_STATE_H_

#include <limits.h>
#include <signal.h>
#include <termios.h>

struct SignalState {
  // The file being written, for the handler to remove: a name in a
  // directory held open, so that no link put in the path meanwhile leads
  // elsewhere.
  char partial_name[NAME_MAX + 1];
  int partial_directory;
  bool partial_owns_directory;  // closed when the mark is forgotten
  volatile sig_atomic_t partial_set;
  // While a file is made and marked, a signal that ends the run is only
  // noted here, and acted on once the hold is released.
  volatile sig_atomic_t holding;  // holds within holds
  volatile sig_atomic_t held_signal;
  // The terminal as it was before read_key made it raw, and raw, for the
  // handlers that end or stop the process while it waits for a key.
  termios saved_terminal;
  termios raw_terminal;
  volatile sig_atomic_t terminal_raw;
};

extern SignalState signal_state;

#endif  // DISKFILL_PLATFORM_POSIX_HOST_SIGNAL_STATE_H_
