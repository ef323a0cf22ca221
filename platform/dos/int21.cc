// The INT 21h calls, each in the registers DOS documents. Carry set means
// failure with the error code in AX.
#include "platform/dos/int21.h"

namespace {

// An int has 32 bits here, so a 16-bit AX never looks like a failure: 0xFE00 bytes read gives
// 65024, while error 2 gives -2.
int result(bool failed, unsigned short ax) { return failed ? -static_cast<int>(ax) : ax; }

// The stack pointer across an exec, kept where DOS 2 cannot lose it.
unsigned long exec_stack;

}  // namespace

int dos_version() {
  unsigned short ax;
  // DOS also answers in BX and CX, so the compiler must not keep values there.
  asm volatile("int $0x21" : "=a"(ax) : "a"(0x3000) : "ebx", "ecx");
  return ax;
}

int dos_current_drive() {
  unsigned short ax;
  asm volatile("int $0x21" : "=a"(ax) : "a"(0x1900));
  return ax & 0xFF;
}

// DOS remembers this address and later searches write to it, so the area must outlive them.
void dos_set_dta(void* area) {
  asm volatile("int $0x21" : : "a"(0x1A00), "d"(area) : "memory");
}

// This call reports no carry: a bad drive shows only as FFFFh in sectors_per_cluster, and the
// other fields then mean nothing. Drive 1 is A:, unlike dos_current_drive(), where A: is 0.
FreeSpace dos_free_space(int drive) {
  FreeSpace space;
  asm volatile("int $0x21"
               : "=a"(space.sectors_per_cluster), "=b"(space.free_clusters),
                 "=c"(space.bytes_per_sector), "=d"(space.total_clusters)
               : "a"(0x3600), "d"(drive));
  return space;
}

// An existing file is emptied. CX 0 asks for no special attributes.
int dos_create(const char* path) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x3C00), "c"(0), "d"(path)
               : "memory");
  return result(failed, ax);
}

int dos_open(const char* path, int access) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x3D00 | (access & 0xFF)), "d"(path)
               : "memory");
  return result(failed, ax);
}

int dos_close(int handle) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x3E00), "b"(handle));
  // AX holds nothing useful after a successful close, so success is turned into 0.
  return failed ? result(failed, ax) : 0;
}

int dos_read(int handle, void* data, unsigned count) {
  unsigned short ax;
  bool failed;
  // The memory clobber tells the compiler that the buffer changed behind its back.
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x3F00), "b"(handle), "c"(count), "d"(data)
               : "memory");
  return result(failed, ax);
}

// A full disk is no failure to DOS: it comes back as a count smaller than asked. A count of 0 cuts
// or extends the file to the current position.
int dos_write(int handle, const void* data, unsigned count) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x4000), "b"(handle), "c"(count), "d"(data)
               : "memory");
  return result(failed, ax);
}

int dos_delete(const char* path) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x4100), "d"(path) : "memory");
  return failed ? result(failed, ax) : 0;
}

int dos_device_info(int handle) {
  unsigned short ax;
  unsigned short dx;
  bool failed;
  asm volatile("int $0x21" : "=a"(ax), "=d"(dx), "=@ccc"(failed) : "a"(0x4400), "b"(handle));
  return failed ? result(failed, ax) : dx;
}

// The match lands in the area given to dos_set_dta(), which also holds the search state that
// dos_find_next() continues from.
int dos_find_first(const char* pattern, int attributes) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x4E00), "c"(attributes), "d"(pattern)
               : "memory");
  return failed ? result(failed, ax) : 0;
}

int dos_find_next() {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x4F00) : "memory");
  return failed ? result(failed, ax) : 0;
}

// Both outputs are stored even on failure, so they count only when the result is 0.
int dos_get_file_time(int handle, unsigned short* date, unsigned short* time) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=c"(*time), "=d"(*date), "=@ccc"(failed)
               : "a"(0x5700), "b"(handle));
  return failed ? result(failed, ax) : 0;
}

int dos_set_file_time(int handle, unsigned short date, unsigned short time) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x5701), "b"(handle), "c"(time), "d"(date));
  return failed ? result(failed, ax) : 0;
}

// The path comes without drive letter or leading backslash, so the root gives an empty string.
int dos_current_directory(int drive, char* path) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x4700), "d"(drive), "S"(path)
               : "memory");
  return failed ? result(failed, ax) : 0;
}

int dos_canonical_path(const char* path, char* whole) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21"
               : "=a"(ax), "=@ccc"(failed)
               : "a"(0x6000), "S"(path), "D"(whole)
               : "memory");
  return failed ? result(failed, ax) : 0;
}

FarPointer dos_get_vector(int number) {
  unsigned short offset;
  unsigned short segment;
  // DOS answers in ES:BX. DX carries the segment out before ES, which compiled code expects to
  // equal DS, is restored.
  asm volatile("pushw %%es\n\t"
               "int $0x21\n\t"
               "mov %%es, %%dx\n\t"
               "popw %%es"
               : "=b"(offset), "=d"(segment)
               : "a"(0x3500 | (number & 0xFF)));
  // Widened before the shift, so that segments from 8000h up fit: 1234h and 0010h give 12340010h.
  return static_cast<FarPointer>(segment) << 16 | offset;
}

void dos_set_vector(int number, FarPointer handler) {
  unsigned short segment = static_cast<unsigned short>(handler >> 16);
  // DOS takes the handler in DS:DX, so the segment sits in a register and DS is changed only
  // around the call.
  asm volatile("pushw %%ds\n\t"
               "mov %w[segment], %%ds\n\t"
               "int $0x21\n\t"
               "popw %%ds"
               :
               : "a"(0x2500 | (number & 0xFF)), "d"(handler & 0xFFFF), [segment] "r"(segment)
               : "memory");
}

int dos_resize_memory(unsigned short segment, unsigned short paragraphs) {
  unsigned short ax;
  bool failed;
  // BX is also an output because DOS overwrites it on failure with the largest size possible.
  // Neither mov nor pop touches the flags, so the carry survives to the end.
  asm volatile("pushw %%es\n\t"
               "mov %w[segment], %%es\n\t"
               "int $0x21\n\t"
               "popw %%es"
               : "=a"(ax), "=@ccc"(failed), "+b"(paragraphs)
               : "a"(0x4A00), [segment] "r"(segment)
               : "memory");
  return failed ? result(failed, ax) : 0;
}

// DOS closes target first if it is open. Both handles then share one file position, and closing
// handle leaves target usable.
int dos_force_duplicate(int handle, int target) {
  unsigned short ax;
  bool failed;
  asm volatile("int $0x21" : "=a"(ax), "=@ccc"(failed) : "a"(0x4600), "b"(handle), "c"(target));
  return failed ? result(failed, ax) : 0;
}

// DOS 2 keeps no register across the call, the stack included, so the stack
// is put back from the code segment, which is also the stack's.
int dos_exec(const char* program, ExecBlock* block) {
  unsigned short ax;
  bool failed;
  // CS is the only segment register still known on return. The load of SS holds off interrupts for
  // just one instruction, so the load of ESP must follow directly. Nothing after the call alters
  // the carry, and cld restores the direction flag that compiled code relies on.
  asm volatile("push %%ebp\n\t"
               "pushw %%ds\n\t"
               "pushw %%es\n\t"
               "movl %%esp, %%cs:%[stack]\n\t"
               "int $0x21\n\t"
               "mov %%cs, %%bx\n\t"
               "mov %%bx, %%ss\n\t"
               "movl %%cs:%[stack], %%esp\n\t"
               "popw %%es\n\t"
               "popw %%ds\n\t"
               "pop %%ebp\n\t"
               "cld"
               : "=a"(ax), "=@ccc"(failed), "+d"(program), "+b"(block), [stack] "=m"(exec_stack)
               : "a"(0x4B00)
               : "ecx", "esi", "edi", "memory");
  return failed ? result(failed, ax) : 0;
}

// DOS hands the status out once, so ask only once after each dos_exec().
int dos_child_status() {
  unsigned short ax;
  asm volatile("int $0x21" : "=a"(ax) : "a"(0x4D00));
  return ax;
}

// An extended key gives 0 first, and the next call gives its code.
int dos_read_key() {
  unsigned short ax;
  asm volatile("int $0x21" : "=a"(ax) : "a"(0x0800) : "memory");
  return ax & 0xFF;
}

// Buffered output is lost here unless flushed before, as exit() does. Only the low byte of status
// survives: 256 would end as 0.
void dos_exit(int status) {
  asm volatile("int $0x21" : : "a"(0x4C00 | (status & 0xFF)) : "memory");
  __builtin_unreachable();
}

unsigned short dos_segment() {
  unsigned short segment;
  // Not volatile: CS stays the same, so the compiler may reuse one reading.
  asm("mov %%cs, %0" : "=r"(segment));
  return segment;
}
