// An in-memory DOS for the core: a fixed drive C: that holds the source
// files, removable drives whose disks are changed at every prompt, keys
// typed at the prompt, and sources that change between listing and copy.
// It records what the core did with it, for the properties of the loop.
#ifndef DISKFILL_TESTS_FUZZ_FAKE_PLATFORM_H_
#define DISKFILL_TESTS_FUZZ_FAKE_PLATFORM_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

const long kFixedDriveRoom = 1000000000L;

struct Source {
  std::string name;  // 8.3, upper case
  std::vector<unsigned char> bytes;
  unsigned char attributes = 0;
  unsigned short date = 0;
  unsigned short time = 0;
  bool present = true;
  bool read_fails = false;  // reading fails half way
  // A change that comes after the listing (0) or at that prompt (1, 2 ...).
  int change_at = -1;
  long new_size = -1;  // -1: the file goes away
  long entries = 1;    // directory entries its name needs on a disk
};

struct DiskFile {
  std::vector<unsigned char> bytes;
  int source = -1;                      // index of the source being copied into it
  std::vector<unsigned char> expected;  // the source's bytes as they were read
  unsigned short date = 0;
  unsigned short time = 0;
  unsigned short source_time = 0;  // the source's as it was opened
  bool time_set = false;
  bool finished = false;  // output_finished() came for it
  long entries = 0;        // taken in a directory whose room is counted
};

struct Disk {
  long says = 0;  // free bytes that it reports when it goes in
  long room = 0;  // what it really takes, never more than it says
  long unit = 1;  // every file but an empty one takes whole units of it
  long used = 0;  // in whole units
  int entries = -1;                       // names it can hold; -1 without limit
  // Its directory's room as directory_room tells it: free entries (-1: it
  // cannot tell), and what one more unit adds (0: it cannot grow).
  long directory_free = -1;
  long unit_entries = 0;
  std::set<std::string> refused;          // names it cannot create (a device, a link)
  std::map<std::string, DiskFile> files;  // by upper-case path without the drive
};

struct Drive {
  std::vector<Disk> disks;
  size_t current = 0;
  Disk& disk() { return disks[current]; }
};

// A copy begun (same_file came for it), and in which pass.
struct Attempt {
  int prompt;  // prompts before it
  int source;  // -1: no source of that path
};

// The loop's state at a prompt, as the core counts it.
struct PassEnd {
  long free_bytes;
  long unit;
  std::set<int> attempted;  // sources a copy was begun for until then
  bool cut;                 // a drive refused a copy, which ends the pass
  long free_entries;        // -1: none counted
  long unit_entries;
};

struct FakeDos {
  // Set up by the target.
  std::vector<Source> sources;
  std::map<char, Drive> drives;  // 'A'..'Z'; C: is the fixed drive
  std::vector<int> keys;         // in order; Esc once they are used up
  int max_prompts = 30;
  bool source_missing = false;  // the source's directory is not there

  // What happened.
  std::string source_directory;  // where the first search put the sources
  std::vector<std::string> patterns;
  std::vector<unsigned char> masks;
  int first_search_error = 0;  // why the first search found nothing; 0 when it found
  std::vector<std::string> listed;        // names the first listing gave
  std::vector<long> listed_sizes;         // and their sizes then
  std::map<std::string, long> size_seen;  // last size a search gave, by name
  std::set<int> attempted;                // sources a copy was tried for
  std::vector<Attempt> attempts;          // in order
  std::vector<PassEnd> pass_ends;         // at each prompt
  // free_bytes and the unit as the core keeps them: the last reading of
  // the destination, less each finished copy's allocation.
  long core_free = 0;
  long core_unit = 1;
  // The directory's room as the core counts it, from its last reading.
  long core_entries = -1;
  long core_unit_entries = 0;
  bool pass_cut = false;
  std::set<int> unreadable;               // sources that could not be opened or read
  std::set<std::string> size_unread;      // a write of it fell short since a search gave it
  int prompts = 0;
  int last_key = -1;
  bool zero_reading = false;  // a known drive gave no free space
  std::vector<std::string> violations;
};

FakeDos& fake_dos();
void reset_fake_dos();

// "C:\\SRC\\..\\X.TXT." as the fake keys it: "C:\\X.TXT".
std::string fake_key(const char* path);

// Whether a source of that index has a finished copy on any disk.
bool fake_copy_made(int source);

// What a file of size takes on a disk of that unit.
long allocation(long size, long unit);

// The units a directory with free entries, growing by unit_entries a unit,
// must grow by to take needed more: 0 when it has them or counts none
// (free -1), -1 when it cannot grow.
long growth_units(long free, long unit_entries, long needed);

#endif  // DISKFILL_TESTS_FUZZ_FAKE_PLATFORM_H_
