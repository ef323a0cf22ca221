/*
 * Fills with the low byte of value; start keeps the address returned.
 */
#include <string.h>

void* memset(void* to, int value, size_t size) {
  void* start = to;
  asm volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(value) : "memory");
  return start;
}
