/*
 * Formats to stdout by handing its arguments to vfprintf() as a va_list.
 */
#include <stdarg.h>
#include <stdio.h>

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = vfprintf(stdout, format, args);
  va_end(args);
  return count;
}
