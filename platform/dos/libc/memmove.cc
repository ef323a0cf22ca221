#include <string.h>

void* memmove(void* to, const void* from, size_t size) {
  char* out = static_cast<char*>(to);
  const char* in = static_cast<const char*>(from);
  if (out <= in || out >= in + size)
    return memcpy(to, from, size);
  // Overlapping with the source in front: copy from the end backwards.
  while (size-- > 0)
    out[size] = in[size];
  return to;
}
