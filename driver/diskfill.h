// The program's entry, shared by both platforms' start-up.
#ifndef DISKFILL_DRIVER_DISKFILL_H_
#define DISKFILL_DRIVER_DISKFILL_H_

// argv[0] is the program's path in DOS form; the arguments must be
// writable, since the destination is upper-cased in place.
int diskfill_main(int argc, char** argv);

void print_usage(const char* program_name);

#endif  // DISKFILL_DRIVER_DISKFILL_H_
