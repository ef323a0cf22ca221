// LAUNCH: runs a DOS program with its standard error in a file and ends
// with the program's own exit status, for batch files, whose shell can
// neither redirect standard error nor deliver a Ctrl-C from a script.
//
//   LAUNCH [/B:N] errfile program [arguments...]
//
// errfile is created (or emptied) and becomes the program's handle 2.
// program is the file to run, with its extension (DISKFILL.COM); the rest
// of the line is its command tail, exactly as typed. The exit status is the
// program's, so IF ERRORLEVEL sees it; 254 when LAUNCH itself cannot do
// its part (it says why on standard error).
//
// /B:N raises INT 23h (Ctrl-C) at the program's Nth write to a handle of 5
// or above, that is to a file it opened itself, before that write reaches
// DOS. The hook on INT 21h that does it is in place only while the program
// runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/dos/int21.h"
#include "platform/dos/psp.h"
#include "platform/dos/tail.h"

extern "C" void int21_hook();  // hook.S
extern "C" FarPointer old_int21;
extern "C" unsigned short break_countdown;

namespace {

const int kStatusFailed = 254;
const int kDosVector = 0x21;

char line[kTailSize];
char child_tail[128];  // length byte, text, 0Dh
unsigned char blank_fcb[2][37];

[[noreturn]] void fail(const char* what, const char* name) {
  fprintf(stderr, "LAUNCH: %s %s\n", what, name);
  exit(kStatusFailed);
}

[[noreturn]] void usage() {
  fprintf(stderr, "Usage: LAUNCH [/B:N] errfile program [arguments...]\n");
  exit(kStatusFailed);
}

unsigned read_count(const char* text) {
  unsigned count = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    count = count * 10 + (*text - '0');
  return *text ? 0 : count;
}

bool is_break_switch(const char* word) {
  return word[0] == '/' && (word[1] == 'B' || word[1] == 'b') && word[2] == ':';
}

// The tail after the program's name: its blank in front stays, as DOS
// passes it.
void make_tail(const char* rest) {
  size_t length = strlen(rest);
  if (length > 126)
    length = 126;
  child_tail[0] = static_cast<char>(length);
  memcpy(child_tail + 1, rest, length);
  child_tail[1 + length] = '\r';
}

int run(const char* program) {
  ExecBlock block = {0, far_pointer(child_tail), far_pointer(blank_fcb[0]),
                     far_pointer(blank_fcb[1])};
  bool hooked = break_countdown != 0;
  if (hooked) {
    old_int21 = dos_get_vector(kDosVector);
    dos_set_vector(kDosVector, far_pointer(int21_hook));
  }
  int result = dos_exec(program, &block);
  if (hooked)
    dos_set_vector(kDosVector, old_int21);
  return result;
}

}  // namespace

extern "C" [[noreturn]] void start_without_memory() {
  static const char message[] = "LAUNCH: not enough memory\r\n";
  dos_write(2, message, sizeof message - 1);
  dos_exit(kStatusFailed);
}

extern "C" [[noreturn]] void start_program() {
  // The program runs in what this gives back.
  dos_resize_memory(dos_segment(), kSegmentParagraphs);
  copy_tail(line);

  char* at = line;
  char* word = next_word(&at);
  if (word && is_break_switch(word)) {
    end_word(&at);
    break_countdown = static_cast<unsigned short>(read_count(word + 3));
    if (break_countdown == 0)
      usage();
    word = next_word(&at);
  }
  if (!word)
    usage();
  end_word(&at);
  char* error_file = word;
  char* program = next_word(&at);
  if (!program)
    usage();
  make_tail(at);
  end_word(&at);

  int handle = dos_create(error_file);
  if (handle < 0)
    fail("cannot create", error_file);
  if (dos_force_duplicate(handle, 2) != 0)
    fail("cannot write to", error_file);
  dos_close(handle);
  if (run(program) != 0)
    fail("cannot run", program);
  exit(dos_child_status() & 0xFF);
}
