// Everything that the host layer keeps between calls, in one place: the
// drives (each with its own listings, room and search), the files open
// through them, and what the transfers and the keyboard keep. A module
// reaches its own part through the accessor that its header declares
// (drive_table(), open_files() ...), defined here, so that no module
// depends on this one; only the seam (platform.cc) reaches in. Tests start
// from a fresh state with reset_host_state(). What the signal handlers read
// is apart, in signal_state.h.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_STATE_H_
#define DISKFILL_PLATFORM_POSIX_HOST_STATE_H_

#include "platform/platform.h"
#include "platform/posix/dos_time.h"
#include "platform/posix/drive.h"
#include "platform/posix/drives.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/open_file.h"
#include "platform/posix/transfer.h"

struct HostState {
  DriveTable drives;
  OpenFiles files;
  Drive* searching = nullptr;  // the drive of the last Find first
  SearchRecord record = {};    // the one that Find first and Find next fill
  RecentTimes times;
  KeyboardState keyboard;
  TransferState transfer;
};

HostState& host_state();

// Forgets the drives and everything learned of them, and the file being
// written; the next use of a drive reads its variables again.
void reset_host_state();

#endif  // DISKFILL_PLATFORM_POSIX_HOST_STATE_H_
