// The program segment prefix, at offset 0 of a .COM's segment (dos.ld).
#ifndef DISKFILL_PLATFORM_DOS_PSP_H_
#define DISKFILL_PLATFORM_DOS_PSP_H_

struct Psp {
  unsigned char reserved_0[2];
  unsigned short memory_end;  // the first segment past the program's memory
  unsigned char reserved_4[0x28];
  unsigned short environment;
  unsigned char reserved_2e[0x52];
  unsigned char tail_length;
  char tail[127];  // as typed after the program's name, ending in 0Dh
};
static_assert(sizeof(Psp) == 0x100, "the PSP is 256 bytes");

extern "C" Psp psp;

// The program asks DOS for this much: the whole segment, no more.
const unsigned short kSegmentParagraphs = 0x1000;

#endif  // DISKFILL_PLATFORM_DOS_PSP_H_
