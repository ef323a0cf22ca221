// The DOS names of a real host directory while names come and go, against
// the rules of the alias written out on their own: every present host name
// found by one DOS name of its own; the first listing of a run as byte order
// and smallest free numbers give it; and for the rest of the run an alias
// names the host file it was first given to, a name keeps its DOS name
// while it stays, and a name that appears later gets an alias that no name
// of the directory has had.
//
// Input: one operation per line: "c NAME" creates a host name behind the
// program's back, "a NAME" creates one as the program does and tells the
// listing, "x N" and "r N" remove the N-th present name in either way,
// "l" lists and checks, "t" moves the directory's time far back, "R"
// starts a new run.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <memory>

#include "platform/posix/directory/directory.h"
#include "platform/posix/directory/listings.h"
#include "platform/posix/host/dos_name.h"
#include "tests/fuzz/alias_oracle.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_dir.h"

namespace {

const time_t kLongAgo = 1000000000;
const size_t kLongestName = 40;

// A fresh, empty directory for every input.
const std::string& fresh_directory() {
  static TempDir scratch;
  static const std::string dir = scratch / "d";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (mkdir(dir.c_str(), 0700) != 0)
    abort();
  return dir;
}

// What the run has seen, kept apart from the code under test.
struct Oracle {
  std::set<std::string> present;                // host names there now
  std::map<std::string, std::string> holding;   // present host name -> its DOS name
  std::map<std::string, std::string> alias_of;  // alias -> the host name it was given to
  std::map<std::string, std::string> ever;      // every DOS name given -> its host name
  bool listed = false;                          // the run has its first listing
  std::set<std::string> later;                  // appeared after the first listing
};

// The names that the first listing of a run gives: 8.3 names take their own
// first, in byte order, then the others their aliases in byte order, each
// with the smallest number that no name has.
std::map<std::string, std::string> first_listing(const std::set<std::string>& names) {
  std::map<std::string, std::string> given;
  std::set<std::string> taken;
  for (const std::string& name : names) {
    std::string own = oracle_upper(name);
    if (oracle_short_name(name) && taken.insert(own).second)
      given[name] = own;
  }
  for (const std::string& name : names) {
    if (given.count(name))
      continue;
    auto parts = oracle_alias_parts(name);
    for (unsigned long number = 1;; ++number) {
      std::string alias = oracle_alias(parts, number);
      if (alias.empty())
        break;
      if (taken.insert(alias).second) {
        given[name] = alias;
        break;
      }
    }
  }
  return given;
}

// The listings of the run, fresh at each new run.
std::unique_ptr<Listings>& run_listings() {
  static std::unique_ptr<Listings> listings;
  return listings;
}

Listings& listings() {
  if (!run_listings())
    run_listings().reset(new Listings());
  return *run_listings();
}

void new_run() { run_listings().reset(); }

// Host name -> DOS name of every entry that find() gives back.
std::map<std::string, std::string> visible_names(const Directory& directory) {
  std::map<std::string, std::string> names;
  for (uint32_t index = 0; index < directory.entries().size(); ++index) {
    const DirectoryEntry& entry = directory.entries()[index];
    std::string dos_name = entry.dos_name;
    if (dos_name.empty() || directory.find(dos_name) != index)
      continue;
    std::string host_name = directory.host_name(entry);
    FUZZ_CHECK(!names.count(host_name), "two DOS names for " + shown(host_name));
    names[host_name] = dos_name;
  }
  return names;
}

void check_form(const std::string& host_name, const std::string& dos_name, const Oracle& oracle,
                const std::set<std::string>& held_now) {
  std::string where = shown(host_name) + " is " + shown(dos_name);
  FUZZ_CHECK(oracle_short_name(dos_name) && dos_name == oracle_upper(dos_name), where);
  std::string own = oracle_upper(host_name);
  if (dos_name == own) {
    FUZZ_CHECK(oracle_short_name(host_name), where);
    return;
  }
  unsigned long number = alias_number(dos_name);
  FUZZ_CHECK(number > 0 && dos_name == oracle_alias(oracle_alias_parts(host_name), number),
             where + ", not its alias");
  // An 8.3 name goes without its own name only where another has it or had it.
  FUZZ_CHECK(!oracle_short_name(host_name) || held_now.count(own) || oracle.ever.count(own),
             where + ", though " + shown(own) + " was free");
}

Directory* list_and_check(const std::string& dir, Oracle& oracle) {
  Directory* directory = listings().at(dir);
  FUZZ_CHECK(directory != nullptr, "cannot list " + dir);
  std::map<std::string, std::string> names = visible_names(*directory);

  for (const std::string& host_name : oracle.present)
    FUZZ_CHECK(names.count(host_name), shown(host_name) + " has no DOS name");
  for (const auto& [host_name, dos_name] : names)
    FUZZ_CHECK(oracle.present.count(host_name),
               shown(host_name) + " is gone, yet " + shown(dos_name) + " finds it");

  if (!oracle.listed) {
    std::map<std::string, std::string> expected = first_listing(oracle.present);
    for (const auto& [host_name, dos_name] : names)
      FUZZ_CHECK(expected[host_name] == dos_name, "first listing: " + shown(host_name) + " is " +
                                                      shown(dos_name) + ", expected " +
                                                      shown(expected[host_name]));
    oracle.listed = true;
  }

  std::set<std::string> held_now;
  for (const auto& named : names)
    held_now.insert(named.second);
  for (const auto& [host_name, dos_name] : names) {
    check_form(host_name, dos_name, oracle, held_now);
    auto held = oracle.holding.find(host_name);
    FUZZ_CHECK(held == oracle.holding.end() || held->second == dos_name,
               shown(host_name) + " was " + shown(held->second) + ", now " + shown(dos_name));
    auto alias = oracle.alias_of.find(dos_name);
    FUZZ_CHECK(alias == oracle.alias_of.end() || alias->second == host_name,
               shown(dos_name) + " was given to " + shown(alias->second) + ", now names " +
                   shown(host_name));
    bool is_alias = dos_name != oracle_upper(host_name);
    auto had = oracle.ever.find(dos_name);
    FUZZ_CHECK(!is_alias || !oracle.later.count(host_name) || had == oracle.ever.end() ||
                   had->second == host_name,
               "new name " + shown(host_name) + " got " + shown(dos_name) + ", which " +
                   shown(had->second) + " had");
  }
  for (const auto& [host_name, dos_name] : names) {
    oracle.holding[host_name] = dos_name;
    oracle.ever.emplace(dos_name, host_name);
    if (dos_name != oracle_upper(host_name))
      oracle.alias_of.emplace(dos_name, host_name);
  }
  oracle.later.clear();
  return directory;
}

// A name the run made holds its DOS name from then on, in this run, though
// no listing has shown it yet: a name gone before the next listing still
// had it.
void given_now(const Directory& directory, const std::string& host_name, Oracle& oracle) {
  for (const DirectoryEntry& entry : directory.entries())
    if (entry.dos_name[0] != '\0' && directory.host_name(entry) == host_name)
      oracle.ever.emplace(entry.dos_name, host_name);
}

std::string host_name_of(const std::string& text) {
  std::string name;
  for (char c : text)
    if (c != '/' && c != '\0' && name.size() < kLongestName)
      name += c;
  return name == "." || name == ".." ? std::string() : name;
}

bool create(const std::string& dir, const std::string& name) {
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

// The N-th present name, counted round.
std::string nth_present(const Oracle& oracle, const std::string& text) {
  if (oracle.present.empty())
    return std::string();
  auto it = oracle.present.begin();
  std::advance(it, leading_number(text, 1000) % oracle.present.size());
  return *it;
}

void appeared(Oracle& oracle, const std::string& name) {
  oracle.present.insert(name);
  if (oracle.listed)
    oracle.later.insert(name);
}

void gone(Oracle& oracle, const std::string& name) {
  oracle.present.erase(name);
  oracle.holding.erase(name);
  oracle.later.erase(name);
}

void age(const std::string& dir) {
  static time_t offset = 0;
  // Never the same time twice, so a change under it still shows.
  timespec times[2] = {{kLongAgo + ++offset, 0}, {kLongAgo + offset, 0}};
  utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

// A change behind the program's back is seen once the program checks its
// listings again, as it does when it asks for a disk.
void changed_outside() { listings().check_all_again(); }

void apply(const std::string& dir, Oracle& oracle, const std::string& line) {
  std::string argument = line.size() > 2 ? line.substr(2) : std::string();
  switch (line[0]) {
    case 'c': {
      std::string name = host_name_of(argument);
      if (!name.empty() && create(dir, name))
        appeared(oracle, name);
      changed_outside();
      return;
    }
    case 'a': {
      // As a copy makes a new file: only a name that nothing is found by.
      std::string name = host_name_of(argument);
      Directory* directory = list_and_check(dir, oracle);
      if (name.empty() || directory->find(dos_upper(name)) != Directory::kNoEntry ||
          !create(dir, name))
        return;
      listings().added(dir, name);
      appeared(oracle, name);
      given_now(*directory, name, oracle);
      return;
    }
    case 'x': {
      std::string name = nth_present(oracle, argument);
      if (!name.empty() && unlink((dir + "/" + name).c_str()) == 0)
        gone(oracle, name);
      changed_outside();
      return;
    }
    case 'r': {
      std::string name = nth_present(oracle, argument);
      if (name.empty())
        return;
      Directory* directory = list_and_check(dir, oracle);
      std::string dos_name = oracle.holding[name];
      uint32_t entry = directory->find(dos_name);
      if (entry == Directory::kNoEntry || unlink((dir + "/" + name).c_str()) != 0)
        return;
      listings().removed(dir, entry);
      gone(oracle, name);
      FUZZ_CHECK(directory->find(dos_name) == Directory::kNoEntry,
                 shown(dos_name) + " still found once removed");
      return;
    }
    case 'l':
      list_and_check(dir, oracle);
      return;
    case 't':
      age(dir);
      changed_outside();
      return;
    case 'R':
      new_run();
      oracle = Oracle{oracle.present, {}, {}, {}, false, {}};
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fresh_directory();
  new_run();
  Oracle oracle;
  for (const std::string& line : input_lines(data, size))
    if (!line.empty())
      apply(dir, oracle, line);
  list_and_check(dir, oracle);
  new_run();
  return 0;
}
