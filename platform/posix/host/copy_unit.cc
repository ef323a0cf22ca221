#include "platform/platform.h"

// The buffer's unit, for what the kernel's copy leaves to it (another file
// system, a file that grew); 64 KiB was the fastest against the host's own
// copy when every byte went through it.
extern const size_t kCopyUnit = 64 * 1024;
