// The program's entry, shared by both platforms' start-up.
#ifndef DISKFILL_DRIVER_DISKFILL_H_
#define DISKFILL_DRIVER_DISKFILL_H_

// Exit statuses.
enum : int {
  kStatusOk = 0,
  kStatusTooManyArguments = 1,
  kStatusMissingArgument = 2,  // also a destination that names no drive
  kStatusCopyFailed = 3,       // a file could not be copied
  kStatusDriveError = 4,       // a drive without free space, a source directory or drive
                               // that is not there, or no memory for the list
  kStatusOutputFailed = 5,     // standard output could not be written
};

// argv[0] is the program's path in DOS form; the arguments must be
// writable, since the destination is upper-cased in place.
int diskfill_main(int argc, char** argv);

void print_usage(const char* program_name);

#endif  // DISKFILL_DRIVER_DISKFILL_H_
