#include <stdlib.h>

#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"

// DOS closes the handles but knows nothing of the buffers.
void exit(int status) {
  stream_flush_all();
  dos_exit(status);
}
