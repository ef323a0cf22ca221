// The host's start-up: a DOS console and the DOS form of argument 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver/diskfill.h"
#include "driver/exit_status.h"
#include "platform/posix/host/console.h"
#include "platform/posix/host/interrupt.h"

namespace {

char default_name[] = "diskfill";

// What the run needs to begin with, beyond what the loader took: with less,
// the host layer could not even throw its failures to where they are
// caught (the C++ runtime's own reserve for that came from the same heap).
const size_t kStartRoom = 128 * 1024;

bool has_room_to_start() {
  void* volatile room = malloc(kStartRoom);
  bool had = room != nullptr;
  free(room);
  return had;
}

// The program's name without the POSIX directories in front of it.
char* program_argument(char* path) {
  if (!path)
    return default_name;
  char* slash = strrchr(path, '/');
  char* name = slash ? slash + 1 : path;
  return *name ? name : default_name;
}

}  // namespace

int main(int argc, char** argv) {
  install_console();
  install_interrupt_handlers();
  // A copy, so argv itself is left as the system gave it; the strings stay
  // writable, since the entry upper-cases the destination in place.
  int count = argc > 0 ? argc : 1;
  char** args = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  // As DISKFILL.COM says when DOS gives it too little memory to start in.
  if (!args || !has_room_to_start()) {
    fputs("Not enough memory.\n", stderr);
    return kStatusDriveError;
  }
  for (int i = 0; i < argc; ++i)
    args[i] = argv[i];
  args[0] = program_argument(args[0]);
  int status = diskfill_main(count, args);
  free(args);
  return status;
}
