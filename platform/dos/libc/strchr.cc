/*
 * Finds the first match; searching for zero gives the terminator's address.
 */
#include <string.h>

char* strchr(const char* text, int c) {
  for (;; ++text) {
    if (*text == static_cast<char>(c))
      return const_cast<char*>(text);
    if (!*text)
      return nullptr;
  }
}
