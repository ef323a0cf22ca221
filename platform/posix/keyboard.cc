// Read key without echo, from a terminal or from redirected input.
#include "platform/posix/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/drives.h"
#include "platform/posix/signal_state.h"

namespace {

const int kCtrlC = 0x03;
const int kEnter = 0x0D;
const int kEsc = 0x1B;

// The bytes of one escape sequence come together; a person's next key does not.
const int kSequenceWaitMs = 50;
const int kLongestSequence = 32;

// What follows Esc in a special key, and the key's DOS scan code.
// Modifiers are dropped before the lookup (see key_of).
struct SpecialKey {
  const char* sequence;
  unsigned char scan;
};

const SpecialKey kSpecialKeys[] = {
    {"[A", 0x48},   {"[B", 0x50},   {"[C", 0x4D},   {"[D", 0x4B},   {"[H", 0x47},
    {"[F", 0x4F},   {"OA", 0x48},   {"OB", 0x50},   {"OC", 0x4D},   {"OD", 0x4B},
    {"OH", 0x47},   {"OF", 0x4F},   {"[1~", 0x47},  {"[2~", 0x52},  {"[3~", 0x53},
    {"[4~", 0x4F},  {"[5~", 0x49},  {"[6~", 0x51},  {"[7~", 0x47},  {"[8~", 0x4F},
    {"OP", 0x3B},   {"OQ", 0x3C},   {"OR", 0x3D},   {"OS", 0x3E},   {"[P", 0x3B},
    {"[Q", 0x3C},   {"[R", 0x3D},   {"[S", 0x3E},   {"[11~", 0x3B}, {"[12~", 0x3C},
    {"[13~", 0x3D}, {"[14~", 0x3E}, {"[15~", 0x3F}, {"[17~", 0x40}, {"[18~", 0x41},
    {"[19~", 0x42}, {"[20~", 0x43}, {"[21~", 0x44}, {"[23~", 0x85}, {"[24~", 0x86},
    {"[[A", 0x3B},  {"[[B", 0x3C},  {"[[C", 0x3D},  {"[[D", 0x3E},  {"[[E", 0x3F},
};

// One byte from standard input, or -1 at its end or on an error.
int read_byte() {
  unsigned char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1)
      return byte;
    if (got < 0 && errno == EINTR)
      continue;
    return -1;
  }
}

// The next byte if it comes while a sequence may still be arriving, else -1.
int read_byte_soon() {
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  int ready;
  while ((ready = poll(&input, 1, kSequenceWaitMs)) < 0 && errno == EINTR) {
  }
  return ready > 0 ? read_byte() : -1;
}

bool is_csi_final(int byte) { return byte >= 0x40 && byte <= 0x7E; }

// Reads the rest of an escape sequence, whole, into sequence (room for
// kLongestSequence bytes and a terminator); its length, 0 when Esc came alone.
int read_sequence(char* sequence) {
  int length = 0;
  int byte = read_byte_soon();
  if (byte >= 0)
    sequence[length++] = static_cast<char>(byte);
  if (byte == 'O') {
    if ((byte = read_byte_soon()) >= 0)
      sequence[length++] = static_cast<char>(byte);
  } else if (byte == '[') {
    while (length < kLongestSequence && (byte = read_byte_soon()) >= 0) {
      sequence[length++] = static_cast<char>(byte);
      // The Linux console's F1-F5 are Esc [ [ and one more letter.
      if (length == 2 && byte == '[')
        continue;
      if (is_csi_final(byte))
        break;
    }
  }
  // After any other byte it is an Alt (meta) key: that byte, and unknown.
  sequence[length] = '\0';
  return length;
}

// Drops the modifiers, which the plain scan codes do not tell apart:
// Esc [ 1 ; 5 A (Ctrl-Up) is Up, Esc [ 5 ; 2 ~ is PgUp, Esc [ 1 ; 2 P is F1.
void drop_modifiers(char* sequence) {
  if (sequence[0] != '[')
    return;
  char* separator = strchr(sequence, ';');
  if (!separator)
    return;
  memmove(separator, sequence + strlen(sequence) - 1, 2);
  bool lone_one = sequence[1] == '1' && sequence[2] != '~' && sequence[3] == '\0';
  if (lone_one)
    memmove(sequence + 1, sequence + 2, 2);
}

// The scan code of a special key, 0 for one this table does not know.
int key_of(char* sequence) {
  drop_modifiers(sequence);
  for (const SpecialKey& key : kSpecialKeys)
    if (strcmp(key.sequence, sequence) == 0)
      return key.scan;
  return 0;
}

// The terminal as it was is kept for a signal handler that ends the
// process meanwhile.
void hold_raw(const termios& saved) {
  signal_state.saved_terminal = saved;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  signal_state.terminal_raw = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  termios raw = saved;
  raw.c_lflag &= ~(ICANON | ECHO | ISIG);
  raw.c_iflag &= ~ICRNL;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

bool is_interrupt(int key, const termios& saved) {
  return key == kCtrlC || (saved.c_cc[VINTR] != _POSIX_VDISABLE && key == saved.c_cc[VINTR]);
}

int read_terminal_key(const termios& saved) {
  hold_raw(saved);
  int key = read_byte();
  int scan = -1;
  if (key == kEsc) {
    char sequence[kLongestSequence + 1];
    if (read_sequence(sequence) > 0) {
      key = 0;
      scan = key_of(sequence);
    }
  }
  restore_terminal();
  if (is_interrupt(key, saved)) {
    raise(SIGINT);
    return key;  // SIGINT is ignored or blocked: it is a key like any other
  }
  keyboard_state().pending_scan = scan;
  return key;
}

}  // namespace

void restore_terminal() {
  if (!signal_state.terminal_raw)
    return;
  tcsetattr(STDIN_FILENO, TCSANOW, &signal_state.saved_terminal);
  signal_state.terminal_raw = 0;
}

int read_key() {
  fflush(stdout);
  // Whatever the key answers, the disks may have changed meanwhile.
  drives_at_prompt();
  int& pending_scan = keyboard_state().pending_scan;
  if (pending_scan >= 0) {
    int scan = pending_scan;
    pending_scan = -1;
    return scan;
  }
  termios saved;
  bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  int key = terminal ? read_terminal_key(saved) : read_byte();
  // The end of a script's answers, or a terminal that is gone.
  if (key < 0)
    return kEsc;
  // Enter: 0Dh from a terminal, a line feed from a script.
  return key == '\n' ? kEnter : key;
}
