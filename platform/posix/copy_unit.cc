#include "platform/platform.h"

// Measured against the host's own copy of a 1 GiB file: see bench/.
extern const size_t kCopyUnit = 64 * 1024;
