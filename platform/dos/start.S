# The .COM's entry. DOS starts it with CS = DS = ES = SS = the PSP's segment
# and SP near FFFEh; the compiled code addresses through 32-bit registers,
# so their high halves must be clear.
  .code16
  .section .text.start, "ax"
  .globl _start
_start:
  # Until cpu_checked, only what an 8086 runs: on an older CPU than a 386
  # the program must say why it stops rather than run garbage or hang.
  .arch i8086
  cld
  pushf
  popw %ax
  movw %ax, %cx  # the flags as DOS left them
  # Bits 12-15 stay set on an 8086, 8088 or V20, whatever is written.
  andw $0x0FFF, %ax
  pushw %ax
  popf
  pushf
  popw %ax
  andw $0xF000, %ax
  cmpw $0xF000, %ax
  je cpu_refused
  # They stay clear on a 286 in real mode.
  movw %cx, %ax
  orw $0xF000, %ax
  pushw %ax
  popf
  pushf
  popw %ax
  pushw %cx  # the flags back as they were
  popf
  testw $0xF000, %ax
#ifndef DISKFILL_REFUSE_EVERY_CPU  /* a test build plays the refusal on any CPU */
  jnz cpu_checked
#endif
cpu_refused:
  movw $cpu_message, %dx
  movb $0x09, %ah
  int $0x21
  movw $0x4C04, %ax
  int $0x21

cpu_checked:
#undef i386  /* the preprocessor's own name for the target, which .arch wants */
  .arch i386
  movzwl %sp, %esp
  xorl %ebp, %ebp
  # The image, its data, heap and stack need the whole 64 KiB segment.
  movw %cs, %ax
  movw 2, %bx
  subw %ax, %bx
  cmpw $0x1000, %bx
  jb 1f
  movw $__bss_start, %di
  movw $__bss_end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  calll start_program
1:
  calll start_without_memory

  .section .rodata.cpu_message, "a"
cpu_message:
  .ascii "This program needs a 386 or later.\r\n$"

  .section .note.GNU-stack, "", @progbits
