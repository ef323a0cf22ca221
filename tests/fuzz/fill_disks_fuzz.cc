// The entry and the disk-filling loop over an in-memory DOS (fake_platform),
// with the argument scan and the run's outcome written out here: the status
// of every argument list; the search's pattern and mask; no copy begun with
// less room than the file's known size; each pass takes the files largest
// first, equal sizes in listing order, and ends only when no file it has
// not tried fits in whole units of the disk, with the entries its name
// needs and the units its directory grows by for them; no copy begun that
// its directory's counted room cannot take; no file copied twice; every copy
// byte for byte with its source's date and time, and nothing half-written
// left; status 0 only when nothing was left that could have been copied or
// the user quit, 3 exactly when a copy failed and was not made later, 4 only
// on a drive without free space or a source directory or drive that is not
// there (then with its message and nothing copied), 5 when standard output
// could not be written.
//
// Input: one line each: "a ARG" an argument; "f NAME SIZE [hse]" a source
// (hidden, system, unreadable half way); "g NAME AT SIZE" it takes that size
// after the listing (AT 0) or at that prompt, "v NAME AT" it goes away (NAME
// may be the source's place: 0, 1 ...);
// "d L SAYS [ROOM [ENTRIES]]" a disk for drive L, in the order they are put
// in; "u L UNIT" the last disk of L gives out its room in units of UNIT
// bytes (its free space a whole number of them); "n L NAME" the last disk of
// L cannot create NAME; "r L FREE [UNIT_ENTRIES]" the last disk of L tells
// its directory's room: FREE entries, UNIT_ENTRIES more a unit it grows by
// (0: it cannot grow); "e NAME ENTRIES" the source needs that many
// directory entries (NAME as for "g"); "k KEY" the next key ("enter", "esc", "ext" or one
// character); "o" standard output fails; "m" the source's directory is not
// there.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/diskfill.h"
#include "driver/exit_status.h"
#include "tests/fuzz/alias_oracle.h"
#include "tests/fuzz/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/path_oracle.h"

namespace {

const size_t kLongestArgument = 200;
const size_t kMostArguments = 6;
const size_t kMostSources = 12;
const long kLargestFile = 20000;
const long kLargestDisk = 100000;
const long kLargestUnit = 8192;
const long kMostFreeEntries = 300;
const long kMostUnitEntries = 64;
const long kMostEntries = 21;  // a long name of 255 characters and its alias

struct Setup {
  std::vector<std::string> args;
  bool output_fails = false;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string word;
  while (in >> word)
    out.push_back(word);
  return out;
}

long number(const std::vector<std::string>& w, size_t i, long limit, long otherwise) {
  return i < w.size() ? static_cast<long>(leading_number(w[i], static_cast<unsigned long>(limit)))
                      : otherwise;
}

Source* source_named(const std::string& name) {
  for (Source& source : fake_dos().sources)
    if (source.name == oracle_upper(name))
      return &source;
  return nullptr;
}

// By its name, or by its place among the sources ("0", "1" ...).
Source* source_named_or_counted(const std::string& word) {
  std::vector<Source>& sources = fake_dos().sources;
  if (sources.empty() || word[0] < '0' || word[0] > '9')
    return source_named(word);
  return &sources[leading_number(word, 1000) % sources.size()];
}

char drive_letter(const std::string& word) {
  char letter = oracle_upper(word.empty() ? '\0' : word[0]);
  return letter >= 'A' && letter <= 'Z' && letter != 'C' ? letter : '\0';
}

int key_of(const std::string& word) {
  if (word == "enter")
    return kKeyEnter;
  if (word == "esc")
    return kKeyEsc;
  if (word == "ext")
    return kKeyExtended;
  return static_cast<unsigned char>(word[0]);
}

void add_source(const std::vector<std::string>& w) {
  FakeDos& dos = fake_dos();
  if (w.size() < 3 || dos.sources.size() >= kMostSources)
    return;
  std::string name = oracle_upper(w[1]);
  if (!oracle_short_name(name) || source_named(name))
    return;
  Source source;
  size_t index = dos.sources.size();
  source.name = name;
  long size = number(w, 2, kLargestFile, 0);
  source.bytes.resize(static_cast<size_t>(size));
  for (size_t i = 0; i < source.bytes.size(); ++i)
    source.bytes[i] = static_cast<unsigned char>(index * 31 + i * 7 + (i % 5 == 0 ? 0x1A : 0));
  source.date = static_cast<unsigned short>(0x5000 + index);
  source.time = static_cast<unsigned short>(0x1000 + 2 * index);
  std::string flags = w.size() > 3 ? w[3] : "";
  if (flags.find('h') != std::string::npos)
    source.attributes |= kAttrHidden;
  if (flags.find('s') != std::string::npos)
    source.attributes |= kAttrSystem;
  source.read_fails = flags.find('e') != std::string::npos;
  dos.sources.push_back(source);
}

void parse(const std::vector<std::string>& lines, Setup* setup) {
  FakeDos& dos = fake_dos();
  for (const std::string& line : lines) {
    std::vector<std::string> w = words(line);
    if (w.empty())
      continue;
    const std::string& op = w[0];
    if (op == "a" && setup->args.size() < kMostArguments) {
      std::string arg = line.size() > 2 ? line.substr(2, kLongestArgument) : "";
      setup->args.push_back(arg.c_str());  // the program sees it up to its first zero byte
    } else if (op == "f") {
      add_source(w);
    } else if ((op == "g" || op == "v") && w.size() >= 3) {
      if (Source* source = source_named_or_counted(w[1])) {
        source->change_at = static_cast<int>(number(w, 2, 40, 0));
        source->new_size = op == "v" ? -1 : number(w, 3, kLargestFile, 0);
      }
    } else if (op == "d" && w.size() >= 3) {
      if (char letter = drive_letter(w[1])) {
        Disk disk;
        disk.says = number(w, 2, kLargestDisk, 0);
        disk.room = std::min(disk.says, number(w, 3, kLargestDisk, disk.says));
        disk.entries = static_cast<int>(number(w, 4, 100, -1));
        if (dos.drives[letter].disks.size() < 10)
          dos.drives[letter].disks.push_back(disk);
      }
    } else if (op == "u" && w.size() >= 3) {
      char letter = drive_letter(w[1]);
      if (letter && dos.drives.count(letter)) {
        Disk& disk = dos.drives[letter].disks.back();
        disk.unit = std::max(1L, number(w, 2, kLargestUnit, 1));
        disk.says -= disk.says % disk.unit;
        disk.room = std::min(disk.room, disk.says);
      }
    } else if (op == "n" && w.size() >= 3) {
      char letter = drive_letter(w[1]);
      if (letter && dos.drives.count(letter))
        dos.drives[letter].disks.back().refused.insert(oracle_upper(w[2]));
    } else if (op == "r" && w.size() >= 3) {
      char letter = drive_letter(w[1]);
      if (letter && dos.drives.count(letter)) {
        Disk& disk = dos.drives[letter].disks.back();
        disk.directory_free = number(w, 2, kMostFreeEntries, 0);
        disk.unit_entries = number(w, 3, kMostUnitEntries, 0);
      }
    } else if (op == "e" && w.size() >= 3) {
      if (Source* source = source_named_or_counted(w[1]))
        source->entries = std::max(1L, number(w, 2, kMostEntries, 1));
    } else if (op == "k" && w.size() >= 2) {
      dos.keys.push_back(key_of(w[1]));
    } else if (op == "o") {
      setup->output_fails = true;
    } else if (op == "m") {
      dos.source_missing = true;
    }
  }
  Disk fixed;
  fixed.says = fixed.room = kFixedDriveRoom;
  dos.drives['C'].disks = {fixed};
}

// What the scan of the arguments gives, written out on its own.
enum class Scan { kHelp, kTooMany, kMissing, kNotALetter, kNoDriveLetter, kRun };

Scan scan(std::vector<std::string> args, bool* hidden, std::string* source,
          std::string* destination) {
  bool have_destination = false;
  bool have_source = false;
  *hidden = false;
  for (size_t i = args.size(); i-- > 0;) {
    const std::string& arg = args[i];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
      char letter = oracle_upper(arg.size() > 1 ? arg[1] : '\0');
      if (letter == '?')
        return Scan::kHelp;
      if (letter == 'H')
        *hidden = true;
      continue;
    }
    if (!have_destination) {
      *destination = oracle_upper(arg);
      have_destination = true;
    } else if (!have_source) {
      *source = arg;
      have_source = true;
    } else {
      return Scan::kTooMany;
    }
  }
  if (!have_source)
    return Scan::kMissing;
  // "1:" names a drive DOS cannot know; "BACKUP" names no drive at all.
  if (destination->empty())
    return Scan::kNoDriveLetter;
  if ((*destination)[0] < 'A' || (*destination)[0] > 'Z')
    return Scan::kNotALetter;
  if (destination->size() < 2 || (*destination)[1] != ':')
    return Scan::kNoDriveLetter;
  return Scan::kRun;
}

// Standard output and error for one run: kept, or refused as a full disk
// refuses, so the core sees its own streams.
struct Captured {
  std::string text;
  bool fails = false;
};

ssize_t write_captured(void* cookie, const char* buffer, size_t size) {
  Captured* captured = static_cast<Captured*>(cookie);
  if (captured->fails)
    return -1;
  captured->text.append(buffer, size);
  return static_cast<ssize_t>(size);
}

FILE* capture(Captured* captured, int mode) {
  FILE* stream = fopencookie(captured, "w", {nullptr, write_captured, nullptr, nullptr});
  if (!stream)
    abort();
  setvbuf(stream, nullptr, mode, BUFSIZ);
  return stream;
}

int run(const Setup& setup, Captured* out, Captured* err) {
  std::vector<std::string> args = setup.args;
  args.insert(args.begin(), "C:\\TOOLS\\DISKFILL.COM");
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  FILE* saved_out = stdout;
  FILE* saved_err = stderr;
  out->fails = setup.output_fails;
  stdout = capture(out, _IOLBF);
  stderr = capture(err, _IONBF);
  int status = diskfill_main(static_cast<int>(args.size()), argv.data());
  fclose(stdout);
  fclose(stderr);
  stdout = saved_out;
  stderr = saved_err;
  return status;
}

bool quit_key(int key) { return key == kKeyEsc || key == 'q' || key == 'Q'; }

// Every file on every disk is a whole copy with its source's date and time.
void check_disks(const std::string& details) {
  for (auto& [letter, drive] : fake_dos().drives)
    for (const Disk& disk : drive.disks) {
      FUZZ_CHECK(disk.used <= disk.says, std::string(1, letter) + ": holds more than it had");
      for (const auto& [path, file] : disk.files) {
        std::string where = std::string(1, letter) + ":" + path;
        FUZZ_CHECK(file.finished, where + " left half-written" + details);
        FUZZ_CHECK(file.bytes == file.expected, where + " differs from its source" + details);
        const Source& source = fake_dos().sources[static_cast<size_t>(file.source)];
        FUZZ_CHECK(file.time_set && file.date == source.date && file.time == file.source_time,
                   where + " lacks its source's date and time");
      }
    }
}

// Whether every listed file's source and destination paths compose whole:
// a copy with a path cut short is refused before the platform sees it, so
// the fake cannot tell it was tried.
bool paths_compose(const std::string& source_text, const std::string& destination) {
  PathModel source = split_model(source_text.c_str());
  for (const std::string& name : fake_dos().listed) {
    PathModel entry = split_model(name.c_str());
    entry.drive = oracle_upper(source.drive);
    set_dir_model(&entry, source.has_dir ? source.dir.c_str() : "");
    PathModel target = split_model(destination.c_str());
    set_name_model(&target, entry.name.c_str());
    set_ext_model(&target, entry.ext.c_str());
    if (!composes_whole(entry, full_path_of(entry)) ||
        !composes_whole(target, full_path_of(target)))
      return false;
  }
  return true;
}

// Each listed source's place in the order the passes walk the list:
// largest first, equal sizes in listing order. Empty when a listed name is
// no source.
std::map<int, size_t> walk_order() {
  FakeDos& dos = fake_dos();
  std::vector<size_t> order(dos.listed.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return static_cast<unsigned long>(dos.listed_sizes[a]) >
           static_cast<unsigned long>(dos.listed_sizes[b]);
  });
  std::map<int, size_t> place;
  for (size_t rank = 0; rank < order.size(); ++rank) {
    Source* source = source_named(dos.listed[order[rank]]);
    if (!source)
      return {};
    place[static_cast<int>(source - dos.sources.data())] = rank;
  }
  return place;
}

// A pass walks the list once in that order, and ends only when no file it
// has not tried fits, its allocation counted in the disk's units, and its
// entries in its directory's room where that is counted; or when
// the drive refused a copy outright.
void check_order(const std::string& details) {
  FakeDos& dos = fake_dos();
  std::map<int, size_t> place = walk_order();
  if (place.size() != dos.listed.size())
    return;
  for (size_t i = 1; i < dos.attempts.size(); ++i) {
    const Attempt& before = dos.attempts[i - 1];
    const Attempt& now = dos.attempts[i];
    if (before.prompt != now.prompt || !place.count(before.source) || !place.count(now.source))
      continue;
    FUZZ_CHECK(place[before.source] < place[now.source],
               dos.sources[static_cast<size_t>(now.source)].name + " copied after " +
                   dos.sources[static_cast<size_t>(before.source)].name + " in one pass" + details);
  }
  for (size_t p = 0; p < dos.pass_ends.size(); ++p) {
    const PassEnd& end = dos.pass_ends[p];
    if (end.cut)
      continue;
    for (size_t i = 0; i < dos.listed.size(); ++i) {
      int source = static_cast<int>(source_named(dos.listed[i]) - dos.sources.data());
      long needed = dos.sources[static_cast<size_t>(source)].entries;
      long growth = growth_units(end.free_entries, end.unit_entries, needed);
      bool fits = growth >= 0 &&
                  allocation(dos.listed_sizes[i], end.unit) + growth * end.unit <= end.free_bytes;
      FUZZ_CHECK(end.attempted.count(source) || !fits,
                 dos.listed[i] + " (" + std::to_string(dos.listed_sizes[i]) + " bytes, " +
                     std::to_string(needed) + " entries) not tried before prompt " +
                     std::to_string(p + 1) + " with " + std::to_string(end.free_bytes) +
                     " bytes free in units of " + std::to_string(end.unit) + " and " +
                     std::to_string(end.free_entries) + " entries, " +
                     std::to_string(end.unit_entries) + " a unit" + details);
    }
  }
}

bool names_no_directory(int error) {
  return error == kErrorPathNotFound || error == kErrorInvalidDrive;
}

void check_loop(const std::string& source_text, const std::string& destination, bool hidden,
                int status, bool output_failed, const std::string& err,
                const std::string& details) {
  FakeDos& dos = fake_dos();
  unsigned char mask = hidden ? 0xE7 : 0xE1;
  for (unsigned char used : dos.masks)
    FUZZ_CHECK(used == mask, "searched with mask " + std::to_string(used) + details);
  // A source that names nothing: status 4, "Error reading" with named, no copy.
  auto names_nothing = [&](const std::string& named, const std::string& why) {
    FUZZ_CHECK(status == kStatusDriveError,
               "status " + std::to_string(status) + " with " + why + details);
    std::string message = "Error reading " + named + ".\n";
    FUZZ_CHECK(err.find(message) != std::string::npos, "no " + shown(message) + details);
    FUZZ_CHECK(dos.attempted.empty(), "a copy with " + why + details);
  };
  PathModel model = split_model(source_text.c_str());
  std::string pattern = full_path_of(model);
  if (!composes_whole(model, pattern)) {
    // A source too long to compose names nothing, as a missing directory.
    FUZZ_CHECK(dos.patterns.empty(), "searched a pattern cut short" + details);
    names_nothing(source_text, "a source cut short");
    return;
  }
  FUZZ_CHECK(!dos.patterns.empty() && dos.patterns[0] == pattern,
             "searched " + (dos.patterns.empty() ? "nothing" : shown(dos.patterns[0])) +
                 ", expected " + shown(pattern) + details);

  if (names_no_directory(dos.first_search_error)) {
    names_nothing(pattern, "no source to list");
    return;
  }

  if (!paths_compose(source_text, destination))
    return;
  check_order(details);
  bool quit = quit_key(dos.last_key);
  bool all_made = true;
  bool failed_not_made = false;
  std::string left;
  for (size_t i = 0; i < dos.sources.size(); ++i) {
    int index = static_cast<int>(i);
    bool listed = false;
    for (const std::string& name : dos.listed)
      listed = listed || name == dos.sources[i].name;
    bool made = fake_copy_made(index);
    if (listed && !made) {
      all_made = false;
      // Only a source that cannot be read is given up while disks remain.
      if (!dos.unreadable.count(index))
        left += " " + dos.sources[i].name;
    }
    if (dos.attempted.count(index) && !made)
      failed_not_made = true;
  }

  int expected = failed_not_made ? kStatusCopyFailed : kStatusOk;
  if (status == kStatusDriveError) {
    FUZZ_CHECK(dos.zero_reading, "status 4 with every drive read having room" + details);
    return;
  }
  if (output_failed) {
    FUZZ_CHECK(status == kStatusOutputFailed || (status == expected && expected != kStatusOk),
               "status " + std::to_string(status) + " with standard output failing" + details);
  } else {
    FUZZ_CHECK(status == expected, "status " + std::to_string(status) + ", expected " +
                                       std::to_string(expected) + details);
  }
  FUZZ_CHECK(quit || left.empty(), "the run ended by itself with" + left + " left" + details);
  FUZZ_CHECK(!(status == kStatusOk && !quit) || all_made, "status 0 with files left" + details);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_fake_dos();
  Setup setup;
  parse(input_lines(data, size), &setup);
  Captured out;
  Captured err;
  int status = run(setup, &out, &err);
  FakeDos& dos = fake_dos();
  std::string details = "\n  stdout: " + shown(out.text) + "\n  stderr: " + shown(err.text);
  for (const std::string& what : dos.violations)
    FUZZ_CHECK(false, what + details);
  FUZZ_CHECK(err.text.compare(0, 10, "DISKFILL\t\t") == 0, "no banner first" + details);
  check_disks(details);

  bool hidden = false;
  std::string source;
  std::string destination;
  bool searched = !dos.patterns.empty();
  switch (scan(setup.args, &hidden, &source, &destination)) {
    case Scan::kHelp:
      FUZZ_CHECK(status == kStatusOk || (setup.output_fails && status == kStatusOutputFailed),
                 "help gave status " + std::to_string(status) + details);
      FUZZ_CHECK(setup.output_fails ||
                     out.text.find("Usage:\tDISKFILL src d [flags]\n") != std::string::npos,
                 "no usage text" + details);
      FUZZ_CHECK(!searched, "searched after help" + details);
      return 0;
    case Scan::kTooMany:
      FUZZ_CHECK(status == kStatusTooManyArguments, "status " + std::to_string(status) + details);
      FUZZ_CHECK(!searched, "searched with too many arguments" + details);
      return 0;
    case Scan::kMissing:
    case Scan::kNoDriveLetter:
      FUZZ_CHECK(status == kStatusMissingArgument, "status " + std::to_string(status) + details);
      FUZZ_CHECK(!searched, "searched without a destination drive" + details);
      return 0;
    case Scan::kNotALetter:
      FUZZ_CHECK(status == kStatusDriveError, "status " + std::to_string(status) + details);
      FUZZ_CHECK(!searched, "searched on a drive that is no letter" + details);
      return 0;
    case Scan::kRun:
      break;
  }
  auto drive = dos.drives.find(destination[0]);
  long first_free = -1;
  if (drive != dos.drives.end())
    first_free = drive->second.disks[0].says;
  if (first_free <= 0) {
    FUZZ_CHECK(status == kStatusDriveError,
               "status " + std::to_string(status) + " on a drive without room" + details);
    FUZZ_CHECK(!searched, "searched with no room" + details);
    return 0;
  }
  check_loop(source, destination, hidden, status, setup.output_fails, err.text, details);
  return 0;
}
