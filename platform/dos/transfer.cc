// Moving the bytes of one open file into another: DOS has no faster way
// than the buffer.
#include "platform/platform.h"

TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count) {
  return transfer_blocks(in, out, buffer, count);
}
