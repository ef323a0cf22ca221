/*
 * Support code for the fuzz targets. Raw input becomes a list of lines, failure details are
 * rendered with unprintable bytes escaped, and a failed property is reported in one write before
 * the process aborts.
 */
#include "tests/fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void fuzz_fail(const char* file, int line, const char* condition, const std::string& detail) {
  std::string message = std::string("property failed: ") + condition + "\n  at " + file + ":" +
                        std::to_string(line) + "\n  " + detail + "\n";
  ssize_t ignored = write(2, message.data(), message.size());
  (void)ignored;
  abort();
}

std::vector<std::string> input_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
      continue;
    }
    line += static_cast<char>(data[i]);
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

std::string shown(const std::string& text) {
  std::string out = "'";
  for (unsigned char c : text) {
    // A backslash is doubled so that a literal \x01 in a text cannot be mistaken for an escaped
    // byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out + "'";
}

std::string shown(const char* text) { return text ? shown(std::string(text)) : "null"; }

unsigned long leading_number(const std::string& text, unsigned long limit) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so a long run of digits stops early: with limit 8, "12" reaches
    // 12 and gives 8.
    if (value > limit)
      return limit;
  }
  return value;
}
