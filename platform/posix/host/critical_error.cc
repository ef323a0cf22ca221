#include "platform/posix/host/critical_error.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/letters.h"
#include "platform/platform.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/host/keyboard.h"

namespace {

const char* words_for(DiskTrouble trouble) {
  return trouble == DiskTrouble::kNotReady ? "Not ready" : "General failure";
}

// The key, with an extended key's scan code read with it, so that the
// scan code never answers a later question.
int answer_key() {
  int key = keyboard_key();
  if (key == kKeyExtended)
    keyboard_key();
  return to_upper(key);
}

}  // namespace

CriticalAnswer critical_error(DiskTrouble trouble, char letter) {
  fprintf(stderr, "%s reading drive %c\n", words_for(trouble), letter);
  for (;;) {
    fputs("Abort, Retry, Fail?", stderr);
    int key = answer_key();
    fputs("\n", stderr);
    if (key == 'A')
      return CriticalAnswer::kAbort;
    if (key == 'R')
      return CriticalAnswer::kRetry;
    if (key == 'F' || key == kKeyEsc)
      return CriticalAnswer::kFail;
  }
}

void end_as_break() {
  fflush(stdout);
  // By SIGINT even where it was ignored from the start: the user asked.
  end_run_by(SIGINT);
  _exit(128 + SIGINT);
}
