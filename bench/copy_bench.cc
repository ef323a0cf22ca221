// Copies one file with copy_file, with the transfer unit taken from the
// environment, so that units can be compared against the host's cp.
#include <stdio.h>
#include <stdlib.h>

#include "copy/copy_file.h"

// Replaces the host's unit for this program only.
extern const size_t kCopyUnit = [] {
  const char* unit = getenv("DISKFILL_COPY_UNIT");
  return unit ? static_cast<size_t>(strtoul(unit, nullptr, 0)) : size_t{4096};
}();

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOURCE DESTINATION (DOS paths)\n", argv[0]);
    return 2;
  }
  FileSize copied = copy_file(argv[1], argv[2]);
  if (copied < 0) {
    fprintf(stderr, "copy_file: %ld\n", copied);
    return 1;
  }
  return 0;
}
