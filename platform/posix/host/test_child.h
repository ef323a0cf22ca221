// Test helpers: child processes, pipes and pseudo-terminals, sequenced by
// what they read and write rather than by sleeping.
#ifndef DISKFILL_PLATFORM_POSIX_HOST_TEST_CHILD_H_
#define DISKFILL_PLATFORM_POSIX_HOST_TEST_CHILD_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_child {

// Long enough for a loaded machine; reached only when the code under test
// fails to answer.
const int kPatienceMs = 10000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) : fd_(other.release()) {}
  Fd& operator=(Fd&& other) {
    reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  Fd read_end;
  Fd write_end;
};

inline void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      throw std::runtime_error("write failed");
    done += static_cast<size_t>(written);
  }
}

// Waits up to kPatienceMs for fd to be readable.
inline bool readable(int fd, int wait_ms = kPatienceMs) {
  pollfd poller = {fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&poller, 1, wait_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Exactly count bytes, or fewer if the input ends or stays silent.
inline std::string read_some(int fd, size_t count) {
  std::string bytes;
  while (bytes.size() < count && readable(fd)) {
    char buffer[256];
    size_t want = count - bytes.size() < sizeof buffer ? count - bytes.size() : sizeof buffer;
    ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Everything until the input ends (or stays silent too long).
inline std::string read_to_end(int fd) { return read_some(fd, static_cast<size_t>(-1)); }

// Bytes already there, without waiting.
inline std::string read_waiting(int fd) {
  std::string bytes;
  while (readable(fd, 0)) {
    char buffer[256];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Runs body in a child process, which ends with body's result.
inline pid_t fork_child(const std::function<int()>& body) {
  fflush(nullptr);  // or the child writes the parent's buffered output again
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0)
    _exit(body());
  return pid;
}

// Every signal whose default ends the process and that the handlers take:
// not the faults, nor SIGPIPE and SIGXFSZ, which the run ignores.
inline std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGALRM, SIGTERM,   SIGUSR1, SIGUSR2,
                              SIGVTALRM, SIGPROF, SIGPOLL, SIGXCPU, SIGSTKFLT, SIGPWR};
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    signals.push_back(signal_number);
  return signals;
}

// The faults, which the run leaves at their defaults.
inline std::vector<int> fault_signals() {
  return {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
}

// The handlers' signals as a process normally starts with them, whatever
// the test runner ignores.
inline void default_signals() {
  for (int signal_number : ending_signals())
    signal(signal_number, SIG_DFL);
  for (int signal_number : {SIGPIPE, SIGXFSZ, SIGTSTP})
    signal(signal_number, SIG_DFL);
}

// The state letter of a process (R, S, T, Z ...), or 0 once it is gone.
inline char process_state(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* stat = fopen(path.c_str(), "r");
  if (!stat)
    return 0;
  char line[512] = {};
  size_t got = fread(line, 1, sizeof line - 1, stat);
  fclose(stat);
  // The name in parentheses may hold anything; the state follows the last ")".
  const char* close = strrchr(line, ')');
  return got > 0 && close && close[1] == ' ' ? close[2] : 0;
}

// Until the process sleeps (waits for something); false when it ends first.
inline bool wait_asleep(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (;;) {
    char state = process_state(pid);
    if (state == 'S')
      return true;
    if (state == 0 || state == 'Z' || state == 'X' ||
        std::chrono::steady_clock::now() > deadline)
      return false;
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

struct Ending {
  bool signaled;
  int value;  // the exit status, or the signal
};

inline Ending wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw std::runtime_error("waitpid failed");
  }
  if (WIFSIGNALED(status))
    return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

inline bool operator==(const Ending& a, const Ending& b) {
  return a.signaled == b.signaled && a.value == b.value;
}

inline std::ostream& operator<<(std::ostream& out, const Ending& ending) {
  return out << (ending.signaled ? "signal " : "exit ") << ending.value;
}

inline Ending exited(int status) { return {false, status}; }
inline Ending killed_by(int signal_number) { return {true, signal_number}; }

// Runs a program with these arguments, no shell between, in the UTF-8
// locale (mtools reads host names by it): what it wrote on standard output,
// and whether it exited with 0.
inline bool run_program(const std::vector<std::string>& args, std::string* out) {
  Pipe pipe;
  pid_t child = fork_child([&] {
    setenv("LC_ALL", "C.UTF-8", 1);
    dup2(pipe.write_end.get(), STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
  });
  pipe.write_end.reset();
  *out = read_to_end(pipe.read_end.get());
  return wait_child(child) == exited(0);
}

// A pseudo-terminal in its default (cooked) mode. The test keeps the slave
// open, so the terminal's settings outlive the child.
struct Pty {
  Pty() {
    int master_fd;
    int slave_fd;
    if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    master.reset(master_fd);
    slave.reset(slave_fd);
  }

  termios settings() const {
    termios now = {};
    tcgetattr(slave.get(), &now);
    return now;
  }

  // In the child: the terminal becomes its controlling terminal and its
  // standard input, output and error.
  void attach() {
    master.reset();
    if (login_tty(slave.release()) != 0)
      _exit(120);
  }

  // Until the child has made the terminal raw, as read_key does.
  bool wait_raw() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (settings().c_lflag & ICANON) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    return true;
  }

  Fd master;
  Fd slave;
};

inline bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace test_child

#endif  // DISKFILL_PLATFORM_POSIX_HOST_TEST_CHILD_H_
