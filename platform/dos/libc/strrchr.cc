/*
 * Finds the last match in one forward pass, the terminator included.
 */
#include <string.h>

char* strrchr(const char* text, int c) {
  const char* found = nullptr;
  for (;; ++text) {
    if (*text == static_cast<char>(c))
      found = text;
    if (!*text)
      return const_cast<char*>(found);
  }
}
