/*
 * Orders two strings by their first differing byte, taken as unsigned.
 */
#include <string.h>

int strcmp(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
