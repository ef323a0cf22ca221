// DOS's critical-error prompt, for a disk that a drive cannot read: the
// host layer's own prompt, asked before the service that met the disk
// returns, as DOS asks it.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_CRITICAL_ERROR_H_
#define DISKFILL_PLATFORM_POSIX_HOST_CRITICAL_ERROR_H_

// What is wrong with the disk in a drive, as DOS names it.
enum class DiskTrouble {
  kNone,            // nothing DOS would ask about (a refusal of the host's)
  kNotReady,        // no disk in the drive, or none that turns
  kGeneralFailure,  // a disk that is there but cannot be read as DOS's
};

enum class CriticalAnswer { kAbort, kRetry, kFail };

// Writes "Not ready reading drive A" or "General failure reading drive A"
// and "Abort, Retry, Fail?" on standard error, and reads the answer from
// the keyboard (keyboard_key), asking again after any other key. Esc, which
// the end of redirected input also gives, answers Fail, so that a script
// whose answers have run out ends as an unreadable drive does.
CriticalAnswer critical_error(DiskTrouble trouble, char letter);

// Abort: the run ends as Ctrl-C at the disk prompt ends it, by SIGINT,
// with the file being copied removed. A disk that the run wrote is on its
// medium all the same: its drive closed it at the last prompt, or the
// last close of the device, as the process ends, flushes it.
[[noreturn]] void end_as_break();

#endif  // DISKFILL_PLATFORM_POSIX_HOST_CRITICAL_ERROR_H_
