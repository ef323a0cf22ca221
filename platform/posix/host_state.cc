/*
 * Holds the host layer's single state object, built at first use, and hands out references to its
 * parts.
 */
#include "platform/posix/host_state.h"

#include "platform/platform.h"
#include "platform/posix/signal_state.h"

SignalState signal_state = {{}, -1, false, 0, 0, 0, {}, {}, 0};

HostState& host_state() {
  static HostState state;
  return state;
}

void reset_host_state() {
  output_finished();
  HostState& state = host_state();
  bool kernel_copy = state.transfer.kernel_copy;
  // Assigned in place, so references from the accessors stay valid; kernel_copy alone is carried
  // over from the old state.
  state = HostState();
  state.transfer.kernel_copy = kernel_copy;
}

DriveTable& drive_table() { return host_state().drives; }
OpenFiles& open_files() { return host_state().files; }
TransferState& transfer_state() { return host_state().transfer; }
RecentTimes& recent_times() { return host_state().times; }
KeyboardState& keyboard_state() { return host_state().keyboard; }
