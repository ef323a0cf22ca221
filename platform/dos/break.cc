// Ctrl-C and Ctrl-Break: DOS's own handler would end the run and leave the
// file being copied half written on the disk.
#include "platform/dos/dos.h"

#include <stdlib.h>
#include <string.h>

#include "platform/dos/int21.h"

extern "C" void break_entry();  // break_entry.S: sets up the segments, calls end_by_break

namespace {

const int kBreakVector = 0x23;

int partial_handle = -1;
char partial_path[128];

}  // namespace

void set_partial_output(int handle, const char* path) {
  size_t length = strlen(path);
  // A path cut short might name another file.
  if (length >= sizeof partial_path)
    return;
  memcpy(partial_path, path, length + 1);
  partial_handle = handle;
}

void clear_partial_output() { partial_handle = -1; }

void install_break_handler() { dos_set_vector(kBreakVector, far_pointer(break_entry)); }

// DOS restores the old vector from the PSP when the program ends.
extern "C" [[noreturn]] void end_by_break() {
  if (partial_handle >= 0) {
    dos_close(partial_handle);
    dos_delete(partial_path);
  }
  exit(kStatusInterrupted);
}
