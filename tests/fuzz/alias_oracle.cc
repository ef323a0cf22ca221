/*
 * Works out 8.3 names, aliases and search matches from strings alone, with no state and no look at
 * a directory. A host name goes through oracle_alias_parts for its cleaned base and extension, and
 * oracle_alias joins these with a number that the caller picks; alias_number reads such a number
 * back. Letters are tested and upper-cased as ASCII, whatever the locale.
 */
#include "tests/fuzz/alias_oracle.h"

#include <string.h>

namespace {

const char kPunctuation[] = "!#$%&'()-@^_`{}~";
// Allowed in a long name, not in an 8.3 name: an alias holds "_" for them.
const char kReplaced[] = "+,;=[]";

bool one_of(const char* set, size_t size, char c) { return c != '\0' && memchr(set, c, size); }

// True for an empty text, so oracle_short_name tests for emptiness itself.
bool all_allowed(const std::string& text) {
  for (char c : text)
    if (!oracle_allowed(c))
      return false;
  return true;
}

// The limit counts kept characters, not those read: "a b+c" with limit 3 gives "AB_", the blank
// using up no place.
std::string kept_chars(const std::string& text, size_t limit) {
  std::string kept;
  for (char c : text) {
    if (kept.size() == limit)
      break;
    if (oracle_allowed(c))
      kept += oracle_upper(c);
    else if (one_of(kReplaced, sizeof kReplaced - 1, c))
      kept += '_';
  }
  return kept;
}

// Only the pattern is upper-cased, so name must come in upper case. Whatever follows a "*" in the
// pattern is ignored, and so is anything beyond width.
bool field_matches(const std::string& pattern, const std::string& name, size_t width) {
  size_t star = pattern.find('*');
  for (size_t i = 0; i < width; ++i) {
    if (star != std::string::npos && star <= i)
      return true;
    char p = i < pattern.size() ? oracle_upper(pattern[i]) : ' ';
    char n = i < name.size() ? name[i] : ' ';
    if (p != '?' && p != n)
      return false;
  }
  return true;
}

std::pair<std::string, std::string> at_first_dot(const std::string& text) {
  size_t dot = text.find('.');
  if (dot == std::string::npos)
    return {text, ""};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace

bool oracle_allowed(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
    return true;
  return one_of(kPunctuation, sizeof kPunctuation - 1, c);
}

char oracle_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string oracle_upper(std::string text) {
  for (char& c : text)
    c = oracle_upper(c);
  return text;
}

// A second dot lands in the extension, where it is not an allowed character, so "A.B.C" fails;
// "A." fails for its empty extension.
bool oracle_short_name(const std::string& name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  if (base.empty() || base.size() > 8 || !all_allowed(base))
    return false;
  if (dot == std::string::npos)
    return true;
  std::string ext = name.substr(dot + 1);
  return !ext.empty() && ext.size() <= 3 && all_allowed(ext);
}

// ".a.tar.gz" loses its first dot and splits into "a.tar" and "gz", giving "ATAR" and "GZ".
// ".bashrc" has no dot left, so all of it is base.
std::pair<std::string, std::string> oracle_alias_parts(const std::string& host_name) {
  size_t start = 0;
  while (start < host_name.size() && host_name[start] == '.')
    ++start;
  std::string rest = host_name.substr(start);
  size_t dot = rest.rfind('.');
  if (dot == std::string::npos)
    return {kept_chars(rest, 6), ""};
  return {kept_chars(rest.substr(0, dot), 6), kept_chars(rest.substr(dot + 1), 3)};
}

std::string oracle_alias(const std::pair<std::string, std::string>& parts, unsigned long number) {
  std::string tail = "~" + std::to_string(number);
  // 9999999 is the last number that fits, and it leaves no room for the base. Callers counting
  // upwards stop at the empty result.
  if (tail.size() > 8)
    return "";
  // The base gives way to the number: "LONGNA" with 12 becomes "LONGN~12".
  std::string name = parts.first.substr(0, 8 - tail.size()) + tail;
  return parts.second.empty() ? name : name + "." + parts.second;
}

unsigned long alias_number(const std::string& dos_name) {
  std::string base = dos_name.substr(0, dos_name.find('.'));
  size_t tilde = base.rfind('~');
  if (tilde == std::string::npos || tilde + 1 == base.size())
    return 0;
  unsigned long number = 0;
  for (size_t i = tilde + 1; i < base.size(); ++i) {
    // Tested before the multiplication, this keeps the result to at most 1000000009, which fits in
    // 32 bits.
    if (base[i] < '0' || base[i] > '9' || number > 100000000)
      return 0;
    number = number * 10 + static_cast<unsigned long>(base[i] - '0');
  }
  return number;
}

// "*" does not match "A.TXT", since its blank extension meets "T"; "*.*" matches it, and "A" as
// well.
bool oracle_matches(const std::string& pattern, const std::string& name) {
  auto p = at_first_dot(pattern);
  auto n = at_first_dot(name);
  return field_matches(p.first, n.first, 8) && field_matches(p.second, n.second, 3);
}
