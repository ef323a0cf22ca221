# The INT 21h hook of LAUNCH /B:N: at the Nth write (40h) to a handle of 5
# or above (a file the program opened itself) it raises INT 23h, as a
# Ctrl-C during that call would, then goes on to DOS.
  .code16
  .text
  .globl int21_hook
int21_hook:
  cmpb $0x40, %ah
  jne 1f
  cmpw $5, %bx
  jb 1f
  cmpw $0, %cs:break_countdown
  je 1f
  decw %cs:break_countdown
  jnz 1f
  int $0x23
1:
  ljmp *%cs:old_int21

  .data
  .globl old_int21, break_countdown
  .balign 4
old_int21:
  .long 0
break_countdown:
  .word 0

  .section .note.GNU-stack, "", @progbits
