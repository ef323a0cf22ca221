# The .COM's entry. DOS starts it with CS = DS = ES = SS = the PSP's segment
# and SP near FFFEh; the compiled code addresses through 32-bit registers,
# so their high halves must be clear.
  .code16
  .section .text.start, "ax"
  .globl _start
_start:
  cld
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

  .section .note.GNU-stack, "", @progbits
