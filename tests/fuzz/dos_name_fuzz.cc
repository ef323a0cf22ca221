// DOS names over host names, against the rules written out on their own in
// alias_oracle: the 8.3 test, the parts and form of an alias, and wildcard
// matching as an FCB search does it.
//
// Input: one host name per line. Each line is also a pattern, matched
// against the DOS name of every line.
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/posix/host/dos_name.h"
#include "tests/fuzz/alias_oracle.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const unsigned kNumbers[] = {1, 7, 10, 123, 9999999, 10000000, 4294967295u};

// The name DOS sees for a host name (its first alias when it is no 8.3
// name), or empty when it gets none.
std::string check_names(const std::string& host_name) {
  FUZZ_CHECK(dos_upper(host_name) == oracle_upper(host_name), shown(host_name));
  bool is_short = oracle_short_name(host_name);
  FUZZ_CHECK(is_short_name(host_name) == is_short, shown(host_name));

  auto parts = oracle_alias_parts(host_name);
  AliasParts got = alias_parts(host_name);
  FUZZ_CHECK(got.base == parts.first && got.ext == parts.second,
             shown(host_name) + " gave " + shown(got.base) + " . " + shown(got.ext) +
                 ", expected " + shown(parts.first) + " . " + shown(parts.second));
  std::string first_alias;
  for (unsigned number : kNumbers) {
    std::string alias = alias_name(got, number);
    std::string expected = oracle_alias(parts, number);
    FUZZ_CHECK(alias == expected, shown(host_name) + " ~" + std::to_string(number) + " gave " +
                                      shown(alias) + ", expected " + shown(expected));
    // An alias is itself an 8.3 name, in upper case.
    FUZZ_CHECK(alias.empty() || (oracle_short_name(alias) && alias == oracle_upper(alias)),
               shown(alias));
    if (number == 1)
      first_alias = alias;
  }
  return is_short ? oracle_upper(host_name) : first_alias;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines = input_lines(data, size);
  std::vector<std::string> dos_names;
  for (std::string& line : lines) {
    line.resize(strlen(line.c_str()));
    std::string dos_name = check_names(line);
    if (!dos_name.empty())
      dos_names.push_back(dos_name);
  }
  for (const std::string& pattern : lines) {
    DosPattern parsed = parse_pattern(pattern);
    for (const std::string& name : dos_names)
      FUZZ_CHECK(pattern_matches(parsed, name) == oracle_matches(pattern, name),
                 "pattern " + shown(pattern) + " name " + shown(name) + " oracle says " +
                     (oracle_matches(pattern, name) ? "match" : "no match"));
  }
  return 0;
}
