/*
 * Packs a match into the bytes of a DOS search record and reads its size back. Numbers go low byte
 * first, and the 64-bit size is split between the size field and the reserved area, so
 * fill_search_record and search_size must agree on offset and byte order.
 */
#include "platform/posix/drive/search_record.h"

#include <string.h>

namespace {

// Where the size's bits above 32 go in the record's reserved area.
const int kHighSizeOffset = 17;

void put_word(unsigned char* bytes, unsigned short word) {
  bytes[0] = static_cast<unsigned char>(word);
  bytes[1] = static_cast<unsigned char>(word >> 8);
}

void put_long(unsigned char* bytes, uint32_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
  bytes[2] = static_cast<unsigned char>(value >> 16);
  bytes[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t get_long(const unsigned char* bytes) {
  // Each byte is widened before its shift: as a plain int, a high byte of 0x80 or more would run
  // into the sign bit.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

}  // namespace

const SearchRecord* fill_search_record(const SearchMatch& match, SearchRecord* record) {
  memset(record, 0, sizeof *record);
  record->attributes = match.attributes;
  put_word(record->time, match.time);
  put_word(record->date, match.date);
  put_long(record->size, static_cast<uint32_t>(match.size));
  // A size of 0x140000000 puts 0x40000000 in the size field and 1 here.
  put_long(record->reserved + kHighSizeOffset, static_cast<uint32_t>(match.size >> 32));
  // No DOS name fills the field: its NUL stays.
  size_t length = match.dos_name.size() < sizeof record->name ? match.dos_name.size()
                                                              : sizeof record->name - 1;
  memcpy(record->name, match.dos_name.data(), length);
  return record;
}

bool search_wants(unsigned char attributes, unsigned char mask) {
  // A file both hidden and system fails a mask of kAttrHidden alone, as its system bit is left
  // over; other attributes never exclude a file.
  return (attributes & (kAttrHidden | kAttrSystem) & ~mask) == 0;
}

FileSize search_size(const SearchRecord* record) {
  uint64_t high = get_long(record->reserved + kHighSizeOffset);
  return static_cast<FileSize>((high << 32) | get_long(record->size));
}
