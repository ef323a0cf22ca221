// What the seam keeps between calls: the drives (each with its own
// listings, room and search) and the search record. Each layer below keeps
// its own part behind the accessor that its header declares (open_files(),
// recent_times() ...); tests start from a fresh state of them all with
// reset_host_state(). What the signal handlers read is apart, in
// signal_state.h.
#ifndef DISKFILL_PLATFORM_POSIX_SEAM_HOST_STATE_H_
#define DISKFILL_PLATFORM_POSIX_SEAM_HOST_STATE_H_

#include "platform/platform.h"
#include "platform/posix/drive/drive.h"
#include "platform/posix/drive/open_file.h"
#include "platform/posix/seam/drive_table.h"

struct HostState {
  DriveTable drives;
  Drive* searching = nullptr;  // the drive of the last Find first
  SearchRecord record = {};    // the one that Find first and Find next fill
};

HostState& host_state();

// Forgets the drives and everything learned of them, and the file being
// written; the next use of a drive reads its variables again.
void reset_host_state();

#endif  // DISKFILL_PLATFORM_POSIX_SEAM_HOST_STATE_H_
