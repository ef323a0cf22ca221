// Copies one file byte for byte and gives the copy its source's date and time.
#ifndef DISKFILL_COPY_COPY_FILE_H_
#define DISKFILL_COPY_COPY_FILE_H_

#include <stdlib.h>

#include "platform/platform.h"

// Results below zero; zero or more is the number of bytes copied.
enum : long {
  kCopyNoSource = -1,       // the source could not be opened
  kCopyNoDestination = -2,  // the destination could not be created
  kCopyNoMemory = -3,       // no transfer buffer; nothing was created
  kCopyWriteFailed = -4,    // a write, flush or close failed or fell short
  kCopyReadFailed = -5,     // reading the source failed
  kCopySameFile = -6,       // both paths name one file; nothing was opened
  kCopyDriveRefused = -7,   // no new file can be made on that drive now
};

typedef void* (*Allocate)(size_t size);

// Either path may be null (a path too long to compose): it is never opened.
// On every failure after the destination was created it is removed again.
FileSize copy_file(const char* source, const char* destination,
                   Allocate allocate = malloc);

#endif  // DISKFILL_COPY_COPY_FILE_H_
