#include "driver/fill_disks.h"

#include <stdio.h>
#include <string.h>

#include "copy/copy_file.h"
#include "driver/exit_status.h"
#include "platform/letters.h"

namespace {

struct FileList {
  FileEntry* file_list;
  size_t file_count;
  size_t capacity;
};

bool is_done(const FileEntry& entry) { return entry.name[0] == '\0'; }

// Doubles, so that listing stays linear; one more record is the last try,
// for a small heap that cannot double.
bool grow(FileList* list, Reallocate reallocate) {
  if (list->file_count < list->capacity)
    return true;
  size_t wanted = list->capacity ? list->capacity * 2 : 16;
  void* block = reallocate(list->file_list, wanted * sizeof(FileEntry));
  if (!block) {
    wanted = list->capacity + 1;
    block = reallocate(list->file_list, wanted * sizeof(FileEntry));
  }
  if (!block)
    return false;
  list->file_list = static_cast<FileEntry*>(block);
  list->capacity = wanted;
  return true;
}

// A search that found nothing because there is nowhere to look: a typo in
// the source must not pass for a run with nothing to copy.
bool names_no_directory(int error) {
  return error == kErrorPathNotFound || error == kErrorInvalidDrive;
}

// The exit status of the listing: 0, or 4 once its message is written.
int list_files(PathName& source, const char* source_text, unsigned char find_attributes,
               FileList* list, Reallocate reallocate) {
  const char* pattern = source.full_path();
  // A pattern cut short names no directory that DOS could reach either.
  int error = kErrorPathNotFound;
  const SearchRecord* found = pattern ? find_first(pattern, find_attributes, &error) : nullptr;
  if (!found && names_no_directory(error)) {
    fprintf(stderr, "Error reading %s.\n", pattern ? pattern : source_text);
    return kStatusDriveError;
  }
  while (found && grow(list, reallocate)) {
    FileEntry& entry = list->file_list[list->file_count++];
    memcpy(entry.name, found->name, sizeof entry.name);
    entry.name[sizeof entry.name - 1] = '\0';
    entry.failed = false;
    entry.size = search_size(found);
    entry.room = entry.size;
    found = find_next(&error);
  }
  // A record the list had no room for, or a search that had no memory.
  if (found || error == kErrorNotEnoughMemory) {
    fprintf(stderr, "Too many files!\n");
    return kStatusDriveError;
  }
  // What doubling took beyond the last record goes back to the heap, where
  // each copy needs its buffer and paths (in DOS's one segment, most of all).
  if (list->file_count < list->capacity && list->file_count > 0) {
    void* block = reallocate(list->file_list, list->file_count * sizeof(FileEntry));
    if (block) {
      list->file_list = static_cast<FileEntry*>(block);
      list->capacity = list->file_count;
    }
  }
  return kStatusOk;
}

enum Answer { kGoOn, kQuit };

// Asks for another disk. A letter other than Q changes the destination's
// drive, when DOS knows that drive; otherwise the question comes again.
Answer ask_for_disk(char* destination) {
  for (;;) {
    printf("Drive %c: full!  Hit \x11\xC4\xD9 to continue, Esc to quit, or enter new drive letter:",
           destination[0]);
    int key = read_key();
    if (key == kKeyExtended)
      read_key();  // the scan code of an extended key answers nothing
    printf("\n");
    key = to_upper(key);
    if (key == kKeyEsc || key == 'Q')
      return kQuit;
    if (!is_letter(key))
      return kGoOn;
    // One mistyped letter must not end a long run.
    if (disk_free_space(drive_number(key)) == -1)
      continue;
    destination[0] = static_cast<char>(key);
    return kGoOn;
  }
}

// A failure that the next disk may cure: the file stays in the list.
bool may_succeed_later(FileSize result) {
  return result == kCopyNoDestination || result == kCopyWriteFailed ||
         result == kCopyDriveRefused || result == kCopySameFile;
}

void report_failure(FileSize result, const char* name) {
  switch (result) {
    case kCopyNoDestination:
    case kCopyWriteFailed:
    case kCopyDriveRefused:
      fprintf(stderr, "Error writing %s.\n", name);
      return;
    case kCopyNoMemory:
      fprintf(stderr, "Not enough memory to copy %s.\n", name);
      return;
    case kCopySameFile:
      fprintf(stderr, "Cannot copy %s onto itself.\n", name);
      return;
    default:
      fprintf(stderr, "Error reading %s.\n", name);
      return;
  }
}

// The source's drive and directory with the entry's name.
void name_source(PathName& entry, const PathName& source) {
  entry.drive = static_cast<char>(source.drive_upper());
  entry.set_dir(source.dir ? source.dir : "");
}

// A file's source path and its destination: the destination's drive and
// directory with the same name.
struct CopyPaths {
  CopyPaths(const FileEntry& file, const PathName& source, const char* destination)
      : from(file.name), to(destination) {
    name_source(from, source);
    to.set_name(from.name);
    to.set_ext(from.ext);
  }
  PathName from;
  PathName to;
};

// The room of the destination's directory; no entries are counted where
// the platform cannot tell.
void read_directory_room(const char* destination, DirectoryRoom* directory) {
  PathName target(destination);
  const char* path = target.drive_and_dir();
  if (!path || !directory_room(path, directory))
    directory->free_entries = -1;
}

bool counts_entries(const DirectoryRoom& directory) { return directory.free_entries >= 0; }

// The entries a copy from one path to another adds, where they are
// counted; none for a path cut short, which no copy gets past.
long entries_for(const char* from, const char* to, const DirectoryRoom& directory) {
  if (!counts_entries(directory) || !from || !to)
    return 0;
  return entries_needed(from, to);
}

// No entry is left and the directory cannot grow: no new file fits. A
// copy that would only replace a file there waits for the next disk,
// which spares asking every file that is left what its name needs.
bool directory_full(const DiskRoom& room) {
  const DirectoryRoom& directory = room.directory;
  return directory.free_entries == 0 &&
         (directory.unit_entries <= 0 || room.free_bytes < room.unit);
}

// The allocation units the directory must grow by to take needed entries
// more: 0 when it has them, -1 when it cannot grow.
long growth_for(const DirectoryRoom& directory, long needed) {
  if (!counts_entries(directory) || needed <= directory.free_entries)
    return 0;
  if (directory.unit_entries <= 0)
    return -1;
  return (needed - directory.free_entries + directory.unit_entries - 1) / directory.unit_entries;
}

// Whether a file of size fits, with the units its directory grows by for
// its entries: growth as growth_for gives it.
bool fits(FileSize size, long growth, const DiskRoom& room) {
  if (growth < 0 || growth > room.free_bytes / room.unit)
    return false;
  return fits_in_units(size, room.unit, room.free_bytes - growth * room.unit);
}

// Takes a finished copy of written bytes off the room, with the entries it
// needed and the units its directory grew by for them.
void take_copy(DiskRoom* room, FileSize written, long needed, long growth) {
  room->free_bytes = less_allocation(room->free_bytes - growth * room->unit, written, room->unit);
  // The entries fill what was free and cross into the new units, as
  // growth_for counted them; counting them all in the new units could
  // leave fewer than none, which reads as a directory without a limit.
  if (counts_entries(room->directory))
    room->directory.free_entries += growth * room->directory.unit_entries - needed;
}

// What the file needs now, so that one that grew after the listing is not
// offered to every disk at its old size; the listed size when it is gone.
FileSize room_now(const FileEntry& file, const PathName& source,
                  unsigned char find_attributes) {
  PathName entry(file.name);
  name_source(entry, source);
  const char* path = entry.full_path();
  const SearchRecord* found = path ? find_first(path, find_attributes) : nullptr;
  return found ? search_size(found) : file.room;
}

// A failed copy after which the disk may hold less than counted: a write
// ran out, or the directory grew for a copy that is gone. A refusal ends
// the pass, and the next one reads the disk anyway.
bool may_hold_less(FileSize result, long growth) {
  return result == kCopyWriteFailed || (result < 0 && result != kCopyDriveRefused && growth > 0);
}

bool any_failed(const FileList& list) {
  for (size_t i = 0; i < list.file_count; ++i)
    if (list.file_list[i].failed)
      return true;
  return false;
}

int fill(const FileList& list, const PathName& source, char* destination,
         unsigned char find_attributes, DiskRoom room) {
  FileEntry* const files = list.file_list;
  // Copied, or given up for good.
  size_t done = 0;
  size_t index = 0;
  // Every record before it is done, so a pass that starts there copies
  // what a pass from the first record would: a long run stays linear.
  size_t first_left = 0;
  while (done < list.file_count) {
    if (index == list.file_count) {
      if (ask_for_disk(destination) == kQuit)
        break;
      while (is_done(files[first_left]))
        ++first_left;
      index = first_left;
      if (!read_disk(destination, &room))
        return kStatusDriveError;
    }
    FileEntry& file = files[index++];
    if (is_done(file) || !fits_in_units(file.room, room.unit, room.free_bytes) ||
        directory_full(room))
      continue;
    CopyPaths paths(file, source, destination);
    const char* from = paths.from.full_path();
    const char* to = paths.to.full_path();
    long needed = entries_for(from, to, room.directory);
    long growth = growth_for(room.directory, needed);
    if (!fits(file.room, growth, room))
      continue;
    printf("%-13s\t%ld\n", file.name, file.size);
    FileSize result = copy_file(from, to);
    file.failed = result < 0;
    if (file.failed)
      report_failure(result, file.name);
    else
      // What was written: the source may have changed.
      take_copy(&room, result, needed, growth);
    if (may_hold_less(result, growth))
      read_room(destination, &room);
    if (!file.failed || !may_succeed_later(result)) {
      file.name[0] = '\0';
      ++done;
      continue;
    }
    if (result == kCopyDriveRefused) {
      index = list.file_count;  // no other file can be made there either
      continue;
    }
    if (result == kCopyWriteFailed)
      file.room = room_now(file, source, find_attributes);
  }
  return any_failed(list) ? kStatusCopyFailed : kStatusOk;
}

}  // namespace

int compare_size_descending(const void* a, const void* b) {
  FileSize size_a = static_cast<const FileEntry*>(a)->size;
  FileSize size_b = static_cast<const FileEntry*>(b)->size;
  if (size_a < size_b)
    return 1;
  if (size_a > size_b)
    return -1;
  return 0;
}

void read_room(const char* destination, DiskRoom* room) {
  read_directory_room(destination, &room->directory);
  room->free_bytes = disk_free_space(drive_number(destination[0]), &room->unit);
}

bool read_disk(const char* destination, DiskRoom* room) {
  char letter = destination[0];
  read_room(destination, room);
  if (room->free_bytes <= 0) {
    fprintf(stderr, "Error reading drive %c:.\n", letter);
    return false;
  }
  printf("Drive %c: has %ld bytes free.\n", letter, room->free_bytes);
  return true;
}

int fill_disks(PathName& source, const char* source_text, char* destination,
               unsigned char find_attributes, const DiskRoom& first, Reallocate reallocate) {
  FileList list = {nullptr, 0, 0};
  int status = list_files(source, source_text, find_attributes, &list, reallocate);
  if (status == kStatusOk) {
    if (list.file_count > 1)
      qsort(list.file_list, list.file_count, sizeof(FileEntry), compare_size_descending);
    status = fill(list, source, destination, find_attributes, first);
  }
  free(list.file_list);
  return status;
}
