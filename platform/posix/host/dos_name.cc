#include "platform/posix/host/dos_name.h"

#include <string.h>

#include "platform/letters.h"

namespace {

const size_t kBaseSize = 8;
const size_t kExtSize = 3;
const size_t kAliasBaseSize = 6;

// Names are upper-cased byte by byte, for every lookup: by a table.
struct UpperChars {
  char upper[256];
};

constexpr UpperChars make_upper_chars() {
  UpperChars chars = {};
  for (int c = 0; c < 256; ++c)
    chars.upper[c] = static_cast<char>(to_upper(c));
  return chars;
}

constexpr UpperChars kUpperChars = make_upper_chars();

char upper(char c) { return kUpperChars.upper[static_cast<unsigned char>(c)]; }

// What a long name may hold and an 8.3 name may not.
bool is_long_name_only_char(char c) { return c != '\0' && strchr("+,;=[]", c) != nullptr; }

// Up to limit characters of text[begin, end) for an alias: the allowed ones
// upper-cased, those only a long name may hold as "_", the rest dropped.
std::string allowed_prefix(const std::string& text, size_t begin, size_t end, size_t limit) {
  std::string kept;
  for (size_t i = begin; i < end && kept.size() < limit; ++i) {
    if (is_dos_name_char(static_cast<unsigned char>(text[i])))
      kept += upper(text[i]);
    else if (is_long_name_only_char(text[i]))
      kept += '_';
  }
  return kept;
}

// Fills one field from part[0, length): "*" makes the rest of the field "?",
// and characters past the field's end are ignored, as DOS ignores them.
void fill_field(char* field, size_t size, const char* part, size_t length) {
  memset(field, ' ', size);
  for (size_t i = 0; i < size && i < length; ++i) {
    if (part[i] == '*') {
      memset(field + i, '?', size - i);
      return;
    }
    field[i] = upper(part[i]);
  }
}

// Name and extension fields of text, split at its first dot.
DosPattern fields_of(std::string_view text) {
  size_t dot = text.find('.');
  size_t base_size = dot == std::string_view::npos ? text.size() : dot;
  size_t ext_start = dot == std::string_view::npos ? text.size() : dot + 1;
  DosPattern fields;
  fill_field(fields.fields, kBaseSize, text.data(), base_size);
  fill_field(fields.fields + kBaseSize, kExtSize, text.data() + ext_start,
             text.size() - ext_start);
  return fields;
}

// Every name of a listing is looked at byte by byte: a table, built at
// compile time, gives each byte as a DOS name holds it, upper-cased, or 0
// where no DOS name may hold it.
struct DosNameChars {
  char upper[256];
};

constexpr DosNameChars make_dos_name_chars() {
  DosNameChars chars = {};
  for (int c = 0; c < 256; ++c)
    if (is_letter(to_upper(c)) || (c >= '0' && c <= '9'))
      chars.upper[c] = static_cast<char>(to_upper(c));
  for (const char* c = "!#$%&'()-@^_`{}~"; *c; ++c)
    chars.upper[static_cast<unsigned char>(*c)] = *c;
  return chars;
}

constexpr DosNameChars kDosNameChars = make_dos_name_chars();

char dos_name_char(char c) { return kDosNameChars.upper[static_cast<unsigned char>(c)]; }

}  // namespace

bool is_dos_name_char(unsigned char c) { return kDosNameChars.upper[c] != '\0'; }

std::string dos_upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    c = upper(c);
  return result;
}

bool dos_upper_into(std::string_view text, char* dos_name) {
  if (text.size() >= static_cast<size_t>(kDosNameSize))
    return false;
  for (size_t i = 0; i < text.size(); ++i)
    dos_name[i] = upper(text[i]);
  return true;
}

size_t short_dos_name(std::string_view host_name, char* dos_name) {
  size_t size = host_name.size();
  if (size >= static_cast<size_t>(kDosNameSize))
    return 0;
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < size; ++i) {
    char c = dos_name_char(host_name[i]);
    if (c == '\0') {
      if (host_name[i] != '.' || dot != std::string_view::npos)
        return 0;
      dot = i;
      c = '.';
    }
    dos_name[i] = c;
  }
  size_t base_size = dot == std::string_view::npos ? size : dot;
  size_t ext_size = dot == std::string_view::npos ? 1 : size - dot - 1;
  if (base_size < 1 || base_size > kBaseSize || ext_size < 1 || ext_size > kExtSize)
    return 0;
  dos_name[size] = '\0';
  return size;
}

bool is_short_name(std::string_view host_name) {
  char dos_name[kDosNameSize];
  return short_dos_name(host_name, dos_name) != 0;
}

AliasParts alias_parts(const std::string& host_name) {
  size_t start = host_name.find_first_not_of('.');
  if (start == std::string::npos)
    return {};
  size_t dot = host_name.rfind('.');
  if (dot < start)
    dot = std::string::npos;
  size_t base_end = dot == std::string::npos ? host_name.size() : dot;
  AliasParts parts;
  parts.base = allowed_prefix(host_name, start, base_end, kAliasBaseSize);
  if (dot != std::string::npos)
    parts.ext = allowed_prefix(host_name, dot + 1, host_name.size(), kExtSize);
  return parts;
}

// Nine characters of seven bits each, the base's and the extension's in
// fields of their own.
uint64_t alias_key(const AliasParts& parts) {
  uint64_t key = 0;
  for (size_t i = 0; i < kAliasBaseSize; ++i)
    key = (key << 7) | (i < parts.base.size() ? (parts.base[i] & 0x7F) : 0);
  for (size_t i = 0; i < kExtSize; ++i)
    key = (key << 7) | (i < parts.ext.size() ? (parts.ext[i] & 0x7F) : 0);
  return key;
}

std::string alias_name(const AliasParts& parts, unsigned number) {
  std::string tail = "~" + std::to_string(number);
  if (tail.size() > kBaseSize)
    return std::string();
  size_t room = kBaseSize - tail.size();
  std::string name = parts.base.substr(0, room) + tail;
  if (!parts.ext.empty())
    name += "." + parts.ext;
  return name;
}

DosPattern parse_pattern(std::string_view text) { return fields_of(text); }

// A DOS name holds no "*", so its fields come out as plain text.
bool pattern_matches(const DosPattern& pattern, std::string_view dos_name) {
  DosPattern name = fields_of(dos_name);
  for (size_t i = 0; i < sizeof pattern.fields; ++i)
    if (pattern.fields[i] != '?' && pattern.fields[i] != name.fields[i])
      return false;
  return true;
}

bool matches_every_name(const DosPattern& pattern) {
  for (char field : pattern.fields)
    if (field != '?')
      return false;
  return true;
}
