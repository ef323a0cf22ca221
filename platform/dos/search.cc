// Find first and Find next, into the one record DOS fills.
#include "platform/platform.h"

#include "platform/dos/int21.h"

namespace {

SearchRecord record;

// DOSBox gives a name without an extension from a FAT image with a dot
// behind it ("SECRET~1."); DOS gives none.
void drop_trailing_dot(char* name) {
  int last = 0;
  while (name[last] && last < 12)
    ++last;
  if (last > 0 && name[last - 1] == '.')
    name[last - 1] = '\0';
}

const SearchRecord* found(int result) {
  if (result != 0)
    return nullptr;
  drop_trailing_dot(record.name);
  return &record;
}

}  // namespace

const SearchRecord* find_first(const char* pattern, unsigned char attributes, int* error) {
  dos_set_dta(&record);
  int result = dos_find_first(pattern, attributes);
  if (result != 0 && error)
    *error = -result;
  return found(result);
}

// 4Fh runs out of no memory of the program's: it only says no more.
const SearchRecord* find_next(int*) {
  dos_set_dta(&record);
  return found(dos_find_next());
}

FileSize search_size(const SearchRecord* record) {
  unsigned long size = 0;
  for (int i = 3; i >= 0; --i)
    size = size << 8 | record->size[i];
  // A file of 2 GiB or more (FAT32) is counted as the largest signed size,
  // which no disk that DOS reports can hold, rather than as a negative one.
  if (size > 0x7FFFFFFFUL)
    size = 0x7FFFFFFFUL;
  return static_cast<FileSize>(size);
}
