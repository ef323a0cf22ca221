# INT 23h (Ctrl-C, Ctrl-Break). DOS calls it on the program's own stack,
# with the registers of the interrupted call; end_by_break never returns.
  .code16
  .text
  .globl break_entry
break_entry:
  cld
  movw %cs, %ax
  movw %ax, %ds
  movw %ax, %es
  movzwl %sp, %esp
  calll end_by_break

  .section .note.GNU-stack, "", @progbits
