// The command tail that DOS leaves in the PSP, and its words: both programs
// read their arguments from it. Inline, so that neither image grows.
#ifndef DISKFILL_PLATFORM_DOS_TAIL_H_
#define DISKFILL_PLATFORM_DOS_TAIL_H_

#include <string.h>

#include "platform/dos/psp.h"

const unsigned kTailSize = 128;

// The tail as typed, terminated, into kTailSize bytes.
inline void copy_tail(char* line) {
  unsigned length = psp.tail_length < kTailSize ? psp.tail_length : kTailSize - 1;
  memcpy(line, psp.tail, length);
  line[length] = '\0';
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next word at *at, words being parted by blanks and tabs; null at the
// end. *at is left on what follows the word, so the rest stays whole.
inline char* next_word(char** at) {
  char* p = *at;
  while (is_blank(*p))
    ++p;
  if (!*p)
    return nullptr;
  char* word = p;
  while (*p && !is_blank(*p))
    ++p;
  *at = p;
  return word;
}

// Terminates the word that next_word gave, and moves *at past it.
inline void end_word(char** at) {
  if (**at) {
    **at = '\0';
    ++*at;
  }
}

#endif  // DISKFILL_PLATFORM_DOS_TAIL_H_
