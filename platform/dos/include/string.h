// The string functions the program uses; the compiler may call the mem*
// ones by itself.
#ifndef DISKFILL_DOS_STRING_H_
#define DISKFILL_DOS_STRING_H_

#include <stddef.h>

extern "C" {

void* memcpy(void* to, const void* from, size_t size);
void* memmove(void* to, const void* from, size_t size);
void* memset(void* to, int value, size_t size);
int memcmp(const void* a, const void* b, size_t size);
size_t strlen(const char* text);
int strcmp(const char* a, const char* b);
char* strchr(const char* text, int c);
char* strrchr(const char* text, int c);

}  // extern "C"

#endif  // DISKFILL_DOS_STRING_H_
