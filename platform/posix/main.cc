// The host's start-up: a DOS console and the DOS form of argument 0.
#include <string.h>

#include <vector>

#include "driver/diskfill.h"
#include "platform/posix/console.h"
#include "platform/posix/interrupt.h"

namespace {

char default_name[] = "diskfill";

// The program's name without the POSIX directories in front of it.
char* program_argument(char* path) {
  if (!path)
    return default_name;
  char* slash = strrchr(path, '/');
  char* name = slash ? slash + 1 : path;
  return *name ? name : default_name;
}

}  // namespace

int main(int argc, char** argv) {
  install_console();
  install_interrupt_handlers();
  // A copy, so argv itself is left as the system gave it; the strings stay
  // writable, since the entry upper-cases the destination in place.
  std::vector<char*> args(argv, argv + (argc > 0 ? argc : 0));
  if (args.empty())
    args.push_back(nullptr);
  args[0] = program_argument(args[0]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return diskfill_main(count, args.data());
}
