// Upper-casing as DOS does it: only the letters a to z change.
#ifndef DISKFILL_DRIVER_UPPER_CASE_H_
#define DISKFILL_DRIVER_UPPER_CASE_H_

inline int to_upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// A letter once upper-cased: what may name a drive.
inline bool is_letter(int c) { return c >= 'A' && c <= 'Z'; }

#endif  // DISKFILL_DRIVER_UPPER_CASE_H_
