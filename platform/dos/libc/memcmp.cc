/*
 * Compares bytes as unsigned, so 80h ranks above 7Fh; size 0 gives 0.
 */
#include <string.h>

int memcmp(const void* a, const void* b, size_t size) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (; size > 0; --size, ++x, ++y)
    if (*x != *y)
      return *x - *y;
  return 0;
}
