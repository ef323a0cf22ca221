/*
 * Gathers its arguments into a va_list and lets vfprintf() format them.
 */
#include <stdarg.h>
#include <stdio.h>

int fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = vfprintf(stream, format, args);
  va_end(args);
  return count;
}
