// DOS names over host names: which host names are already 8.3 names, the
// parts of the alias a long name gets, and DOS wildcard matching.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_DOS_NAME_H_
#define DISKFILL_PLATFORM_POSIX_HOST_DOS_NAME_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

// Longest DOS name ("NAME.EXT") and its terminator.
const int kDosNameSize = 13;

// A character DOS allows in a name: letters, digits and !#$%&'()-@^_`{}~.
bool is_dos_name_char(unsigned char c);

// Letters a to z upper-cased, every other byte as it is.
std::string dos_upper(std::string_view text);
// The same into dos_name (kDosNameSize bytes, with no NUL added), with no
// string made: false, with nothing written, when text is longer than any
// DOS name.
bool dos_upper_into(std::string_view text, char* dos_name);

// 1 to 8 allowed characters, optionally a dot and 1 to 3 more.
bool is_short_name(std::string_view host_name);

// Both of the above in one pass: an 8.3 host name's DOS name, upper-cased into
// dos_name (kDosNameSize bytes, NUL-ended), and its length; 0 when
// host_name is no 8.3 name.
size_t short_dos_name(std::string_view host_name, char* dos_name);

// What a host name's alias is made of: the first 6 allowed characters of
// the base name (leading dots dropped, then everything before the last dot)
// and the first 3 allowed characters of the extension, upper-cased, with
// "+ , ; = [ ]" as "_" and every other character dropped.
struct AliasParts {
  std::string base;
  std::string ext;
};
AliasParts alias_parts(const std::string& host_name);

// The parts as one number, for counting the aliases made of them.
uint64_t alias_key(const AliasParts& parts);

// BASE~N.EXT, the base cut so that the name stays within 8 characters;
// empty when N itself does not fit.
std::string alias_name(const AliasParts& parts, unsigned number);

// A search pattern as DOS holds it: an 8-character name field and a
// 3-character extension field, blank-filled, "?" matching anything.
struct DosPattern {
  char fields[11];
};
DosPattern parse_pattern(std::string_view text);
bool pattern_matches(const DosPattern& pattern, std::string_view dos_name);

// Whether every field is "?", as in "*.*": the pattern matches every name.
bool matches_every_name(const DosPattern& pattern);

#endif  // DISKFILL_PLATFORM_POSIX_HOST_DOS_NAME_H_
