// Standard output and standard error as a code page 437 console on a UTF-8
// terminal.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_CONSOLE_H_
#define DISKFILL_PLATFORM_POSIX_HOST_CONSOLE_H_

// Start-up: standard output and standard error written through code page
// 437 to UTF-8, standard output by line.
void install_console();

#endif  // DISKFILL_PLATFORM_POSIX_HOST_CONSOLE_H_
