#include "platform/posix/seam/host_state.h"

#include "platform/platform.h"
#include "platform/posix/drive/transfer.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/host/keyboard.h"

// Made after the table of open files, so that it goes first at the end:
// a drive that goes may still let a file of its own go from the table.
HostState& host_state() {
  open_files();
  static HostState state;
  return state;
}

void reset_host_state() {
  output_finished();
  host_state() = HostState();
  open_files() = OpenFiles();
  recent_times() = RecentTimes();
  keyboard_state() = KeyboardState();
  TransferState& transfer = transfer_state();
  transfer = {{}, transfer.kernel_copy};
}

DriveTable& drive_table() { return host_state().drives; }
