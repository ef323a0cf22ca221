// Streams of the host layer's own, over a descriptor.
#ifndef DISKFILL_PLATFORM_POSIX_DESCRIPTOR_STREAM_H_
#define DISKFILL_PLATFORM_POSIX_DESCRIPTOR_STREAM_H_

#include <stddef.h>
#include <stdio.h>

#include <sys/types.h>

// Writes all of data, again after an interrupted write: the bytes written,
// fewer when a write failed. With at, the bytes go there (pwrite) and *at
// moves past them; without, to the descriptor's position.
size_t write_fully(int fd, const char* data, size_t size, off_t* at = nullptr);

// A stream through functions whose fileno() gives fd: a host descriptor,
// or a handle of the open files' own (open_file.h). An allocation that
// fails in one of them is that call's failure (a write takes nothing),
// never an exception into the stdio of the core.
FILE* descriptor_stream(void* cookie, const char* mode, const cookie_io_functions_t& functions,
                        int fd);

#endif  // DISKFILL_PLATFORM_POSIX_DESCRIPTOR_STREAM_H_
