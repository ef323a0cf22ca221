// Letters as DOS takes them, for the core and both platforms alike:
// upper-casing changes only a to z, and a letter of either case names a
// drive.
#ifndef DISKFILL_PLATFORM_LETTERS_H_
#define DISKFILL_PLATFORM_LETTERS_H_

constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }

constexpr int to_upper(int c) { return is_lower(c) ? c - 'a' + 'A' : c; }

// A letter once upper-cased: what may name a drive.
constexpr bool is_letter(int c) { return c >= 'A' && c <= 'Z'; }

// The number DOS gives the drive of a letter once upper-cased: 1 for A: to
// 26 for Z:. Any other character gives a number outside 1 to 26.
inline int drive_number(int letter) { return letter - 'A' + 1; }

#endif  // DISKFILL_PLATFORM_LETTERS_H_
