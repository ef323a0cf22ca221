#include "platform/posix/host/interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_child;

// Marks dir/name (or dir/sub/name) as the file being written.
void mark(const TempDir& dir, const char* name) {
  set_partial_output(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), name, true);
}
void mark(const TempDir& dir, const char* sub, const char* name) {
  set_partial_output(open((dir / sub).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), name, true);
}

// A child with the handlers installed (after prepare, which may ignore a
// signal as a shell would), that has marked as mark says and waits until
// go is written to or closed; returned once it has marked.
pid_t start_marked_child(
    Pipe& go, const std::function<void()>& mark,
    const std::function<void()>& prepare = [] {}) {
  Pipe ready;
  pid_t child = fork_child([&] {
    default_signals();
    prepare();
    install_interrupt_handlers();
    mark();
    write_all(ready.write_end.get(), "r");
    read_some(go.read_end.get(), 1);
    return 0;
  });
  EXPECT_EQ(read_some(ready.read_end.get(), 1), "r");
  return child;
}

// A child that has written two files, marked as the steps say, and waits.
struct Steps {
  const char* what;
  std::function<void(const TempDir& dir)> mark;
  bool first_stays;
  bool second_stays;
};

const Steps kSteps[] = {
    {"a copy in progress", [](const TempDir& dir) { mark(dir, "second"); }, true, false},
    {"a finished copy and the next one",
     [](const TempDir& dir) {
       mark(dir, "first");
       output_finished();
       mark(dir, "second");
     },
     true, false},
    {"a removed copy",
     [](const TempDir& dir) {
       mark(dir, "second");
       output_finished();
     },
     true, true},
    {"every copy finished",
     [](const TempDir& dir) {
       mark(dir, "first");
       output_finished();
       mark(dir, "second");
       output_finished();
     },
     true, true},
};

TEST(Interrupt, RemovesTheFileBeingWrittenAndEndsByTheSignal) {
  for (int signal_number : ending_signals()) {
    for (const Steps& steps : kSteps) {
      TempDir dir;
      write_file(dir / "first", "whole");
      write_file(dir / "second", "half");
      Pipe go;
      pid_t child = start_marked_child(go, [&] { steps.mark(dir); });
      kill(child, signal_number);
      std::string what = std::string(steps.what) + ", signal " + std::to_string(signal_number);
      EXPECT_EQ(wait_child(child), killed_by(signal_number)) << what;
      EXPECT_EQ(exists(dir / "first"), steps.first_stays) << what;
      EXPECT_EQ(exists(dir / "second"), steps.second_stays) << what;
    }
  }
}

// The mark is a name in a directory held open: a directory moved away
// meanwhile, and a link left in its place, lead the removal nowhere else.
TEST(Interrupt, RemovesTheFileItMarkedWhereverItsDirectoryWent) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  write_file(dir / "out/partial", "half");
  write_file(dir / "elsewhere/partial", "someone else's");
  Pipe go;
  pid_t child = start_marked_child(go, [&] { mark(dir, "out", "partial"); });
  ASSERT_EQ(rename((dir / "out").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (dir / "out").c_str()), 0);
  kill(child, SIGTERM);
  EXPECT_EQ(wait_child(child), killed_by(SIGTERM));
  EXPECT_FALSE(exists(dir / "moved/partial"));
  EXPECT_EQ(read_file(dir / "elsewhere/partial"), "someone else's");
}

TEST(Interrupt, ASignalIgnoredFromTheStartStaysIgnored) {
  TempDir dir;
  write_file(dir / "partial", "half");
  Pipe go;
  // As nohup starts it.
  pid_t child = start_marked_child(
      go, [&] { mark(dir, "partial"); }, [] { signal(SIGHUP, SIG_IGN); });
  // A signal that is not ignored is pending before the child can read on.
  kill(child, SIGHUP);
  write_all(go.write_end.get(), "g");
  EXPECT_EQ(wait_child(child), exited(0));
  EXPECT_TRUE(exists(dir / "partial"));
}

// Code that has faulted must not go on to touch files: a fault, however it
// is sent and even while a file is being made, ends the run by its default
// and leaves the file being written as it is.
TEST(Interrupt, TheFaultsKeepTheirDefaults) {
  for (int signal_number : fault_signals()) {
    for (bool held : {false, true}) {
      TempDir dir;
      write_file(dir / "partial", "half");
      Pipe go;
      pid_t child = start_marked_child(
          go,
          [&] {
            mark(dir, "partial");
            if (held)
              hold_signals();
          },
          [&] {
            signal(signal_number, SIG_DFL);
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
          });
      kill(child, signal_number);
      std::string what = std::string(strsignal(signal_number)) + (held ? ", held" : "");
      EXPECT_EQ(wait_child(child), killed_by(signal_number)) << what;
      EXPECT_EQ(read_file(dir / "partial"), "half") << what;
    }
  }
}

void count_signal(int) {}

// Whatever handles a fault before the run starts (a sanitizer's handler)
// handles it still.
TEST(Interrupt, TheFaultsHandlersAreLeftAsTheyWere) {
  for (void (*handler)(int) : {SIG_DFL, count_signal}) {
    pid_t child = fork_child([&] {
      for (int signal_number : fault_signals())
        signal(signal_number, handler);
      install_interrupt_handlers();
      for (int signal_number : fault_signals()) {
        struct sigaction now;
        if (sigaction(signal_number, nullptr, &now) != 0 || now.sa_handler != handler)
          return signal_number;
      }
      return 0;
    });
    EXPECT_EQ(wait_child(child), exited(0)) << (handler == SIG_DFL ? "default" : "a handler");
  }
}

// A reader of standard output that has gone, or a SIGPIPE sent by hand,
// does not end the run: the write fails, and the file being made stays
// marked until it is finished.
TEST(Interrupt, SigpipeIsIgnoredAndTheWriteFails) {
  TempDir dir;
  write_file(dir / "partial", "half");
  pid_t child = fork_child([&] {
    default_signals();
    install_interrupt_handlers();
    mark(dir, "partial");
    Pipe pipe;
    pipe.read_end.reset();
    raise(SIGPIPE);
    bool failed = write(pipe.write_end.get(), "x", 1) < 0 && errno == EPIPE;
    return failed ? 0 : 1;
  });
  EXPECT_EQ(wait_child(child), exited(0));
  EXPECT_TRUE(exists(dir / "partial"));
}

// Past a file size limit the write fails, so the copy can remove its file,
// rather than the run ending by SIGXFSZ with the file left behind.
TEST(Interrupt, AFileSizeLimitFailsTheWrite) {
  TempDir dir;
  std::string path = dir / "big";
  pid_t child = fork_child([&] {
    signal(SIGXFSZ, SIG_DFL);
    install_interrupt_handlers();
    struct rlimit limit = {1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 2;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char block[4096] = {};
    ssize_t first = write(fd, block, sizeof block);  // stops at the limit
    ssize_t second = write(fd, block, sizeof block);
    return first == 1024 && second < 0 && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(wait_child(child), exited(0));
}

TEST(Interrupt, ANameTooLongToKeepIsNeverCutShort) {
  TempDir dir;
  // Cut to the buffer, this name would be an existing file's.
  std::string kept(NAME_MAX, 'p');
  std::string longer = kept + "x";
  write_file(dir / kept, "half");
  Pipe ready;
  Pipe go;
  pid_t child = fork_child([&] {
    default_signals();
    install_interrupt_handlers();
    mark(dir, longer.c_str());
    write_all(ready.write_end.get(), "r");
    read_some(go.read_end.get(), 1);
    return 0;
  });
  ASSERT_EQ(read_some(ready.read_end.get(), 1), "r");
  kill(child, SIGTERM);
  EXPECT_EQ(wait_child(child), killed_by(SIGTERM));
  EXPECT_TRUE(exists(dir / kept));
}

// A signal that comes while a file is made and marked is held off, then
// acted on as the hold is released (the last one, of holds within holds):
// the marked file goes, and the run ends by that signal.
TEST(Interrupt, ASignalDuringAHoldEndsTheRunAtTheRelease) {
  for (int signal_number : ending_signals()) {
    for (bool marked : {true, false}) {
      for (bool nested : {false, true}) {
        TempDir dir;
        write_file(dir / "partial", "half");
        pid_t child = fork_child([&] {
          default_signals();
          install_interrupt_handlers();
          hold_signals();
          if (nested)
            hold_signals();
          raise(signal_number);
          if (marked)
            mark(dir, "partial");
          if (nested)
            release_signals();
          // Still running: the hold held.
          close(open((dir / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
          release_signals();
          return 0;
        });
        std::string what = std::to_string(signal_number) + (marked ? ", marked" : "") +
                           (nested ? ", nested" : "");
        EXPECT_EQ(wait_child(child), killed_by(signal_number)) << what;
        EXPECT_TRUE(exists(dir / "held")) << what;
        EXPECT_EQ(exists(dir / "partial"), !marked) << what;
      }
    }
  }
}

// A signal may come at any instant of a copy, also between the create of
// its file and the mark that has it removed: no instant may leave the file.
TEST(Interrupt, NoInstantOfACreateLeavesItsFile) {
  for (int round = 0; round < 200; ++round) {
    TempDir dir;
    pid_t child = fork_child([&] {
      default_signals();
      install_interrupt_handlers();
      if (chdir(dir.path().c_str()) != 0)
        return 1;
      itimerval once = {};
      once.it_value.tv_usec = 300 + round * 37 % 700;
      setitimer(ITIMER_REAL, &once, nullptr);
      for (;;) {
        if (FILE* stream = open_write("NEW.DAT"))
          fclose(stream);
        remove_file("NEW.DAT");
      }
    });
    ASSERT_EQ(wait_child(child), killed_by(SIGALRM)) << "round " << round;
    ASSERT_FALSE(exists(dir / "NEW.DAT")) << "round " << round;
  }
}

}  // namespace
