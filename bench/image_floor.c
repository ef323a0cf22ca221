// The least work any largest-first copier onto a series of fresh 1.44 MB
// floppy images must do: list the source directory, stat each file for its
// size, sort, then fill one image after another in one pass each. A fresh
// image is created, sized and given its boot sector and the FATs' first
// bytes; per file it writes the file's line, opens and fstats the source,
// copy_file_ranges it into its clusters, closes it, and writes the changed
// FAT sectors through the second FAT and the root directory in one pwritev,
// so that every image is a valid FAT12 floppy. No checks beyond what the
// calls themselves report.
//
//   image_floor SOURCE_DIR IMAGE_DIR
//
// The images are IMAGE_DIR/SET001.IMG, SET002.IMG, ...; their count goes
// to standard error.
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "floor_listing.h"

// The 1.44 MB floppy: 512-byte sectors and clusters, one reserved sector,
// two FATs of 9 sectors, 224 root entries, 2880 sectors.
enum {
  SECTOR = 512,
  FAT_BYTES = 9 * SECTOR,
  FAT1_AT = SECTOR,
  FAT2_AT = FAT1_AT + FAT_BYTES,
  ROOT_ENTRIES = 224,
  ROOT_AT = FAT2_AT + FAT_BYTES,
  DATA_AT = ROOT_AT + ROOT_ENTRIES * 32,
  IMAGE_BYTES = 2880 * SECTOR,
  FIRST_CLUSTER = 2,
  END_CLUSTER = FIRST_CLUSTER + (IMAGE_BYTES - DATA_AT) / SECTOR,
  MEDIA = 0xF0,
};

// The image being filled: its FAT and root directory as they are on it.
struct image {
  int fd;
  unsigned next_cluster;
  unsigned entries;
  unsigned char fat[FAT_BYTES];
  unsigned char root[ROOT_ENTRIES * 32];
};

static void put_word(unsigned char* at, unsigned value) {
  at[0] = (unsigned char)value;
  at[1] = (unsigned char)(value >> 8);
}

static void put_long(unsigned char* at, unsigned long value) {
  put_word(at, (unsigned)(value & 0xFFFF));
  put_word(at + 2, (unsigned)(value >> 16));
}

// The boot sector and the first FAT's first three bytes, in one write.
static unsigned char head[SECTOR + 3];

static void make_head(unsigned long serial) {
  unsigned char* boot = head;
  memcpy(boot, "\xEB\x3C\x90" "MSDOS5.0", 11);
  put_word(boot + 11, SECTOR);
  boot[13] = 1;  // sectors per cluster
  put_word(boot + 14, 1);  // reserved sectors
  boot[16] = 2;  // FATs
  put_word(boot + 17, ROOT_ENTRIES);
  put_word(boot + 19, IMAGE_BYTES / SECTOR);
  boot[21] = MEDIA;
  put_word(boot + 22, FAT_BYTES / SECTOR);
  put_word(boot + 24, 18);  // sectors per track
  put_word(boot + 26, 2);   // heads
  boot[38] = 0x29;          // the serial, label and type follow
  put_long(boot + 39, serial);
  memcpy(boot + 43, "NO NAME    FAT12   ", 19);
  memcpy(boot + 62, "\xEB\xFE", 2);  // not bootable: stop here
  boot[510] = 0x55;
  boot[511] = 0xAA;
  memcpy(head + SECTOR, "\xF0\xFF\xFF", 3);
}

// A fresh disk, not yet made.
static void clear_image(struct image* image) {
  image->fd = -1;
  image->next_cluster = FIRST_CLUSTER;
  image->entries = 0;
  memset(image->fat, 0, sizeof image->fat);
  memcpy(image->fat, head + SECTOR, 3);
  memset(image->root, 0, sizeof image->root);
}

static int start_image(struct image* image, int dir, unsigned number) {
  char name[16];
  snprintf(name, sizeof name, "SET%03u.IMG", number);
  image->fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (image->fd < 0 || ftruncate(image->fd, IMAGE_BYTES) != 0 ||
      pwrite(image->fd, head, sizeof head, 0) != (ssize_t)sizeof head ||
      pwrite(image->fd, head + SECTOR, 3, FAT2_AT) != 3)
    return -1;
  return 0;
}

static unsigned clusters_of(off_t size) { return (unsigned)((size + SECTOR - 1) / SECTOR); }

static int fits(const struct image* image, off_t size) {
  return image->entries < ROOT_ENTRIES &&
         clusters_of(size) <= END_CLUSTER - image->next_cluster;
}

static void set_fat12(unsigned char* fat, unsigned cluster, unsigned value) {
  unsigned char* at = fat + cluster * 3 / 2;
  if (cluster & 1) {
    at[0] = (unsigned char)((at[0] & 0x0F) | (value << 4));
    at[1] = (unsigned char)(value >> 4);
  } else {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)((at[1] & 0xF0) | (value >> 8));
  }
}

// The 8.3 name in its 11 bytes, padded with spaces.
static void put_short_name(unsigned char* at, const char* name) {
  memset(at, ' ', 11);
  const char* dot = strrchr(name, '.');
  size_t base = dot ? (size_t)(dot - name) : strlen(name);
  for (size_t i = 0; i < base && i < 8; ++i)
    at[i] = (unsigned char)toupper((unsigned char)name[i]);
  for (size_t i = 0; dot && i < 3 && dot[1 + i]; ++i)
    at[8 + i] = (unsigned char)toupper((unsigned char)dot[1 + i]);
}

static void put_entry(unsigned char* entry, const char* name, const struct stat* st,
                      unsigned cluster, off_t size) {
  struct tm tm;
  localtime_r(&st->st_mtim.tv_sec, &tm);
  put_short_name(entry, name);
  entry[11] = 0x20;  // archive
  put_word(entry + 22, (unsigned)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2));
  put_word(entry + 24, (unsigned)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday));
  put_word(entry + 26, cluster);
  put_long(entry + 28, (unsigned long)size);
}

// The FAT from the first sector that the new chain changed, the second FAT
// and the root directory up to the new entry, in one write; the entry
// alone for an empty file, which has no chain.
static int write_tables(struct image* image, unsigned first, unsigned clusters) {
  unsigned entry_end = image->entries * 32;
  if (clusters == 0) {
    unsigned char* entry = image->root + entry_end - 32;
    return pwrite(image->fd, entry, 32, ROOT_AT + entry_end - 32) == 32 ? 0 : -1;
  }
  unsigned from = first * 3 / 2 / SECTOR * SECTOR;
  struct iovec parts[] = {
      {image->fat + from, FAT_BYTES - from},
      {image->fat, FAT_BYTES},
      {image->root, entry_end},
  };
  ssize_t wanted = (ssize_t)(FAT_BYTES - from + FAT_BYTES + entry_end);
  return pwritev(image->fd, parts, 3, FAT1_AT + from) == wanted ? 0 : -1;
}

static int copy_one(int from_dir, struct image* image, const struct file* file) {
  char line[64];
  int length = snprintf(line, sizeof line, "%-13s\t%ld\n", file->name, (long)file->size);
  if (write(STDOUT_FILENO, line, (size_t)length) != length)
    return -1;
  int in = openat(from_dir, file->name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0)
    return -1;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return -1;
  }
  unsigned first = image->next_cluster;
  loff_t at = DATA_AT + (loff_t)(first - FIRST_CLUSTER) * SECTOR;
  // One more byte than the file has, so that a short count shows its end.
  ssize_t moved = copy_file_range(in, NULL, image->fd, &at, (size_t)st.st_size + 1, 0);
  close(in);
  if (moved != file->size)
    return -1;
  unsigned clusters = clusters_of(moved);
  for (unsigned i = 0; i < clusters; ++i)
    set_fat12(image->fat, first + i, i + 1 == clusters ? 0xFFF : first + i + 1);
  image->next_cluster += clusters;
  put_entry(image->root + image->entries * 32, file->name, &st, clusters ? first : 0, moved);
  ++image->entries;
  return write_tables(image, first, clusters);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: image_floor SOURCE_DIR IMAGE_DIR\n");
    return 2;
  }
  int from_dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int to_dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from_dir < 0 || to_dir < 0) {
    perror("image_floor");
    return 1;
  }
  size_t count = 0;
  struct file* files = list_largest_first(from_dir, &count);
  if (!files) {
    perror("image_floor");
    return 1;
  }
  make_head((unsigned long)time(NULL));
  static struct image image;
  int status = 0;
  unsigned images = 0;
  size_t first_left = 0;
  while (first_left < count) {
    // One pass in size order; the image is made for its first file.
    clear_image(&image);
    for (size_t i = first_left; i < count && image.entries < ROOT_ENTRIES; ++i) {
      struct file* file = &files[i];
      if (!file->name || !fits(&image, file->size))
        continue;
      if (image.fd < 0 && start_image(&image, to_dir, ++images) != 0) {
        perror("image_floor");
        return 1;
      }
      if (copy_one(from_dir, &image, file) != 0)
        status = 1;
      free(file->name);
      file->name = NULL;
    }
    if (image.fd < 0) {
      fprintf(stderr, "image_floor: %s does not fit on a floppy\n", files[first_left].name);
      return 1;
    }
    if (close(image.fd) != 0)
      status = 1;
    while (first_left < count && !files[first_left].name)
      ++first_left;
  }
  fprintf(stderr, "%u images\n", images);
  return status;
}
