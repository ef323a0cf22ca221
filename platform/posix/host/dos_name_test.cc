#include "platform/posix/host/dos_name.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(DosNameTest, ShortNames) {
  const struct {
    const char* host_name;
    bool short_name;
  } kCases[] = {
      {"README", true},
      {"readme.txt", true},
      {"A", true},
      {"A.B", true},
      {"12345678.123", true},
      {"!#$%&'()", true},
      {"-@^_`{}~.~1", true},
      {"123456789", false},     // base too long
      {"NAME.TEXT", false},     // extension too long
      {"NAME.", false},         // a dot with nothing after it
      {".profile", false},      // nothing before the dot
      {"A.B.C", false},         // two dots
      {"a b", false},           // blank
      {"A+B", false},           // not allowed: + , ; = [ ]
      {"A,B", false},
      {"A[1]", false},
      {"CAF\xC3\x89", false},  // bytes above 7Fh
      {"A/B", false},
      {"", false},
      {"A.BCDEFGHIJ", false},   // extension too long, the whole short enough
      {"ABCDEFGH.IJKL", false},
      {"A..B", false},
      {".", false},
      {"Mixed.Cas", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_short_name(c.host_name), c.short_name) << c.host_name;
    // An 8.3 name comes out upper-cased, at its own length.
    char dos_name[kDosNameSize] = "unchanged";
    size_t length = short_dos_name(c.host_name, dos_name);
    EXPECT_EQ(length != 0, c.short_name) << c.host_name;
    if (length != 0) {
      EXPECT_EQ(std::string(dos_name), dos_upper(c.host_name)) << c.host_name;
      EXPECT_EQ(length, strlen(c.host_name)) << c.host_name;
    }
  }
}

TEST(DosNameTest, AliasNames) {
  const struct {
    const char* host_name;
    unsigned number;
    const char* alias;
  } kCases[] = {
      {"holiday.jpeg", 1, "HOLIDA~1.JPE"},
      {".profile", 1, "PROFIL~1"},
      {"..hidden.rc", 2, "HIDDEN~2.RC"},
      {"readme", 1, "README~1"},               // a case twin
      {"archive.tar.gz", 1, "ARCHIV~1.GZ"},    // inner dots dropped
      {"a.b.c.txt", 1, "ABC~1.TXT"},
      {"my file+name.t x t", 3, "MYFILE~3.TXT"},  // blanks dropped
      {"a+b=c.dat", 1, "A_B_C~1.DAT"},  // what only a long name holds becomes "_"
      {"[brackets].txt", 1, "_BRACK~1.TXT"},
      {"semi;colon.txt", 1, "SEMI_C~1.TXT"},
      {"x.a,b", 1, "X~1.A_B"},
      {"a\"b*c?d<e>f|g.t:x", 1, "ABCDEF~1.TX"},  // what no name holds is dropped
      {"name.", 1, "NAME~1"},
      {"Ab", 1, "AB~1"},
      {"holiday.jpeg", 10, "HOLID~10.JPE"},    // the base gives way to the number
      {"holiday.jpeg", 123456, "H~123456.JPE"},
      {"holiday.jpeg", 1234567, "~1234567.JPE"},
      {"holiday.jpeg", 12345678, ""},          // no room left
      {"...", 1, "~1"},                        // nothing allowed at all
      {"\xC3\xA9t\xC3\xA9.\xC3\xA9", 1, "T~1"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(alias_name(alias_parts(c.host_name), c.number), c.alias) << c.host_name;
}

TEST(DosNameTest, Wildcards) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } kCases[] = {
      {"*.*", "README.TXT", true},
      {"*.*", "README", true},
      {"*", "README", true},
      {"*", "README.TXT", false},  // no dot: the extension must be blank
      {"*.", "README", true},
      {"*.", "README.TXT", false},
      {"*.TXT", "README.TXT", true},
      {"*.txt", "README.TXT", true},  // the pattern is upper-cased
      {"*.TXT", "README.TX", false},
      {"*.T*", "README.TX", true},
      {"README.TXT", "README.TXT", true},
      {"README", "README.TXT", false},
      {"README.", "README", true},
      {"?", "A", true},
      {"?", "AB", false},
      {"??????", "AB", true},  // "?" also takes the blank fill
      {"A?.TXT", "A.TXT", true},
      {"A?.TXT", "AB.TXT", true},
      {"A?.TXT", "ABC.TXT", false},
      {"*.??", "A.B", true},
      {"*.??", "A.BCD", false},
      {"R*ME.TXT", "README.TXT", true},  // "*" ends the field: "ME" is ignored
      {"R*ME.TXT", "RX.TXT", true},
      {"README12345.TXT", "README12.TXT", true},  // cut to 8, as DOS cuts it
      {"*.TXTX", "A.TXT", true},
      {"A*B*.*", "AXXX", true},
      {"", "A", false},
      {".TXT", "A.TXT", false},
      {"A/B", "A", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(pattern_matches(parse_pattern(c.pattern), c.name), c.matches)
        << c.pattern << " against " << c.name;
  // A search takes every name unseen only for "?" in every field.
  for (const char* pattern : {"*.*", "????????.???", "*.???", "????????.*"})
    EXPECT_TRUE(matches_every_name(parse_pattern(pattern))) << pattern;
  for (const char* pattern : {"*", "*.", "?.*", "*.TXT", "???????.???", "*.??", ""})
    EXPECT_FALSE(matches_every_name(parse_pattern(pattern))) << pattern;
}

}  // namespace
