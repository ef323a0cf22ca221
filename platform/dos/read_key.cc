// One key without echo: from the keyboard (or a device) through DOS, or
// byte by byte from a file that standard input was redirected to.
#include "platform/platform.h"

#include <stdio.h>

#include "platform/dos/dos.h"
#include "platform/dos/int21.h"

namespace {

bool after_return = false;

int read_byte() {
  unsigned char byte;
  return dos_read(0, &byte, 1) == 1 ? byte : -1;
}

// By the key-file rule of platform.h.
int key_from_file() {
  int key;
  while ((key = key_file_key(read_byte(), &after_return)) < 0) {
  }
  return key;
}

}  // namespace

int read_key() {
  fflush(stdout);
  if (is_device(0))
    return dos_read_key();
  return key_from_file();
}
