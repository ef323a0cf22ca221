// The host's side of platform.h, by forwarding: a service that takes a
// DOS path finds the drive that the path names and asks it (drive.h), one
// that takes a handle asks the open file that holds it (open_file.h), and
// the keyboard, the clock and the signals are the host's own services
// below, which know no drive.
#include "platform/platform.h"

#include <stdio.h>

#include <string>

#include "platform/posix/drive/drive.h"
#include "platform/posix/drive/open_file.h"
#include "platform/posix/drive/transfer.h"
#include "platform/posix/fat/fat_names.h"
#include "platform/posix/host/file_times.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/host/keyboard.h"
#include "platform/posix/host/no_memory.h"
#include "platform/posix/seam/drive_table.h"
#include "platform/posix/seam/host_state.h"

namespace {

const long kMostEntriesNeeded = 1 + static_cast<long>(kMaxLongEntries);

}  // namespace

FileSize disk_free_space(int drive, FileSize* unit) {
  return unless_out_of_memory<FileSize>(-1, [&] {
    Drive* known = drive_table().drive(drive);
    return known ? known->free_space(unit) : -1;
  });
}

bool directory_room(const char* directory, DirectoryRoom* room) {
  return unless_out_of_memory(false, [&] {
    DrivePath path;
    Drive* drive = drive_for(directory, &path);
    return drive && drive->directory_room(path, room);
  });
}

// The source's host name is what its copy's create will hear (open_write):
// the count follows the name that the copy will really have. With no
// memory to tell, the most a name can take keeps the count on the safe side.
long entries_needed(const char* source, const char* destination) {
  return unless_out_of_memory<long>(kMostEntriesNeeded, [&] {
    DrivePath destination_path;
    Drive* destination_drive = drive_for(destination, &destination_path);
    if (!destination_drive)
      return 1L;
    DrivePath source_path;
    Drive* source_drive = drive_for(source, &source_path);
    std::string name;
    bool named = source_drive && source_drive->source_name(source_path, &name);
    return destination_drive->entries_needed(destination_path, named ? name.c_str() : nullptr);
  });
}

const SearchRecord* find_first(const char* pattern, unsigned char attributes, int* error) {
  HostState& state = host_state();
  int unused = 0;
  int& why = error ? *error : unused;
  bool ran_out = false;
  const SearchRecord* found = unless_out_of_memory<const SearchRecord*>(nullptr, [&] {
    DrivePath path;
    state.searching = drive_for(pattern, &path);
    if (!state.searching) {
      why = kErrorInvalidDrive;
      return static_cast<const SearchRecord*>(nullptr);
    }
    return state.searching->find_first(path, attributes, &state.record, &why);
  }, &ran_out);
  if (ran_out) {
    state.searching = nullptr;
    why = kErrorNotEnoughMemory;
  }
  return found;
}

// A search cut short by memory ends, and says so: the files it did not
// give must not pass for none.
const SearchRecord* find_next(int* error) {
  HostState& state = host_state();
  if (!state.searching)
    return nullptr;
  bool ran_out = false;
  const SearchRecord* found = unless_out_of_memory<const SearchRecord*>(
      nullptr, [&] { return state.searching->find_next(&state.record); }, &ran_out);
  if (ran_out) {
    state.searching = nullptr;
    if (error)
      *error = kErrorNotEnoughMemory;
  }
  return found;
}

// The file opened is the source whose host name the create of its copy
// hears.
FILE* open_read(const char* path) {
  return unless_out_of_memory<FILE*>(nullptr, [&]() -> FILE* {
    DrivePath on_drive;
    Drive* drive = drive_for(path, &on_drive);
    FILE* stream = drive ? drive->open_read(on_drive) : nullptr;
    if (stream)
      open_files().set_source(open_files().last_added());
    return stream;
  });
}

// The create of a copy hears the host name of its source, which copy_file
// has open by then (platform.h). With no memory no other name would do
// better: the whole drive refuses for now.
FILE* open_write(const char* path, bool* whole_drive) {
  bool unused = false;
  bool& every_name = whole_drive ? *whole_drive : unused;
  return unless_out_of_memory<FILE*>(nullptr, [&]() -> FILE* {
    every_name = true;
    DrivePath on_drive;
    Drive* drive = drive_for(path, &on_drive);
    if (!drive) {
      every_name = path != nullptr;
      return nullptr;
    }
    OpenFiles& files = open_files();
    OpenFile* source = files.source();
    FILE* stream = drive->open_write(on_drive, source ? source->host_name() : nullptr,
                                     whole_drive);
    if (stream)
      files.set_writing(files.last_added());
    return stream;
  });
}

// A handle that no open file holds is the host's own descriptor (or none,
// which the host refuses).
int get_file_time(int handle, unsigned short* date, unsigned short* time) {
  return unless_out_of_memory<int>(kErrorNotEnoughMemory, [&] {
    OpenFile* file = open_files().find(handle);
    return file ? file->get_time(date, time) : host_file_time(handle, date, time);
  });
}

int set_file_time(int handle, unsigned short date, unsigned short time) {
  return unless_out_of_memory<int>(kErrorNotEnoughMemory, [&] {
    OpenFile* file = open_files().find(handle);
    return file ? file->set_time(date, time) : set_host_file_time(handle, date, time);
  });
}

// What the drive could not take for want of memory, it did not take.
TransferResult transfer(FILE* in, FILE* out, char* buffer, FileSize* count) {
  return unless_out_of_memory(kTransferWriteFailed, [&] {
    OpenFiles& files = open_files();
    return transfer_between(in, files.find(fileno_unlocked(in)), out,
                            files.find(fileno_unlocked(out)), buffer, count);
  });
}

// The file that open_write gave last hears that it is complete, and an
// interrupt no longer removes it. Also when the file was removed: there
// is nothing left to remove.
void output_finished() {
  OpenFiles& files = open_files();
  OpenFile* writing = files.writing();
  files.set_writing(nullptr);
  if (writing)
    writing->finished();
  forget_partial_output();
}

int read_key() {
  // Whatever the key answers, the disks may have changed meanwhile. With
  // no memory to close them the key is still read: the drives close when
  // the run ends, or at the next prompt. Closed before the prompt is shown,
  // so that a disk may be taken out the moment it appears.
  unless_out_of_memory(false, [] {
    drives_at_prompt();
    return true;
  });
  fflush(stdout);
  return keyboard_key();
}

int remove_file(const char* path) {
  int result = unless_out_of_memory<int>(kErrorNotEnoughMemory, [&] {
    DrivePath on_drive;
    Drive* drive = drive_for(path, &on_drive);
    return drive ? drive->remove(on_drive) : kErrorPathNotFound;
  });
  // With no memory to look the path up, the file being written goes as an
  // interrupt would remove it: copy_file removes no other.
  if (result == kErrorNotEnoughMemory && remove_partial_output())
    result = 0;
  output_finished();
  return result;
}

// A copy asks with its destination second, which is mostly a new name:
// asked first, it ends the check before the host is asked for the source.
// Unable to tell, it says one file, since the other answer could let a
// copy empty its own source.
bool same_file(const char* a, const char* b) {
  return unless_out_of_memory(true, [&] {
    DrivePath path_a;
    DrivePath path_b;
    FileIdentity first;
    FileIdentity second;
    Drive* drive_a = drive_for(a, &path_a);
    Drive* drive_b = drive_for(b, &path_b);
    if (!drive_a || !drive_b)
      return false;
    if (drive_a != drive_b && !(drive_a->may_share_files() && drive_b->may_share_files()))
      return false;
    return drive_b->identify(path_b, &second) && drive_a->identify(path_a, &first) &&
           first == second;
  });
}
