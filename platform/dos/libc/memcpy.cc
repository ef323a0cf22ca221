/*
 * Copies upwards by rep movsb, which advances to, so start keeps the result.
 */
#include <string.h>

void* memcpy(void* to, const void* from, size_t size) {
  void* start = to;
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
  return start;
}
