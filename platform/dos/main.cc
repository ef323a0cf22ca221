// The start-up in C++: memory, standard output, Ctrl-C, and the command
// tail split into argv.
#include <stdlib.h>

#include "driver/diskfill.h"
#include "platform/dos/dos.h"
#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"
#include "platform/dos/psp.h"

namespace {

const int kMaxArguments = 64;  // a 127-character tail holds no more
const unsigned kEnvironmentLimit = 0x8000;

char default_name[] = "DISKFILL";
char program_path[128];
char tail[128];
char* arguments[kMaxArguments + 2];

unsigned char far_byte(unsigned short segment, unsigned offset) {
  unsigned char value;
  asm("mov %w1, %%fs\n\t"
      "movb %%fs:(%2), %0"
      : "=q"(value)
      : "r"(segment), "r"(offset));
  return value;
}

// DOS 3 and later put the program's full path behind the environment's
// strings and a word count.
char* program_argument(unsigned short environment) {
  if ((dos_version() & 0xFF) < 3 || environment == 0)
    return default_name;
  unsigned offset = 0;
  while (offset < kEnvironmentLimit && far_byte(environment, offset) != 0) {
    while (offset < kEnvironmentLimit && far_byte(environment, offset) != 0)
      ++offset;
    ++offset;
  }
  offset += 3;  // the empty string that ends them and the count
  unsigned length = 0;
  while (offset < kEnvironmentLimit && length + 1 < sizeof program_path &&
         (program_path[length] = far_byte(environment, offset + length)) != 0)
    ++length;
  program_path[length] = '\0';
  return length > 0 && offset < kEnvironmentLimit ? program_path : default_name;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a copy of the command tail at blanks and tabs, after argv[0].
int split_tail() {
  unsigned length = psp.tail_length < sizeof tail ? psp.tail_length : sizeof tail - 1;
  for (unsigned i = 0; i < length; ++i)
    tail[i] = psp.tail[i];
  tail[length] = '\0';
  int count = 1;
  char* at = tail;
  while (count <= kMaxArguments) {
    while (is_blank(*at))
      *at++ = '\0';
    if (!*at)
      break;
    arguments[count++] = at;
    while (*at && !is_blank(*at))
      ++at;
  }
  arguments[count] = nullptr;
  return count;
}

}  // namespace

extern "C" [[noreturn]] void start_without_memory() {
  static const char message[] = "Not enough memory.\r\n";
  dos_write(2, message, sizeof message - 1);
  dos_exit(kStatusDriveError);
}

extern "C" [[noreturn]] void start_program() {
  // The rest goes back to DOS.
  dos_resize_memory(dos_segment(), kSegmentParagraphs);
  if (is_device(1))
    stdout->flags |= kStreamFlushEach;
  install_break_handler();
  arguments[0] = program_argument(psp.environment);
  int count = split_tail();
  exit(diskfill_main(count, arguments));
}
