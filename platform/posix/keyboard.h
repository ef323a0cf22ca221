// What the signal handlers need of the keyboard.
#ifndef DISKFILL_PLATFORM_POSIX_KEYBOARD_H_
#define DISKFILL_PLATFORM_POSIX_KEYBOARD_H_

// Puts the terminal back as it was if read_key left it raw.
// Async-signal-safe.
void restore_terminal();

#endif  // DISKFILL_PLATFORM_POSIX_KEYBOARD_H_
