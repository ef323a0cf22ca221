// Stand-ins until the host counts directory entries: no limit is known, so
// the loop counts none, as before.
#include "platform/platform.h"

bool directory_room(const char*, DirectoryRoom*) { return false; }

long entries_needed(const char*, const char*) { return 1; }
