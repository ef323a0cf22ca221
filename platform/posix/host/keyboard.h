// Read key without echo: what the signal handlers need of it, and what it
// keeps.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_KEYBOARD_H_
#define DISKFILL_PLATFORM_POSIX_HOST_KEYBOARD_H_

// Puts the terminal back as it was if read_key left it raw.
// Async-signal-safe.
void restore_terminal();

// One key as read_key gives it (platform.h), from the terminal or a key
// file, with no drive told of a prompt: for prompts of the host's own.
int keyboard_key();

// What read_key keeps between keys; reset_host_state() forgets it.
struct KeyboardState {
  int pending_scan = -1;      // what the next read_key gives after an extended key
  bool after_return = false;  // the last byte of a key file was a carriage return
};
KeyboardState& keyboard_state();

#endif  // DISKFILL_PLATFORM_POSIX_HOST_KEYBOARD_H_
