// What both floor copiers do first: list the source directory, stat each
// regular file, and sort them largest first.
#ifndef DISKFILL_BENCH_FLOOR_LISTING_H_
#define DISKFILL_BENCH_FLOOR_LISTING_H_

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct file {
  char* name;  // the image floor sets it null once the file is placed
  off_t size;
  struct timespec times[2];  // access and modification, as listed
};

static int larger_first(const void* a, const void* b) {
  off_t size_a = ((const struct file*)a)->size;
  off_t size_b = ((const struct file*)b)->size;
  return size_a < size_b ? 1 : size_a > size_b ? -1 : 0;
}

// The regular files of the directory open as from_dir, largest first, and
// their count; null when it cannot be listed or memory runs out.
static struct file* list_largest_first(int from_dir, size_t* count) {
  DIR* listing = fdopendir(dup(from_dir));
  if (!listing)
    return NULL;
  size_t capacity = 1024;
  struct file* files = malloc(capacity * sizeof *files);
  struct dirent* entry;
  *count = 0;
  while (files && (entry = readdir(listing))) {
    struct stat st;
    if (fstatat(from_dir, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (*count == capacity)
      files = realloc(files, (capacity *= 2) * sizeof *files);
    if (!files)
      break;
    files[*count].name = strdup(entry->d_name);
    files[*count].size = st.st_size;
    files[*count].times[0] = st.st_atim;
    files[*count].times[1] = st.st_mtim;
    ++*count;
  }
  closedir(listing);
  if (files)
    qsort(files, *count, sizeof *files, larger_first);
  return files;
}

#endif  // DISKFILL_BENCH_FLOOR_LISTING_H_
