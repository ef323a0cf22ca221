#include "driver/diskfill.h"

#include <stdio.h>

#include "driver/exit_status.h"
#include "driver/fill_disks.h"
#include "path/path_name.h"
#include "platform/letters.h"
#include "platform/platform.h"

namespace {

const char kNotice[] = "Version 1.0: fills disk after disk, largest file first.";

const unsigned char kFindNormal = 0xE1;
const unsigned char kFindHidden = 0xE7;  // also hidden and system files

bool is_switch(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

void upper_case(char* text) {
  for (; *text; ++text)
    *text = static_cast<char>(to_upper(static_cast<unsigned char>(*text)));
}

}  // namespace

void print_usage(const char* program_name) {
  printf("\n"
         "Copies files to a floppy until it's full, then continues on another.\n"
         "\n"
         "Usage:\t%s src d [flags]\n"
         "\n"
         "...where src is a source filespec, d is a destination drive,\n"
         "and [flags] are optional and may include:\n"
         "\t-l\tWrite a log file.\t\t(not implemented)\n"
         "\t-c\tContinue from log file.\t\t(not implemented)\n"
         "\t-h\tInclude hidden/system files.\n"
         "\t-r\tRecurse subdirectories.\t\t(not implemented)\n",
         program_name);
}

namespace {

int run(int argc, char** argv, const char* program_name) {
  bool include_hidden = false;
  char* destination = nullptr;
  PathName source;
  const char* source_text = nullptr;
  // Backward, so the last plain argument is the destination and the help
  // switch stops the scan where it stands.
  for (int i = argc - 1; i >= 1; --i) {
    char* arg = argv[i];
    if (is_switch(arg)) {
      int letter = to_upper(static_cast<unsigned char>(arg[1]));
      if (letter == '?') {
        print_usage(program_name);
        return kStatusOk;
      }
      if (letter == 'H')
        include_hidden = true;
      continue;
    }
    if (!destination) {
      destination = arg;
      continue;
    }
    if (!source_text) {
      source_text = arg;
      continue;
    }
    fprintf(stderr, "Too many arguments.  Use %s -? for help.\n", program_name);
    return kStatusTooManyArguments;
  }
  if (!source_text) {
    fprintf(stderr, "Missing argument.  Use %s -? for help.", program_name);
    return kStatusMissingArgument;
  }
  // The text as typed stays for the loop: a source too long to compose
  // can only be named by it.
  source = source_text;

  unsigned char find_attributes = include_hidden ? kFindHidden : kFindNormal;
  upper_case(destination);
  // "1:" or "@:" names no drive at all; "@" less 64 would even be the
  // current drive, not the one the copies go to.
  if (destination[0] != '\0' && !is_letter(destination[0])) {
    fprintf(stderr, "Error reading drive %c:.\n", destination[0]);
    return kStatusDriveError;
  }
  // The free space, the prompt and the change of drive all work on the
  // destination's drive letter, so a destination must name one.
  if (destination[0] == '\0' || destination[1] != ':') {
    fprintf(stderr, "Destination must begin with a drive letter.  Use %s -? for help.\n",
            program_name);
    return kStatusMissingArgument;
  }
  DiskRoom first;
  if (!read_disk(destination, &first))
    return kStatusDriveError;
  return fill_disks(source, source_text, destination, find_attributes, first);
}

}  // namespace

int diskfill_main(int argc, char** argv) {
  PathName program(argc > 0 ? argv[0] : nullptr);
  const char* program_name = program.name;
  fprintf(stderr, "%s\t\t%s\n", program_name, kNotice);
  int status = run(argc, argv, program_name);
  // The copies are the job, so a console that takes no output stops none
  // of them; but the run must not look as if it went well.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Output could not be written.\n");
    if (status == kStatusOk)
      status = kStatusOutputFailed;
  }
  return status;
}
