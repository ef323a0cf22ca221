// Moving the bytes of one open file into another, a block at a time.
#include "platform/platform.h"

TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count) {
  size_t got;
  while ((got = fread(buffer, 1, kCopyUnit, in)) != 0) {
    *count += static_cast<FileSize>(got);
    if (fwrite(buffer, got, 1, out) != 1)
      return kTransferWriteFailed;
  }
  return ferror(in) ? kTransferReadFailed : kTransferDone;
}
