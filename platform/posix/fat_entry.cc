/*
 * Turns the names in FAT directory entries into text and back, and tells the kinds of entry apart.
 * Short names go to and from their blank-padded field, upper-cased and checked against a table on
 * the way in. Long names are gathered by LongNameRun, which has to be fed entries in directory
 * order: add() follows the run down to its short entry, and take() then gives the name if it is
 * whole and storable.
 */
#include "platform/posix/fat_entry.h"

#include <string.h>

#include "platform/letters.h"
#include "platform/platform.h"

namespace {

// Control characters and the ones DOS keeps out of names.
constexpr bool is_name_char(unsigned char c) {
  if (c < 0x20 || c == 0x7F)
    return false;
  for (const char* barred = "\"*+,./:;<=>?[\\]|"; *barred != '\0'; ++barred)
    if (c == static_cast<unsigned char>(*barred))
      return false;
  // Bytes from 0x80 on pass, and so does the blank, whose place fill_part checks.
  return true;
}

// Whether a name may hold each byte, in a table: every byte of every name
// passes through it.
struct NameBytes {
  bool allowed[256];
};

constexpr NameBytes name_bytes() {
  NameBytes bytes = {};
  // An int counter, since an unsigned char would wrap at 255 and never end the loop.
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
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kNameBytes.allowed[c])
      return false;
    field[i] = static_cast<uint8_t>(to_upper(c));
  }
  return true;
}

bool is_live_short_entry(const uint8_t* entry) {
  return entry[0] != kEntryEnd && entry[0] != kEntryDeleted && !is_long_name_entry(entry) &&
         (entry[kEntryAttributes] & kAttrVolume) == 0;
}

}  // namespace

// The top two attribute bits are ignored here; LongNameRun::add then asks for the exact value.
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
  // A first byte of E5h would mark the entry deleted, so such a name is stored with a substitute,
  // turned back here.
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
  memset(field, ' ', kShortNameBytes);
  const char* dot = strchr(text, '.');
  size_t base = dot ? static_cast<size_t>(dot - text) : strlen(text);
  if (!fill_part(text, base, kBaseBytes, field))
    return false;
  // Splits at the first dot, so "A.B.C" fails on the second one, a barred character, and "A."
  // fails on its empty extension. A failed call may leave the field partly filled.
  return !dot ||
         fill_part(dot + 1, strlen(dot + 1), kShortNameBytes - kBaseBytes, field + kBaseBytes);
}

uint8_t short_name_checksum(const uint8_t* field) {
  uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte, modulo 256: a sum of 01h becomes 80h
  // before the addition.
  for (size_t i = 0; i < kShortNameBytes; ++i)
    sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + field[i]);
  return sum;
}

// A name of 20 units comes as entry 2, flagged as last, then entry 1, then the short entry. They
// take expected_ to 2, then 1, and the short entry completes the run if its checksum matches.
// Anything out of step drops the run.
void LongNameRun::add(const uint8_t* entry) {
  complete_ = false;
  if (!is_long_name_entry(entry) || entry[0] == kEntryDeleted) {
    complete_ =
        expected_ == 1 && is_live_short_entry(entry) && short_name_checksum(entry) == checksum_;
    expected_ = 0;
    return;
  }
  uint32_t number = entry[0] & kLongNumber;
  bool first = entry[0] & kLastLongEntry;
  bool well_formed = entry[kEntryAttributes] == kAttrLongName && entry[kLongType] == 0 &&
                     entry_word(entry, kEntryCluster) == 0;
  if (first && well_formed && number >= 1 && number <= kMaxLongEntries) {
    count_ = number;
    checksum_ = entry[kLongChecksum];
    units_.assign(number * kLongNameUnits, u'\0');
  } else if (first || !well_formed || expected_ < 2 || number != expected_ - 1 ||
             entry[kLongChecksum] != checksum_) {
    expected_ = 0;
    return;
  }
  for (uint32_t i = 0; i < kLongNameUnits; ++i)
    units_[(number - 1) * kLongNameUnits + i] = char16_t(entry_word(entry, kLongUnitsAt[i]));
  // expected_ is one above the number that comes next: 1 once the run is whole.
  expected_ = number;
}

// Holds only straight after the short entry was added; on false, name and entries stay untouched,
// which FatImage::remove relies on for its count of 0.
bool LongNameRun::take(std::u16string* name, uint32_t* entries) const {
  if (!complete_)
    return false;
  size_t length = units_.find(u'\0');
  if (length == std::u16string::npos)
    length = units_.size();
  // The last entry of the run holds at least one unit of the name.
  if (length == 0 || length <= (count_ - 1) * kLongNameUnits)
    return false;
  std::u16string found(units_, 0, length);
  if (!is_storable_long_name(found))
    return false;
  *name = std::move(found);
  *entries = count_;
  return true;
}

bool is_barred_in_long_name(char32_t code) {
  // The bound of 0x80 comes before the cast, which would otherwise cut U+012A down to an asterisk.
  return code < 0x20 || (code < 0x80 && strchr("\"*/:<>?\\|", static_cast<char>(code)));
}

bool is_storable_long_name(const std::u16string& units) {
  if (units.empty() || units.size() > kMostLongNameUnits ||
      units.find_first_not_of(u'.') == std::u16string::npos)
    return false;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (is_barred_in_long_name(unit))
      return false;
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A high surrogate and the low one after it pass as a pair; either one alone is refused below.
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (high || low)
      return false;
  }
  return true;
}

std::string utf8_from_utf16(const std::u16string& units) {
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t code = units[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // D83Dh DE00h gives 10000h + F400h + 200h = 1F600h.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // An unpaired surrogate has no UTF-8 form, so the replacement character stands in for it.
      code = 0xFFFD;
    }
    if (code < 0x80) {
      text += char(code);
    } else if (code < 0x800) {
      text += char(0xC0 | code >> 6);
      text += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += char(0xE0 | code >> 12);
      text += char(0x80 | (code >> 6 & 0x3F));
      text += char(0x80 | (code & 0x3F));
    } else {
      text += char(0xF0 | code >> 18);
      text += char(0x80 | (code >> 12 & 0x3F));
      text += char(0x80 | (code >> 6 & 0x3F));
      text += char(0x80 | (code & 0x3F));
    }
  }
  return text;
}
