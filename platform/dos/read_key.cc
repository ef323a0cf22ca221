// One key without echo: from the keyboard (or a device) through DOS, or
// byte by byte from a file that standard input was redirected to.
#include "platform/platform.h"

#include <stdio.h>

#include "platform/dos/dos.h"
#include "platform/dos/int21.h"

namespace {

const int kEnter = 0x0D;
const int kLineFeed = 0x0A;
const int kEsc = 0x1B;

bool after_return = false;

int read_byte() {
  unsigned char byte;
  return dos_read(0, &byte, 1) == 1 ? byte : -1;
}

// A line ends in CR LF or in LF alone: each line end is one Enter. The end
// of the file is Esc, so that a script that runs out of answers ends the run.
int key_from_file() {
  int byte = read_byte();
  if (byte == kLineFeed && after_return)
    byte = read_byte();
  after_return = byte == kEnter;
  if (byte < 0)
    return kEsc;
  return byte == kLineFeed ? kEnter : byte;
}

}  // namespace

int read_key() {
  fflush(stdout);
  if (is_device(0))
    return dos_read_key();
  return key_from_file();
}
