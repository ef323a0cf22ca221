/*
 * Counts the bytes before the terminator by walking a second pointer.
 */
#include <string.h>

size_t strlen(const char* text) {
  const char* end = text;
  while (*end)
    ++end;
  return end - text;
}
