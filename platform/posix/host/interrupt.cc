#include "platform/posix/host/interrupt.h"

#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/host/keyboard.h"
#include "platform/posix/host/signal_state.h"

namespace {

// The signals whose default ends the process, taken so that none leaves
// half a copy; the real-time ones join them at run time. The faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) keep their
// defaults however they are sent: code that has faulted must not go on to
// touch files, and the sanitizers and the core need them. SIGPIPE and
// SIGXFSZ are ignored, so that the write fails instead.
const int kSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGALRM, SIGTERM,   SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGPOLL, SIGXCPU, SIGSTKFLT, SIGPWR,
};

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

void end_by_signal(int signal_number) {
  if (signal_state.holding) {
    if (!signal_state.held_signal)
      signal_state.held_signal = signal_number;
    return;
  }
  end_run_by(signal_number);
}

template <typename Each>
void for_each_signal(const Each& each) {
  for (int signal_number : kSignals)
    each(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    each(signal_number);
}

// Every signal that the handlers take, as one set.
sigset_t ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for_each_signal([&](int signal_number) { sigaddset(&signals, signal_number); });
  return signals;
}

}  // namespace

SignalState signal_state = {{}, -1, false, 0, 0, 0, {}, {}, 0};

void set_partial_output(int directory, const char* name, bool owned) {
  forget_partial_output();
  if (directory < 0)
    return;
  SignalState& state = signal_state;
  state.partial_directory = directory;
  state.partial_owns_directory = owned;
  size_t length = name ? strlen(name) : sizeof state.partial_name;
  // A name cut short might be another file's.
  if (length >= sizeof state.partial_name)
    return;
  memcpy(state.partial_name, name, length + 1);
  fence();
  state.partial_set = 1;
}

// Also when the file was removed: there is nothing left to remove.
void forget_partial_output() {
  SignalState& state = signal_state;
  state.partial_set = 0;
  fence();
  if (state.partial_directory >= 0 && state.partial_owns_directory)
    close(state.partial_directory);
  state.partial_directory = -1;
  state.partial_owns_directory = false;
}

bool remove_partial_output() {
  const SignalState& state = signal_state;
  return state.partial_set && unlinkat(state.partial_directory, state.partial_name, 0) == 0;
}

void close_directory(int directory) {
  SignalState& state = signal_state;
  if (directory < 0)
    return;
  if (state.partial_set && state.partial_directory == directory)
    state.partial_owns_directory = true;
  else
    close(directory);
}

// Holds nest: only the last release lets the signals through.
void hold_signals() {
  signal_state.holding = signal_state.holding + 1;
  fence();
}

// A signal that came meanwhile is raised again, now that its handler acts.
void release_signals() {
  SignalState& state = signal_state;
  fence();
  state.holding = state.holding - 1;
  fence();
  int held = state.held_signal;
  if (held && state.holding == 0)
    raise(held);
}

// End by the signal itself, so the caller sees how the run ended.
void end_run_by(int signal_number) {
  remove_partial_output();
  restore_terminal();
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

void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = end_by_signal;
  action.sa_mask = ending_signals();
  // The handler returns only during a hold, where a call it broke into
  // goes on.
  action.sa_flags = SA_RESTART;
  for_each_signal([&](int signal_number) {
    struct sigaction current;
    // A signal ignored from the start stays so (nohup, background jobs).
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      return;
    sigaction(signal_number, &action, nullptr);
  });
  // Past a file size limit a write fails, and the copy removes its file.
  signal(SIGXFSZ, SIG_IGN);
  // A reader of standard output that has gone makes the output fail, which
  // the run reports at its end; the copies go on.
  signal(SIGPIPE, SIG_IGN);
}
