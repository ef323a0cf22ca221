// The start-up in C++: memory, standard output, Ctrl-C, and the command
// tail split into argv.
#include <stdlib.h>

#include "driver/diskfill.h"
#include "driver/exit_status.h"
#include "platform/dos/dos.h"
#include "platform/dos/int21.h"
#include "platform/dos/libc/stdio_impl.h"
#include "platform/dos/psp.h"
#include "platform/dos/tail.h"

namespace {

const int kMaxArguments = 64;  // a 127-character tail holds no more
const unsigned kEnvironmentLimit = 0x8000;

char default_name[] = "DISKFILL";
char program_path[128];
char tail[kTailSize];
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
  // The empty string that ends them, then the count of strings that follow.
  if (offset + 3 >= kEnvironmentLimit || far_byte(environment, offset + 1) == 0)
    return default_name;
  offset += 3;
  unsigned length = 0;
  while (offset < kEnvironmentLimit && length + 1 < sizeof program_path &&
         (program_path[length] = far_byte(environment, offset + length)) != 0)
    ++length;
  program_path[length] = '\0';
  return length > 0 ? program_path : default_name;
}

// Splits a copy of the command tail into words, after argv[0].
int split_tail() {
  copy_tail(tail);
  int count = 1;
  char* at = tail;
  char* word;
  while (count <= kMaxArguments && (word = next_word(&at)) != nullptr) {
    end_word(&at);
    arguments[count++] = word;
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
