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

#include "floor_listing.h"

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
  if (from_dir < 0 || to_dir < 0) {
    perror("floor");
    return 1;
  }
  size_t count = 0;
  struct file* files = list_largest_first(from_dir, &count);
  if (!files) {
    perror("floor");
    return 1;
  }
  int status = 0;
  for (size_t i = 0; i < count; ++i)
    if (copy_one(from_dir, to_dir, &files[i]) != 0)
      status = 1;
  return status;
}
