// The alias rule of the host layer written out on its own: which host names
// are 8.3 names, and the BASE~N.EXT alias that any other name gets.
#ifndef DISKFILL_TESTS_FUZZ_ALIAS_ORACLE_H_
#define DISKFILL_TESTS_FUZZ_ALIAS_ORACLE_H_

#include <string>
#include <utility>

// Letters, digits and !#$%&'()-@^_`{}~.
bool oracle_allowed(char c);
char oracle_upper(char c);
std::string oracle_upper(std::string text);

// 1 to 8 allowed characters, optionally a dot and 1 to 3 more.
bool oracle_short_name(const std::string& name);

// Base and extension of the alias of host_name: leading dots dropped, the
// base before the last dot and the extension behind it, each cut to its
// first 6 or 3 kept characters (allowed ones upper-cased, + , ; = [ ] as
// "_", every other character dropped).
std::pair<std::string, std::string> oracle_alias_parts(const std::string& host_name);

// BASE~N.EXT within 8 characters of name; empty when ~N alone is longer.
std::string oracle_alias(const std::pair<std::string, std::string>& parts, unsigned long number);

// The N of an alias "...~N" or "...~N.EXT" (its base ends in it); 0 when it
// has none.
unsigned long alias_number(const std::string& dos_name);

// Whether a DOS name matches a search pattern as an FCB search matches: both
// as an 8-character name and a 3-character extension field, blank-filled and
// split at the first dot; "?" matches any character or the fill, "*" makes
// the rest of its field "?", a pattern without a dot has an empty extension
// field, and a pattern's letters count in either case.
bool oracle_matches(const std::string& pattern, const std::string& name);

#endif  // DISKFILL_TESTS_FUZZ_ALIAS_ORACLE_H_
