// Read key without echo, from a terminal or from redirected input.
#include "platform/posix/host/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/host/poll_wait.h"
#include "platform/posix/host/signal_state.h"

namespace {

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

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

sigset_t stop_signal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  return stop;
}

// Holds off SIGTSTP while it lives, so that a stop never falls between a
// change of the terminal and the note of it.
class StopsHeld {
 public:
  StopsHeld() {
    sigset_t stop = stop_signal();
    sigprocmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;

 private:
  sigset_t before_;
};

// Until standard input has something to read, its end or an error; false
// when it cannot be waited on.
bool wait_for_input() { return poll_wait(STDIN_FILENO, POLLIN, -1) > 0; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One byte from standard input, or -1 at its end or on an error. Another
// program may have left the descriptor non-blocking: the key is waited for
// all the same.
int read_byte() {
  unsigned char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1)
      return byte;
    if (got == 0)
      return -1;
    if (errno == EINTR)
      continue;
    if (would_block(errno) && wait_for_input())
      continue;
    return -1;
  }
}

// The next byte if it comes while a sequence may still be arriving, else -1.
int read_byte_soon() {
  return poll_wait(STDIN_FILENO, POLLIN, kSequenceWaitMs) > 0 ? read_byte() : -1;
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

// The terminal as it was, and raw, are kept for the signal handlers that
// end or stop the process meanwhile.
void hold_raw(const termios& saved) {
  StopsHeld held;
  SignalState& state = signal_state;
  state.saved_terminal = saved;
  state.raw_terminal = saved;
  state.raw_terminal.c_lflag &= ~(ICANON | ECHO | ISIG);
  state.raw_terminal.c_iflag &= ~ICRNL;
  state.raw_terminal.c_cc[VMIN] = 1;
  state.raw_terminal.c_cc[VTIME] = 0;
  fence();
  state.terminal_raw = 1;
  fence();
  tcsetattr(STDIN_FILENO, TCSANOW, &state.raw_terminal);
}

void catch_stops(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// A stop at the prompt (kill -TSTP, a job-control stop) leaves the terminal
// as it was found while the process is stopped, and makes it raw again when
// the process goes on, as full-screen programs do.
void stop_with_terminal_restored(int) {
  int saved_errno = errno;
  SignalState& state = signal_state;
  bool raw = state.terminal_raw;
  if (raw)
    tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_terminal);
  catch_stops(SIG_DFL);
  sigset_t stop = stop_signal();
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // the process stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  catch_stops(stop_with_terminal_restored);
  if (raw)
    tcsetattr(STDIN_FILENO, TCSANOW, &state.raw_terminal);
  errno = saved_errno;
}

bool is_interrupt(int key, const termios& saved) {
  return key == kKeyCtrlC || (saved.c_cc[VINTR] != _POSIX_VDISABLE && key == saved.c_cc[VINTR]);
}

// The key from a terminal made raw for it; -1 when the terminal is gone.
int read_terminal_key(const termios& saved) {
  struct sigaction stops;
  sigaction(SIGTSTP, nullptr, &stops);
  // A stop that the process was started to ignore stays ignored.
  bool catching = stops.sa_handler != SIG_IGN;
  if (catching)
    catch_stops(stop_with_terminal_restored);
  hold_raw(saved);
  int key = read_byte();
  int scan = -1;
  if (key == kKeyEsc) {
    char sequence[kLongestSequence + 1];
    if (read_sequence(sequence) > 0) {
      key = kKeyExtended;
      scan = key_of(sequence);
    }
  }
  restore_terminal();
  if (catching)
    sigaction(SIGTSTP, &stops, nullptr);
  if (is_interrupt(key, saved)) {
    raise(SIGINT);
    return key;  // SIGINT is ignored or blocked: it is a key like any other
  }
  keyboard_state().pending_scan = scan;
  // Enter gives 0Dh, and so does Ctrl-J (a line feed).
  return key == kKeyLineFeed ? kKeyEnter : key;
}

int read_file_key() {
  int key;
  while ((key = key_file_key(read_byte(), &keyboard_state().after_return)) < 0) {
  }
  return key;
}

}  // namespace

KeyboardState& keyboard_state() {
  static KeyboardState state;
  return state;
}

void restore_terminal() {
  StopsHeld held;
  SignalState& state = signal_state;
  if (!state.terminal_raw)
    return;
  tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_terminal);
  state.terminal_raw = 0;
}

int keyboard_key() {
  int& pending_scan = keyboard_state().pending_scan;
  if (pending_scan >= 0) {
    int scan = pending_scan;
    pending_scan = -1;
    return scan;
  }
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0)
    return read_file_key();
  int key = read_terminal_key(saved);
  return key < 0 ? kKeyEsc : key;  // a terminal that is gone
}
