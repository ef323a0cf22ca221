// The search record that Find first and Find next fill, as both kinds of
// drive fill it and the core reads it back (search_size, in platform.h):
// the DOS fields, and the bits of a size above 32 in the reserved area.
#ifndef DISKFILL_PLATFORM_POSIX_DRIVE_SEARCH_RECORD_H_
#define DISKFILL_PLATFORM_POSIX_DRIVE_SEARCH_RECORD_H_

#include <stdint.h>

#include <string_view>

#include "platform/platform.h"

// What a match puts in its record: dos_name is an 8.3 name, at most 12
// bytes; date and time are DOS words.
struct SearchMatch {
  std::string_view dos_name;
  unsigned char attributes;
  unsigned short date;
  unsigned short time;
  uint64_t size;
};

// The record of match, filled whole; returns record.
const SearchRecord* fill_search_record(const SearchMatch& match, SearchRecord* record);

// Whether a search with the attribute mask asked for a file of these
// attributes: hidden and system files only when it asked for each of their
// bits.
bool search_wants(unsigned char attributes, unsigned char mask);

#endif  // DISKFILL_PLATFORM_POSIX_DRIVE_SEARCH_RECORD_H_
