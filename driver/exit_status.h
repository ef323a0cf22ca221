// The program's exit statuses, for the entry, the loop and the start-ups.
#ifndef DISKFILL_DRIVER_EXIT_STATUS_H_
#define DISKFILL_DRIVER_EXIT_STATUS_H_

enum : int {
  kStatusOk = 0,
  kStatusTooManyArguments = 1,
  kStatusMissingArgument = 2,  // also a destination that names no drive
  kStatusCopyFailed = 3,       // a file could not be copied
  kStatusDriveError = 4,       // a drive without free space, a source directory or drive
                               // that is not there, or no memory for the list
  kStatusOutputFailed = 5,     // standard output could not be written
};

#endif  // DISKFILL_DRIVER_EXIT_STATUS_H_
