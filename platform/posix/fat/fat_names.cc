#include "platform/posix/fat/fat_names.h"

#include <string.h>

#include "platform/letters.h"
#include "platform/platform.h"
#include "platform/posix/fat/fat_entry.h"
#include "platform/posix/host/dos_name.h"

namespace {

bool is_live_short_entry(const uint8_t* entry) {
  return entry[0] != kEntryEnd && entry[0] != kEntryDeleted && !is_long_name_entry(entry) &&
         (entry[kEntryAttributes] & kAttrVolume) == 0;
}

// A long name holds up to 255 units and then a terminator.
struct Units {
  char16_t unit[kMostLongNameUnits + 1];
  size_t size;
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The bytes of a UTF-8 sequence that begins with lead; 0 when none does.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead < 0xC0)
    return 0;
  if (lead < 0xE0)
    return 2;
  if (lead < 0xF0)
    return 3;
  return lead < 0xF8 ? 4 : 0;
}

// The code point at text[*at], or false for bytes that are not UTF-8
// (overlong forms, surrogates and values past 10FFFFh included).
bool next_code_point(const std::string& text, size_t* at, char32_t* code) {
  unsigned char lead = static_cast<unsigned char>(text[*at]);
  size_t length = sequence_length(lead);
  if (length == 0 || *at + length > text.size())
    return false;
  static const char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t value = lead & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[*at + i]);
    if (!is_continuation(c))
      return false;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < kSmallest[length] || value > 0x10FFFF || is_surrogate(value))
    return false;
  *at += length;
  *code = value;
  return true;
}

// A name of dots alone would read as "." or ".." or, with the dots that
// readers drop at the end, as nothing.
bool is_all_dots(const std::string& name) {
  return name.find_first_not_of('.') == std::string::npos;
}

// name in UTF-16, or false when no long name can hold it.
bool to_units(const std::string& name, Units* units) {
  if (name.empty() || is_all_dots(name))
    return false;
  units->size = 0;
  for (size_t at = 0; at < name.size();) {
    char32_t code;
    if (!next_code_point(name, &at, &code) || is_barred_in_long_name(code))
      return false;
    size_t needed = code >= 0x10000 ? 2 : 1;
    if (units->size + needed > kMostLongNameUnits)
      return false;
    if (code >= 0x10000) {
      code -= 0x10000;
      units->unit[units->size++] = static_cast<char16_t>(0xD800 | (code >> 10));
      units->unit[units->size++] = static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    } else {
      units->unit[units->size++] = static_cast<char16_t>(code);
    }
  }
  return true;
}

bool has_lower(std::string_view text) {
  for (char c : text)
    if (is_lower(c))
      return true;
  return false;
}

bool has_upper(const std::string& text) {
  for (char c : text)
    if (is_letter(c))
      return true;
  return false;
}

bool is_one_case(const std::string& half) { return !(has_lower(half) && has_upper(half)); }

// Blanks at the end of a name are not kept, as FAT disks store names.
std::string without_trailing_blanks(const std::string& name) {
  size_t last = name.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

bool is_upper_short_name(std::string_view name) { return is_short_name(name) && !has_lower(name); }

// Whether the short entry alone shows name under alias, and its case bits.
bool shows_in_short_entry(const std::string& name, const std::string& alias,
                          unsigned char* case_bits) {
  if (dos_upper(name) != alias)
    return false;
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (!is_one_case(base) || !is_one_case(ext))
    return false;
  *case_bits = (has_lower(base) ? kLowerCaseBase : 0) | (has_lower(ext) ? kLowerCaseExt : 0);
  return true;
}

// What a copy of host_name under alias stores: its case bits, and the long
// name to keep, if any.
struct StoredName {
  unsigned char case_bits;
  bool has_long_name;
  Units units;
};

void store_name(const std::string& host_name, const std::string& alias, StoredName* stored) {
  std::string name = without_trailing_blanks(host_name);
  stored->case_bits = 0;
  stored->has_long_name = false;
  if (shows_in_short_entry(name, alias, &stored->case_bits))
    return;
  stored->has_long_name = to_units(name, &stored->units);
}

size_t entries_for(const Units& units) {
  return (units.size + kLongNameUnits - 1) / kLongNameUnits;
}

// The entries in directory order: the name's last part first, marked as
// the last, down to its first part, numbered 1. A terminator follows the
// name and padding fills the rest of its last entry.
void write_long_entries(const Units& units, unsigned char checksum, FatName* name) {
  size_t count = entries_for(units);
  for (size_t part = 0; part < count; ++part) {
    unsigned char* entry = name->long_entries[count - 1 - part];
    memset(entry, 0, kFatEntryBytes);
    entry[0] = static_cast<unsigned char>((part + 1) | (part + 1 == count ? kLastLongEntry : 0));
    entry[kEntryAttributes] = kAttrLongName;
    entry[kLongChecksum] = checksum;
    for (size_t slot = 0; slot < kLongNameUnits; ++slot) {
      size_t at = part * kLongNameUnits + slot;
      char16_t unit = at < units.size ? units.unit[at] : at == units.size ? 0x0000 : 0xFFFF;
      put_entry_word(entry, kLongUnitsAt[slot], unit);
    }
  }
  name->long_count = count;
}

void fill_short_name(std::string_view alias, unsigned char* short_name) {
  memset(short_name, ' ', kShortNameBytes);
  size_t dot = alias.find('.');
  memcpy(short_name, alias.data(), dot == std::string_view::npos ? alias.size() : dot);
  if (dot != std::string_view::npos)
    memcpy(short_name + kBaseBytes, alias.data() + dot + 1, alias.size() - dot - 1);
}

}  // namespace

bool make_fat_name(std::string_view host_name, std::string_view alias, FatName* name) {
  if (!is_upper_short_name(alias))
    return false;
  fill_short_name(alias, name->short_name);
  name->case_bits = 0;
  name->long_count = 0;
  if (host_name == alias)
    return true;  // the short entry is the whole name
  StoredName stored;
  store_name(std::string(host_name), std::string(alias), &stored);
  name->case_bits = stored.case_bits;
  if (stored.has_long_name)
    write_long_entries(stored.units, short_name_checksum(name->short_name), name);
  return true;
}

long fat_entry_count(const std::string& host_name) {
  std::string alias =
      is_short_name(host_name) ? dos_upper(host_name) : alias_name(alias_parts(host_name), 1);
  StoredName stored;
  store_name(host_name, alias, &stored);
  return 1 + (stored.has_long_name ? static_cast<long>(entries_for(stored.units)) : 0);
}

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
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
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

// Through the engine's own decoder, so that a listing and this read one
// long name alike.
bool read_long_name(const unsigned char* entries, size_t count, const unsigned char* short_name,
                    std::string* long_name) {
  if (count == 0 || count > kMaxLongEntries)
    return false;
  LongNameRun run;
  for (size_t i = 0; i < count; ++i)
    run.add(entries + i * kFatEntryBytes);
  unsigned char short_entry[kFatEntryBytes] = {};
  memcpy(short_entry, short_name, kShortNameBytes);
  short_entry[kEntryAttributes] = kAttrArchive;
  run.add(short_entry);
  std::u16string units;
  uint32_t taken = 0;
  if (!run.take(&units, &taken) || taken != count)
    return false;
  *long_name = utf8_from_utf16(units);
  return true;
}
