// Standard error: text, and unbuffered in effect: each call goes out whole
// before it returns.
#include "platform/dos/libc/stdio_impl.h"

namespace {

char buffer[128];
DosFile file = {buffer, buffer, buffer + sizeof buffer, 2,
                kStreamOpen | kStreamText | kStreamFlushEach};

}  // namespace

FILE* const stderr = &file;
