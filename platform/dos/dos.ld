/* A tiny-model .COM: one 64 KiB segment holding the PSP (0 to FFh), the
   image from 100h, the zeroed data, the heap and, at the top, the stack. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* A run uses under 700 bytes of it (measured under DOSBox); the rest is
   for the interrupts that come on the program's stack. */
STACK_SIZE = 2048;
MAX_IMAGE = 60 * 1024;

SECTIONS
{
  psp = 0;
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  __image_end = .;

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __bss_end = .;
  }
  __heap_start = ALIGN(4);
  __heap_end = 0x10000 - STACK_SIZE;

  /* Nothing runs before the program but its start-up. */
  .init_array : { *(.preinit_array) *(.init_array .init_array.*) *(.ctors .ctors.*) }
  .fini_array : { *(.fini_array .fini_array.*) *(.dtors .dtors.*) }

  /* A position-independent reference or a dynamic relocation: DOS does
     neither. */
  .unexpected : { *(.got) *(.got.plt) *(.igot.plt) *(.plt) *(.iplt) *(.rel.*) }

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr) }
}

ASSERT(SIZEOF(.init_array) == 0, "a static constructor: nothing would run it")
ASSERT(SIZEOF(.fini_array) == 0, "a static destructor: nothing would run it")
ASSERT(SIZEOF(.unexpected) == 0, "a GOT, PLT or dynamic relocation in a .COM image")
ASSERT(__image_end - 0x100 <= MAX_IMAGE, "the image is larger than 60 KiB")
ASSERT(__heap_start + 1024 <= __heap_end, "no room left for the heap")
