// What the fuzz targets share: an input read as lines, and a property check
// that stops the run with what it saw.
#ifndef DISKFILL_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define DISKFILL_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Writes straight to descriptor 2, since a target may have taken over the
// stderr stream, and aborts so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* file, int line, const char* condition,
                            const std::string& detail);

#define FUZZ_CHECK(condition, detail)                      \
  do {                                                     \
    if (!(condition))                                      \
      fuzz_fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

// The input split at line feeds; a last line without one counts too.
std::vector<std::string> input_lines(const uint8_t* data, size_t size);

// A text with its bytes made visible: "\x01", "\\", and so on.
std::string shown(const std::string& text);
std::string shown(const char* text);

// The decimal number at the start of text, at most limit; 0 when none.
unsigned long leading_number(const std::string& text, unsigned long limit);

#endif  // DISKFILL_TESTS_FUZZ_FUZZ_SUPPORT_H_
