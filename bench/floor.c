// The least work any largest-first copier that keeps times must do: list
// the source directory, stat each file for its size, sort, then per file
// open the source, create the copy, copy_file_range, futimens and close
// both. No output, no checks beyond what the calls themselves report.
//
//   floor SOURCE_DIR TARGET_DIR
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct file {
  char* name;
  off_t size;
  struct timespec times[2];
};

static int larger_first(const void* a, const void* b) {
  off_t size_a = ((const struct file*)a)->size;
  off_t size_b = ((const struct file*)b)->size;
  return size_a < size_b ? 1 : size_a > size_b ? -1 : 0;
}

static int copy_one(int from_dir, int to_dir, const struct file* file) {
  int in = openat(from_dir, file->name, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return -1;
  int out = openat(to_dir, file->name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return -1;
  }
  off_t left = file->size;
  while (left > 0) {
    ssize_t moved = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
    if (moved <= 0)
      break;
    left -= moved;
  }
  int failed = left != 0 || futimens(out, file->times) != 0;
  close(in);
  return close(out) != 0 || failed ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor SOURCE_DIR TARGET_DIR\n");
    return 2;
  }
  int from_dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to_dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = from_dir < 0 ? NULL : fdopendir(dup(from_dir));
  if (to_dir < 0 || !listing) {
    perror("floor");
    return 1;
  }
  size_t count = 0;
  size_t capacity = 1024;
  struct file* files = malloc(capacity * sizeof *files);
  struct dirent* entry;
  while (files && (entry = readdir(listing))) {
    struct stat st;
    if (fstatat(from_dir, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (count == capacity)
      files = realloc(files, (capacity *= 2) * sizeof *files);
    if (!files)
      break;
    files[count].name = strdup(entry->d_name);
    files[count].size = st.st_size;
    files[count].times[0] = st.st_atim;
    files[count].times[1] = st.st_mtim;
    ++count;
  }
  if (!files) {
    fprintf(stderr, "floor: out of memory\n");
    return 1;
  }
  qsort(files, count, sizeof *files, larger_first);
  int status = 0;
  for (size_t i = 0; i < count; ++i)
    if (copy_one(from_dir, to_dir, &files[i]) != 0)
      status = 1;
  return status;
}
