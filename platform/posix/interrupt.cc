// Ending a run by SIGINT, SIGTERM or SIGHUP without leaving half a copy.
#include "platform/posix/host.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix/keyboard.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The file being written, for the handler to remove.
char partial_path[PATH_MAX];
volatile sig_atomic_t partial_set = 0;

void forget_partial_output() {
  partial_set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_by_signal(int signal_number) {
  if (partial_set)
    unlink(partial_path);
  restore_terminal();
  // End by the signal itself, so the caller sees how the run ended.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
}

}  // namespace

void set_partial_output(const char* host_path) {
  forget_partial_output();
  if (!host_path)
    return;
  size_t length = strlen(host_path);
  // A path cut short might name another file.
  if (length >= sizeof partial_path)
    return;
  memcpy(partial_path, host_path, length + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  partial_set = 1;
}

void clear_partial_output() { forget_partial_output(); }

void output_finished() { forget_partial_output(); }

void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = end_by_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals)
    sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kSignals) {
    struct sigaction current;
    // A signal ignored from the start stays so (nohup, background jobs).
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
}
