// The heap, the sort and the end of the program.
#ifndef DISKFILL_DOS_STDLIB_H_
#define DISKFILL_DOS_STDLIB_H_

#include <stddef.h>

extern "C" {

void* malloc(size_t size);
void* realloc(void* block, size_t size);
void free(void* block);

void qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));

[[noreturn]] void exit(int status);

}  // extern "C"

#endif  // DISKFILL_DOS_STDLIB_H_
