/*
 * Converts the 11-byte name field of a directory entry to text and back, and tells some entries by
 * their attribute or name bytes. Text on its way to a field is split at the first dot, and each
 * part is checked against a table built at compile time as it is copied. Nothing is kept between
 * calls; the caller owns the buffers.
 */
#include "platform/posix/fat/fat_entry.h"

#include <string.h>

#include "platform/letters.h"
#include "platform/platform.h"

namespace {

// Control characters and the ones DOS keeps out of names.
constexpr bool is_name_char(unsigned char c) {
  if (c < 0x20 || c == 0x7F)
    return false;
  // The dot is barred too, so "A.B.C" fails on its extension "B.C".
  for (const char* barred = "\"*+,./:;<=>?[\\]|"; *barred != '\0'; ++barred)
    if (c == static_cast<unsigned char>(*barred))
      return false;
  return true;
}

// Whether a name may hold each byte, in a table: every byte of every name
// passes through it.
struct NameBytes {
  bool allowed[256];
};

constexpr NameBytes name_bytes() {
  NameBytes bytes = {};
  // An int, as an unsigned char would wrap at 255 and never end the loop.
  for (int c = 0; c < 256; ++c)
    bytes.allowed[c] = is_name_char(static_cast<unsigned char>(c));
  return bytes;
}

constexpr NameBytes kNameBytes = name_bytes();

// Copies a part of text into field, as DOS would store it: a blank
// anywhere but first.
bool fill_part(const char* text, size_t length, size_t room, uint8_t* field) {
  if (length == 0 || length > room || text[0] == ' ')
    return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned before it is an index: where char is signed, E5h would be negative.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kNameBytes.allowed[c])
      return false;
    field[i] = static_cast<uint8_t>(to_upper(c));
  }
  return true;
}

}  // namespace

bool is_long_name_entry(const uint8_t* entry) {
  return (entry[kEntryAttributes] & 0x3F) == kAttrLongName;
}

bool is_dot_entry(const uint8_t* entry) {
  return memcmp(entry, ".          ", kShortNameBytes) == 0 ||
         memcmp(entry, "..         ", kShortNameBytes) == 0;
}

void short_name_text(const uint8_t* entry, char text[kShortNameText]) {
  size_t base = kBaseBytes;
  while (base > 0 && entry[base - 1] == ' ')
    --base;
  size_t ext = kShortNameBytes - kBaseBytes;
  while (ext > 0 && entry[kBaseBytes + ext - 1] == ' ')
    --ext;
  size_t length = 0;
  for (size_t i = 0; i < base; ++i)
    text[length++] = static_cast<char>(entry[i]);
  if (base > 0 && entry[0] == kEntryE5)
    text[0] = static_cast<char>(kEntryDeleted);
  if (ext > 0) {
    text[length++] = '.';
    for (size_t i = 0; i < ext; ++i)
      text[length++] = static_cast<char>(entry[kBaseBytes + i]);
  }
  text[length] = '\0';
}

bool short_name_field(const char* text, uint8_t field[kShortNameBytes]) {
  // The blanks go in first, as fill_part writes only the bytes it is given. A refused name may
  // leave the field partly filled.
  memset(field, ' ', kShortNameBytes);
  const char* dot = strchr(text, '.');
  size_t base = dot ? static_cast<size_t>(dot - text) : strlen(text);
  if (!fill_part(text, base, kBaseBytes, field))
    return false;
  return !dot ||
         fill_part(dot + 1, strlen(dot + 1), kShortNameBytes - kBaseBytes, field + kBaseBytes);
}

uint8_t short_name_checksum(const uint8_t* field) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte modulo 256: after "A" it is 41h, and "B"
  // makes it A0h + 42h = E2h.
  for (size_t i = 0; i < kShortNameBytes; ++i)
    sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + field[i]);
  return sum;
}
