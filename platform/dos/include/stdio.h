// The stream subset of the DOS runtime: handles wrapped in small buffers.
#ifndef DISKFILL_DOS_STDIO_H_
#define DISKFILL_DOS_STDIO_H_

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)

extern "C" {

typedef struct DosFile FILE;

extern FILE* const stdout;
extern FILE* const stderr;

size_t fread(void* data, size_t size, size_t count, FILE* stream);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream);
int fflush(FILE* stream);
int fclose(FILE* stream);
int ferror(FILE* stream);
int fileno(FILE* stream);

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(FILE* stream, const char* format, va_list args);

}  // extern "C"

#endif  // DISKFILL_DOS_STDIO_H_
