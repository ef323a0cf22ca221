// The platform of platform.h over FakeDos, for the loop's fuzz target.
#include "tests/fuzz/fake_platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "tests/fuzz/alias_oracle.h"

// Serves file, search, key and free-space calls from the in-memory disks of FakeDos, logging what
// the caller did and a violation for each broken rule it spots. A copy passes through shared
// state: same_file clears the current copy, open_read fills it from the source, open_write needs
// it and adds the destination, and set_file_time and output_finished act on that destination.
// Bytes move through cookie streams, so reads and writes end in read_source and write_disk. Each
// prompt in read_key closes a pass, applies due source changes and swaps disks. reset_fake_dos
// must run before a new input, since all of this outlives a call.
const size_t kCopyUnit = 512;

namespace {

const int kScanUp = 0x48;

struct Reader {
  std::vector<unsigned char> bytes;
  size_t at = 0;
  bool fails = false;
};

struct Writer {
  char drive;
  std::string path;  // the disk's key of the file
};

// The copy in progress: the core opens its source, then its destination.
struct Current {
  int source = -1;
  std::vector<unsigned char> read_bytes;
  unsigned short date = 0;
  unsigned short time = 0;
  char drive = 0;
  std::string path;
  long needed = 0;  // entries the core counts for it
  long growth = 0;  // and the units its directory grows by
};

struct SearchState {
  std::vector<int> matches;
  size_t next = 0;
  bool listing_done = false;
  int pending_scan = -1;
  Current current;
};

SearchState& state() {
  static SearchState s;
  return s;
}

// One record serves every search, so the next hit overwrites what an earlier returned pointer
// shows.
SearchRecord& record() {
  static SearchRecord found;
  return found;
}

void violation(const std::string& what) { fake_dos().violations.push_back(what); }

bool is_fixed(char drive) { return drive == 'C'; }

Drive* drive_of(char letter) {
  auto found = fake_dos().drives.find(letter);
  return found == fake_dos().drives.end() ? nullptr : &found->second;
}

std::string last_part(const std::string& key) { return key.substr(key.rfind('\\') + 1); }

// Splits at the last backslash: "C:\X.TXT" gives "C:". A key without a backslash comes back whole,
// here and from last_part.
std::string directory_part(const std::string& key) { return key.substr(0, key.rfind('\\')); }

// The present source under that key, or -1.
int source_at(const std::string& key) {
  FakeDos& dos = fake_dos();
  for (size_t i = 0; i < dos.sources.size(); ++i)
    if (dos.source_directory + "\\" + dos.sources[i].name == key)
      return static_cast<int>(i);
  // Only the key decides the match. A source that has gone away still gives its index, so callers
  // that care test present themselves.
  return -1;
}

bool is_present_source(const std::string& key) {
  int index = source_at(key);
  return index >= 0 && fake_dos().sources[index].present;
}

// The bytes depend only on index, size and version, so a run can be repeated. Index 1 and version
// 0 start 31 + 26 = 57, then 31 + 7 = 38. The size must not be negative, as the cast would make it
// huge.
std::vector<unsigned char> content(size_t index, long size, int version) {
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] =
        static_cast<unsigned char>(index * 31 + i * 7 + version * 13 + (i % 5 == 0 ? 0x1A : 0));
  return bytes;
}

// Runs with 0 when the listing ends and with the prompt number after that. Both only move forward,
// so a source changes at most once.
void apply_changes(int at) {
  FakeDos& dos = fake_dos();
  for (size_t i = 0; i < dos.sources.size(); ++i) {
    Source& source = dos.sources[i];
    if (source.change_at != at)
      continue;
    if (source.new_size < 0) {
      source.present = false;
      continue;
    }
    // The version follows the moment of the change, so bytes made at 0 and at 2 differ for the
    // same source and size. The time moves too, which tells the new file from one opened before.
    source.bytes = content(i, source.new_size, at + 1);
    ++source.time;
  }
}

ssize_t read_source(void* cookie, char* buffer, size_t size) {
  Reader* reader = static_cast<Reader*>(cookie);
  // The test comes before the read and does not shorten it. Ten bytes read four at a time give 4,
  // then 4, then the error, as 8 is past 5. One large read gets all ten and fails where the end
  // would be; an empty source fails at once.
  if (reader->fails && reader->at >= reader->bytes.size() / 2) {
    errno = EIO;
    return -1;
  }
  size_t count = std::min(size, reader->bytes.size() - reader->at);
  if (count)
    memcpy(buffer, reader->bytes.data() + reader->at, count);
  reader->at += count;
  return static_cast<ssize_t>(count);
}

// fclose comes here, and this frees the Reader that open_read handed to the stream.
int close_source(void* cookie) {
  delete static_cast<Reader*>(cookie);
  return 0;
}

// A disk takes what fits in whole units and refuses the rest, as a full
// disk does.
ssize_t write_disk(void* cookie, const char* buffer, size_t size) {
  Writer* writer = static_cast<Writer*>(cookie);
  Drive* drive = drive_of(writer->drive);
  // Looked up again at each write, because remove_file can erase the entry while the stream is
  // still open.
  auto file = drive->disk().files.find(writer->path);
  if (file == drive->disk().files.end()) {
    errno = EIO;
    return -1;
  }
  Disk& disk = drive->disk();
  long length = static_cast<long>(file->second.bytes.size());
  long held = allocation(length, disk.unit);
  // The slack in the file's last unit costs nothing more. With unit 512, length 700, room 3000 and
  // used 1024, held is 1024 and the 1976 bytes left give three units, so the file can reach 2560
  // and this write takes up to 1860.
  long can_hold = held + std::max(0L, disk.room - disk.used) / disk.unit * disk.unit;
  size_t count = std::min(size, static_cast<size_t>(can_hold - length));
  file->second.bytes.insert(file->second.bytes.end(), buffer, buffer + count);
  // Charges only units newly begun; a write that stays within the slack adds 0.
  disk.used += allocation(length + static_cast<long>(count), disk.unit) - held;
  // Short, not -1: glibc takes a short count as the error it is.
  if (count < size) {
    errno = ENOSPC;
    fake_dos().size_unread.insert(
        fake_dos().sources[static_cast<size_t>(file->second.source)].name);
  }
  return static_cast<ssize_t>(count);
}

int close_disk(void* cookie) {
  delete static_cast<Writer*>(cookie);
  return 0;
}

// Without a buffer a full disk shows at the write itself and not first at fclose. It must be
// called before any other use of the stream; null passes through.
FILE* unbuffered(FILE* stream) {
  if (stream)
    setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void put_long(unsigned char* bytes, unsigned long value) {
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

FakeDos& fake_dos() {
  static FakeDos dos;
  return dos;
}

// The search record is left alone, since find_next wipes it before each use.
void reset_fake_dos() {
  fake_dos() = FakeDos();
  state() = SearchState();
}

// Relative paths count from the root and a missing drive means C:, so "b:dir\.\a." becomes
// "B:\DIR\A". A ".." at the root is dropped, and null gives "C:".
std::string fake_key(const char* path) {
  std::string text = path ? path : "";
  char drive = 'C';
  if (text.size() >= 2 && text[1] == ':') {
    drive = oracle_upper(text[0]);
    text.erase(0, 2);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t separator = text.find('\\', start);
    // At the last part separator is npos, and the oversized count makes substr take the rest.
    std::string part = text.substr(start, separator - start);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      if (part.back() == '.')
        part.pop_back();
      parts.push_back(oracle_upper(part));
    }
    if (separator == std::string::npos)
      break;
    start = separator + 1;
  }
  std::string key(1, drive);
  key += ":";
  for (const std::string& part : parts)
    key += "\\" + part;
  return key;
}

bool fake_copy_made(int source) {
  // Looks through disks already taken out as well as those in the drives, so a second copy is
  // noticed even after a change of disk.
  for (auto& [letter, drive] : fake_dos().drives)
    for (const Disk& disk : drive.disks)
      for (const auto& [path, file] : disk.files)
        if (file.source == source && file.finished)
          return true;
  return false;
}

// Rounds up to whole units: 700 in units of 512 gives 1024, and 0 stays 0. The unit must be above
// zero.
long allocation(long size, long unit) { return (size + unit - 1) / unit * unit; }

long growth_units(long free, long unit_entries, long needed) {
  if (free < 0 || needed <= free)
    return 0;
  if (unit_entries <= 0)
    return -1;
  // Rounds up: 18 needed with 1 free leaves 17, which at 16 a unit takes 2 units.
  return (needed - free + unit_entries - 1) / unit_entries;
}

bool directory_room(const char* directory, DirectoryRoom* room) {
  FakeDos& dos = fake_dos();
  // Cleared first, so a failed reading leaves no count from an earlier disk.
  dos.core_entries = -1;
  Drive* drive = directory ? drive_of(oracle_upper(directory[0])) : nullptr;
  if (!drive || drive->disk().directory_free < 0)
    return false;
  room->free_entries = dos.core_entries = drive->disk().directory_free;
  room->unit_entries = dos.core_unit_entries = drive->disk().unit_entries;
  return true;
}

// As the host counts them: none for a copy that replaces a file.
long entries_needed(const char* source, const char* destination) {
  std::string key = fake_key(destination);
  Drive* drive = drive_of(key[0]);
  if (drive && drive->disk().files.count(key.substr(2)))
    return 0;
  int index = source_at(fake_key(source));
  return index < 0 ? 1 : fake_dos().sources[static_cast<size_t>(index)].entries;
}

FileSize disk_free_space(int number, FileSize* unit) {
  // 0 stands for the default drive, here C:; otherwise 1 is A:, 2 is B: and so on.
  char letter = number == 0 ? 'C' : static_cast<char>('A' + number - 1);
  Drive* drive = number >= 0 && number <= 26 ? drive_of(letter) : nullptr;
  if (!drive)
    return -1;
  Disk& disk = drive->disk();
  long free_bytes = std::max(0L, disk.says - disk.used);
  if (unit) {
    // Only a reading with the unit is one the loop counts from.
    *unit = disk.unit;
    fake_dos().core_free = free_bytes;
    fake_dos().core_unit = disk.unit;
    fake_dos().pass_cut = false;  // a new pass, or the same one going on
  }
  if (free_bytes == 0)
    fake_dos().zero_reading = true;
  return free_bytes;
}

// Why a search of that key finds nothing, as DOS says it.
int search_error(const std::string& key) {
  if (!drive_of(key[0]))
    return kErrorInvalidDrive;
  return fake_dos().source_missing ? kErrorPathNotFound : kErrorNoMoreFiles;
}

const SearchRecord* find_first(const char* pattern, unsigned char attributes, int* error) {
  FakeDos& dos = fake_dos();
  SearchState& search = state();
  // Must be taken before the pattern is stored, which makes the list non-empty.
  bool first = dos.patterns.empty();
  dos.patterns.push_back(pattern ? pattern : "(null)");
  dos.masks.push_back(attributes);
  std::string key = fake_key(pattern);
  search.matches.clear();
  search.next = 0;
  // kErrorNoMoreFiles here only means that nothing stops the search; it becomes the answer if no
  // source matches.
  int why = search_error(key);
  if (why != kErrorNoMoreFiles) {
    if (first)
      dos.first_search_error = why;
    if (error)
      *error = why;
    return nullptr;
  }
  // The first search that gets this far fixes where the sources live. Later searches of other
  // directories find nothing.
  if (dos.source_directory.empty())
    dos.source_directory = directory_part(key);
  // The pattern as given, wildcards and a last dot kept.
  std::string text = pattern ? pattern : "";
  // Everything after the last backslash or colon: "C:\SRC\*.TXT" gives "*.TXT" and "B:X" gives
  // "X". The key will not do here, as fake_key drops a last dot.
  std::string wanted =
      text.substr(text.find_last_of("\\:") == std::string::npos ? 0 : text.find_last_of("\\:") + 1);
  if (directory_part(key) == dos.source_directory) {
    for (size_t i = 0; i < dos.sources.size(); ++i) {
      const Source& source = dos.sources[i];
      // A source is left out if it has a hidden or system bit that the mask does not ask for. One
      // with neither bit passes under any mask.
      unsigned char hidden = source.attributes & (kAttrHidden | kAttrSystem);
      if (source.present && (hidden & ~attributes) == 0 && oracle_matches(wanted, source.name))
        search.matches.push_back(static_cast<int>(i));
    }
  }
  const SearchRecord* found = find_next();
  if (!found && first)
    dos.first_search_error = why;
  if (!found && error)
    *error = why;
  return found;
}

const SearchRecord* find_next(int*) {
  FakeDos& dos = fake_dos();
  SearchState& search = state();
  if (search.next >= search.matches.size()) {
    // The first search to run dry ends the listing, even one that matched nothing. Only then do
    // changes marked 0 happen, so the listed sizes are those from before them.
    if (!search.listing_done) {
      search.listing_done = true;
      apply_changes(0);
    }
    return nullptr;
  }
  const Source& source = dos.sources[static_cast<size_t>(search.matches[search.next++])];
  SearchRecord& found = record();
  memset(&found, 0, sizeof found);
  found.attributes = source.attributes;
  unsigned long size = source.bytes.size();
  put_long(found.size, size & 0xFFFFFFFFUL);
  // The upper half of the size goes into reserved bytes 17 to 20, where search_size finds it. A
  // size of 0x100000005 is stored as 5 in size and 1 here.
  put_long(found.reserved + 17, size >> 32);
  memcpy(found.name, source.name.c_str(), source.name.size() + 1);
  // open_write judges a copy by this size, not by the source's present one, so a change since the
  // last search is not held against the caller.
  dos.size_seen[source.name] = static_cast<long>(size);
  dos.size_unread.erase(source.name);
  if (!search.listing_done) {
    dos.listed.push_back(source.name);
    dos.listed_sizes.push_back(static_cast<long>(size));
  }
  return &found;
}

FileSize search_size(const SearchRecord* record) {
  // Starts with the highest byte of the upper half and shifts down to the lowest of the lower, the
  // reverse of put_long.
  unsigned long size = 0;
  for (int i = 3; i >= 0; --i)
    size = (size << 8) | record->reserved[17 + i];
  for (int i = 3; i >= 0; --i)
    size = (size << 8) | record->size[i];
  return static_cast<FileSize>(size);
}

int read_key() {
  fflush(stdout);
  FakeDos& dos = fake_dos();
  SearchState& search = state();
  // The second half of an extended key. It returns before the bookkeeping, so the pair counts as
  // one prompt and changes disks once.
  if (search.pending_scan >= 0) {
    int scan = search.pending_scan;
    search.pending_scan = -1;
    return scan;
  }
  // Taken before the disks change, so it shows the pass that has just ended.
  dos.pass_ends.push_back({dos.core_free, dos.core_unit, dos.attempted, dos.pass_cut,
                           dos.core_entries, dos.core_unit_entries});
  ++dos.prompts;
  apply_changes(dos.prompts);
  // Each removable drive moves on to its next disk and stays at its last one. Drive C: keeps its
  // disk.
  for (auto& [letter, drive] : dos.drives)
    if (!is_fixed(letter) && drive.current + 1 < drive.disks.size())
      ++drive.current;
  // Ends the loop once keys or prompts run out: with two keys, prompts 1 and 2 take keys[0] and
  // keys[1], and prompt 3 gets Esc.
  int key = kKeyEsc;
  if (dos.prompts <= dos.max_prompts && static_cast<size_t>(dos.prompts) <= dos.keys.size())
    key = dos.keys[static_cast<size_t>(dos.prompts - 1)];
  dos.last_key = key;
  if (key == kKeyExtended)
    search.pending_scan = kScanUp;
  return key;
}

// The handle is ignored. The answer is the source's date and time as open_read found them, even if
// the source has changed since.
int get_file_time(int, unsigned short* date, unsigned short* time) {
  *date = state().current.date;
  *time = state().current.time;
  return 0;
}

int set_file_time(int, unsigned short date, unsigned short time) {
  Current& current = state().current;
  Drive* drive = drive_of(current.drive);
  // Fails when no destination has been opened for this copy, or when it has been removed again.
  if (!drive || !drive->disk().files.count(current.path))
    return kErrorInvalidHandle;
  DiskFile& file = drive->disk().files[current.path];
  file.date = date;
  file.time = time;
  file.time_set = true;
  return 0;
}

FILE* open_read(const char* path) {
  FakeDos& dos = fake_dos();
  std::string key = fake_key(path);
  int index = source_at(key);
  if (index < 0)
    return nullptr;
  dos.attempted.insert(index);
  Source& source = dos.sources[static_cast<size_t>(index)];
  if (!source.present) {
    dos.unreadable.insert(index);
    return nullptr;
  }
  // Noted at opening, although the error itself comes only during the reading.
  if (source.read_fails)
    dos.unreadable.insert(index);
  Current& current = state().current;
  // Starting afresh drops the last copy's destination, so set_file_time and output_finished cannot
  // touch it before open_write sets a new one.
  current = Current();
  current.source = index;
  current.read_bytes = source.bytes;
  current.date = source.date;
  current.time = source.time;
  Reader* reader = new Reader{source.bytes, 0, source.read_fails};
  // The stream now owns the Reader and frees it through close_source. Only when no stream is made
  // must it be deleted here.
  FILE* stream = fopencookie(reader, "rb", {read_source, nullptr, nullptr, close_source});
  if (!stream)
    delete reader;
  return stream;
}

FILE* open_write(const char* path, bool* whole_drive) {
  FakeDos& dos = fake_dos();
  bool ignored;
  // True tells the caller that the drive can take no such copy, false that only this name or call
  // failed.
  bool& whole = whole_drive ? *whole_drive : ignored;
  whole = false;
  std::string key = fake_key(path);
  if (is_present_source(key))
    violation("a source opened for writing: " + key);
  Drive* drive = drive_of(key[0]);
  if (!drive) {
    whole = true;
    dos.pass_cut = true;
    return nullptr;
  }
  Current& current = state().current;
  if (current.source < 0) {
    violation("a destination opened with no source open: " + key);
    return nullptr;
  }
  const Source& source = dos.sources[static_cast<size_t>(current.source)];
  if (last_part(key) != source.name)
    violation(source.name + " copied as " + key);
  Disk& disk = drive->disk();
  std::string name = key.substr(2);
  auto existing = disk.files.find(name);
  // Replacing a file reuses its entries, so only a new name in a counted directory needs room
  // there.
  bool counted = existing == disk.files.end() && disk.directory_free >= 0;
  long needed = counted ? source.entries : 0;
  long growth = growth_units(disk.directory_free, disk.unit_entries, needed);
  long known = dos.size_seen[source.name];
  // The rule is checked against what the disk says, the refusal further down against what it
  // really has. So a disk that overstates its room can refuse a copy without a violation. With 700
  // bytes, unit 512 and one unit of growth, 1024 + 512 = 1536 must be free.
  long free_bytes = std::max(0L, disk.says - disk.used);
  if (growth < 0) {
    violation(source.name + " (" + std::to_string(needed) + " entries) begun with " +
              std::to_string(disk.directory_free) + " entries free in a directory that cannot grow");
  } else if (allocation(known, disk.unit) + growth * disk.unit > free_bytes) {
    violation(source.name + " (" + std::to_string(known) + " bytes as last listed, in units of " +
              std::to_string(disk.unit) + ", and " + std::to_string(growth) +
              " units of directory) begun with " + std::to_string(free_bytes) + " bytes free");
  }
  // A write that fell short may be a file that grew: its size is read again
  // before it is offered to a disk again.
  if (dos.size_unread.count(source.name))
    violation(source.name + " offered again without its size read again");
  if (fake_copy_made(current.source))
    violation(source.name + " copied twice");

  // Refuses this name alone: whole stays false and the disk is unchanged, so other files may still
  // go on it.
  if (disk.refused.count(last_part(key)))
    return nullptr;
  if (existing == disk.files.end() && disk.entries >= 0 &&
      disk.files.size() >= static_cast<size_t>(disk.entries)) {
    whole = true;
    dos.pass_cut = true;
    return nullptr;
  }
  // A directory that cannot take the name, or grow for it.
  if (growth < 0 || growth * disk.unit > std::max(0L, disk.room - disk.used)) {
    whole = true;
    dos.pass_cut = true;
    return nullptr;
  }
  // The directory pays for its growth before any data is written. With 1 entry free, 16 a unit, 3
  // needed and 1 unit of growth, 1 + 16 - 3 = 14 stay free.
  if (counted) {
    disk.used += growth * disk.unit;
    disk.directory_free += growth * disk.unit_entries - needed;
  }
  // What the core counts for it, from its own reading.
  current.needed = dos.core_entries >= 0 && existing == disk.files.end() ? source.entries : 0;
  current.growth = growth_units(dos.core_entries, dos.core_unit_entries, current.needed);
  if (existing != disk.files.end())
    disk.used -= allocation(static_cast<long>(existing->second.bytes.size()), disk.unit);
  // Read before the entry is reset below, which would lose the count that remove_file gives back.
  long kept_entries = existing != disk.files.end() ? existing->second.entries : needed;
  DiskFile& file = disk.files[name];
  file = DiskFile();
  file.entries = kept_entries;
  file.source = current.source;
  // The bytes as open_read saw them, so a source that changes later does not alter what the copy
  // is compared with.
  file.expected = current.read_bytes;
  file.source_time = current.time;
  current.drive = key[0];
  current.path = name;
  Writer* writer = new Writer{key[0], name};
  FILE* stream = fopencookie(writer, "wb", {nullptr, write_disk, nullptr, close_disk});
  if (!stream)
    delete writer;
  return unbuffered(stream);
}

TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count) {
  return transfer_blocks(in, out, buffer, count);
}

int remove_file(const char* path) {
  std::string key = fake_key(path);
  if (is_present_source(key)) {
    violation("a source removed: " + key);
    return kErrorAccessDenied;
  }
  Drive* drive = drive_of(key[0]);
  if (!drive)
    return kErrorPathNotFound;
  Disk& disk = drive->disk();
  auto file = disk.files.find(key.substr(2));
  if (file == disk.files.end())
    return kErrorFileNotFound;
  // Gives back the file's units and entries. Units the directory grew by stay used, as a directory
  // does not shrink when a file goes.
  disk.used -= allocation(static_cast<long>(file->second.bytes.size()), disk.unit);
  if (disk.directory_free >= 0)
    disk.directory_free += file->second.entries;
  disk.files.erase(file);
  return 0;
}

bool same_file(const char* a, const char* b) {
  FakeDos& dos = fake_dos();
  std::string first = fake_key(a);
  std::string second = fake_key(b);
  int index = source_at(first);
  // Logged before any check, so a copy that fails early is still counted in its pass.
  dos.attempts.push_back({dos.prompts, index});
  if (index >= 0)
    dos.attempted.insert(index);
  state().current = Current();
  if (first != second)
    return false;
  // Equal paths count as the same file only if something exists there, as a source or on the
  // drive's present disk.
  if (is_present_source(first))
    return true;
  Drive* drive = drive_of(first[0]);
  return drive && drive->disk().files.count(first.substr(2));
}

void output_finished() {
  Current& current = state().current;
  Drive* drive = drive_of(current.drive);
  if (!drive || !drive->disk().files.count(current.path))
    return;
  DiskFile& file = drive->disk().files[current.path];
  file.finished = true;
  FakeDos& dos = fake_dos();
  // Growth can be -1 for a directory that cannot grow, which must not add free space.
  long grown = std::max(0L, current.growth) * dos.core_unit;
  long taken = allocation(static_cast<long>(file.bytes.size()), dos.core_unit);
  // Keeps the caller's own count, apart from the disk's. From 3000 with unit 512, a 700-byte file
  // and one unit of growth leave 3000 - 512 - 1024 = 1464. If it would fall below zero it becomes
  // 0.
  dos.core_free = taken <= dos.core_free - grown ? dos.core_free - grown - taken : 0;
  if (dos.core_entries >= 0)
    dos.core_entries += current.growth * dos.core_unit_entries - current.needed;
}
