// Every INT 21h call the DOS build makes, one function each. Calls that can
// fail give the DOS error code negated; others give what DOS answers.
#ifndef DISKFILL_PLATFORM_DOS_INT21_H_
#define DISKFILL_PLATFORM_DOS_INT21_H_

// A real-mode segment:offset pair as DOS stores it: offset in the low word.
typedef unsigned long FarPointer;

struct ExecBlock {
  unsigned short environment;  // 0: a copy of the parent's
  FarPointer tail;             // length byte, text, 0Dh
  FarPointer fcb1;
  FarPointer fcb2;
} __attribute__((packed));

struct FreeSpace {
  unsigned short sectors_per_cluster;  // FFFFh: no such drive
  unsigned short free_clusters;
  unsigned short bytes_per_sector;
  unsigned short total_clusters;
};

int dos_version();  // major in the low byte, minor in the high one
int dos_current_drive();  // 0 for A:
void dos_set_dta(void* area);
FreeSpace dos_free_space(int drive);
int dos_create(const char* path);  // a handle
int dos_open(const char* path, int access);
int dos_close(int handle);
// The largest count that one read or write takes.
const unsigned kMaxTransfer = 0xFE00;
int dos_read(int handle, void* data, unsigned count);  // bytes read
int dos_write(int handle, const void* data, unsigned count);  // bytes written
int dos_delete(const char* path);
int dos_device_info(int handle);  // the IOCTL device word
int dos_find_first(const char* pattern, int attributes);
int dos_find_next();
int dos_get_file_time(int handle, unsigned short* date, unsigned short* time);
int dos_set_file_time(int handle, unsigned short date, unsigned short time);
int dos_current_directory(int drive, char* path);  // 64 bytes; drive 0 current
int dos_canonical_path(const char* path, char* whole);  // 128 bytes
FarPointer dos_get_vector(int number);
void dos_set_vector(int number, FarPointer handler);
int dos_resize_memory(unsigned short segment, unsigned short paragraphs);
int dos_force_duplicate(int handle, int target);
int dos_exec(const char* program, ExecBlock* block);
int dos_child_status();  // AL its status, AH how it ended
int dos_read_key();  // 08h: no echo, Ctrl-C checked
[[noreturn]] void dos_exit(int status);

// The program's own segment (CS = DS = ES = SS) and a far pointer into it.
unsigned short dos_segment();
inline FarPointer far_pointer(const void* near) {
  return static_cast<FarPointer>(dos_segment()) << 16 |
         static_cast<unsigned short>(reinterpret_cast<unsigned long>(near));
}
inline FarPointer far_pointer(void (*code)()) {
  return far_pointer(reinterpret_cast<const void*>(code));
}

#endif  // DISKFILL_PLATFORM_DOS_INT21_H_
