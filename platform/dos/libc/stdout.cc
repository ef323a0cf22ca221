// Standard output: text, buffered; the start-up makes it flush after every
// call when it is a character device.
#include "platform/dos/libc/stdio_impl.h"

namespace {

char buffer[512];
DosFile file = {buffer, buffer, buffer + sizeof buffer, 1, kStreamOpen | kStreamText};

}  // namespace

FILE* const stdout = &file;
