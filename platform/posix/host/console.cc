#include "platform/posix/host/console.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/posix/host/descriptor_stream.h"
#include "platform/posix/host/poll_wait.h"

namespace {

// What code page 437 shows for 00h-1Fh; 0 where the byte passes as it is,
// since tab, line feed, carriage return, bell and backspace act.
const uint16_t kControls[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x0000,  // 00h
    0x0000, 0x0000, 0x0000, 0x2642, 0x2640, 0x0000, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
};

// What code page 437 shows for 80h-FFh.
const uint16_t kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88h
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98h
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8h
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8h
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8h
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8h
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8h
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8h
};

// Every byte becomes at most this many.
const size_t kWidest = 3;
const size_t kChunk = 1024;

uint16_t shown_as(unsigned char byte) {
  if (byte < 0x20)
    return kControls[byte];
  if (byte >= 0x80)
    return kHigh[byte - 0x80];
  return 0;
}

// Translates size bytes into out (kWidest * size bytes); the length written.
size_t translate(const unsigned char* in, size_t size, char* out) {
  char* end = out;
  for (size_t i = 0; i < size; ++i) {
    uint16_t code = shown_as(in[i]);
    if (code == 0) {
      *end++ = static_cast<char>(in[i]);
    } else if (code < 0x800) {
      *end++ = static_cast<char>(0xC0 | (code >> 6));
      *end++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *end++ = static_cast<char>(0xE0 | (code >> 12));
      *end++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *end++ = static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return static_cast<size_t>(end - out);
}

// Until fd can take more; false when it cannot be waited on.
bool wait_for_room(int fd) { return poll_wait(fd, POLLOUT, -1) > 0; }

// All of data, also when another program that shares the terminal or pipe
// left it non-blocking: a full one is waited for, as a blocking one is.
size_t write_waiting(int fd, const char* data, size_t size) {
  size_t done = 0;
  for (;;) {
    errno = 0;
    done += write_fully(fd, data + done, size - done);
    bool would_block = errno == EAGAIN || errno == EWOULDBLOCK;
    if (done == size || !would_block || !wait_for_room(fd))
      return done;
  }
}

// A short count tells stdio that the write failed, so ferror sees it.
ssize_t write_console(void* cookie, const char* data, size_t size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  char out[kWidest * kChunk];
  size_t done = 0;
  while (done < size) {
    size_t chunk = size - done < kChunk ? size - done : kChunk;
    size_t length = translate(in + done, chunk, out);
    if (write_waiting(fd, out, length) != length)
      return static_cast<ssize_t>(done);
    done += chunk;
  }
  return static_cast<ssize_t>(size);
}

FILE* open_console(int fd) {
  cookie_io_functions_t functions = {};
  functions.write = write_console;
  return fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", functions);
}

}  // namespace

void install_console() {
  static bool installed = false;
  if (installed)
    return;
  FILE* out = open_console(STDOUT_FILENO);
  FILE* err = open_console(STDERR_FILENO);
  if (!out || !err) {
    if (out)
      fclose(out);
    if (err)
      fclose(err);
    return;
  }
  // By line whatever it is, so that a run killed keeps every line it printed.
  setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  setvbuf(err, nullptr, _IONBF, 0);
  // The streams they replace stay open, since closing them would close
  // fd 1 and fd 2; exit() flushes the new ones with every other stream.
  fflush(stdout);
  fflush(stderr);
  stdout = out;
  stderr = err;
  installed = true;
}
