/*
 * Runs the signal handlers in child processes and checks from the parent how each child ended and
 * which files are left. A child installs the handlers, marks its files and only then writes a byte
 * to the ready pipe; the parent reads that byte before it sends a signal, so none can come ahead
 * of the marks. The child meanwhile blocks on the go pipe, until the signal ends it or, where the
 * signal is ignored, until the parent writes to that pipe.
 */
#include "platform/posix/host.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_child;

// A child that has written two files, marked as the steps say, and waits.
struct Steps {
  const char* what;
  std::function<void(const char* first, const char* second)> mark;
  bool first_stays;
  bool second_stays;
};

const Steps kSteps[] = {
    {"a copy in progress", [](const char*, const char* second) { set_partial_output(second); },
     true, false},
    {"a finished copy and the next one",
     [](const char* first, const char* second) {
       set_partial_output(first);
       output_finished();
       // One path is held at a time, and from here it is the second.
       set_partial_output(second);
     },
     true, false},
    {"a removed copy",
     [](const char*, const char* second) {
       set_partial_output(second);
       // Nothing here deletes the file, so its survival shows that the handler leaves a cleared
       // path alone.
       clear_partial_output();
     },
     true, true},
    {"every copy finished",
     [](const char* first, const char* second) {
       set_partial_output(first);
       output_finished();
       set_partial_output(second);
       output_finished();
     },
     true, true},
};

TEST(Interrupt, RemovesTheFileBeingWrittenAndEndsByTheSignal) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const Steps& steps : kSteps) {
      TempDir dir;
      std::string first = dir / "first";
      std::string second = dir / "second";
      write_file(first, "whole");
      write_file(second, "half");
      Pipe ready;
      Pipe go;
      pid_t child = fork_child([&] {
        default_signals();
        install_interrupt_handlers();
        steps.mark(first.c_str(), second.c_str());
        write_all(ready.write_end.get(), "r");
        read_some(go.read_end.get(), 1);
        return 0;
      });
      ASSERT_EQ(read_some(ready.read_end.get(), 1), "r");
      kill(child, signal_number);
      std::string what = std::string(steps.what) + ", signal " + std::to_string(signal_number);
      EXPECT_EQ(wait_child(child), killed_by(signal_number)) << what;
      EXPECT_EQ(exists(first), steps.first_stays) << what;
      EXPECT_EQ(exists(second), steps.second_stays) << what;
    }
  }
}

TEST(Interrupt, ASignalIgnoredFromTheStartStaysIgnored) {
  TempDir dir;
  std::string partial = dir / "partial";
  write_file(partial, "half");
  Pipe ready;
  Pipe go;
  pid_t child = fork_child([&] {
    default_signals();
    // This must come before the install, which looks at each signal's current action and skips one
    // that is ignored.
    signal(SIGHUP, SIG_IGN);  // as nohup starts it
    install_interrupt_handlers();
    set_partial_output(partial.c_str());
    write_all(ready.write_end.get(), "r");
    read_some(go.read_end.get(), 1);
    return 0;
  });
  ASSERT_EQ(read_some(ready.read_end.get(), 1), "r");
  // A signal that is not ignored is pending before the child can read on.
  kill(child, SIGHUP);
  write_all(go.write_end.get(), "g");
  // Exit code 0 means that the child got past its read, so SIGHUP did not end it.
  EXPECT_EQ(wait_child(child), exited(0));
  EXPECT_TRUE(exists(partial));
}

TEST(Interrupt, APathTooLongToKeepIsNeverCutShort) {
  TempDir dir;
  std::string partial = dir / "partial";
  write_file(partial, "half");
  // Cut to the buffer, this name would be the partial file's own path.
  std::string name = dir.path() + "/";
  // Each "./" adds two bytes and stays in the same directory. The loop ends with at most one byte
  // to spare, which an extra slash fills: with a PATH_MAX of 4096, name comes to 4095 bytes, the
  // longest that fits with its terminator.
  while (name.size() + 2 + strlen("partial") <= PATH_MAX - 1)
    name += "./";
  name += std::string(PATH_MAX - 1 - name.size() - strlen("partial"), '/') + "partial";
  ASSERT_EQ(name.size(), static_cast<size_t>(PATH_MAX - 1));
  // One byte more makes the length equal to the buffer's size, the shortest path that
  // set_partial_output() refuses.
  std::string longer = name + "x";
  Pipe ready;
  Pipe go;
  pid_t child = fork_child([&] {
    default_signals();
    install_interrupt_handlers();
    set_partial_output(longer.c_str());
    write_all(ready.write_end.get(), "r");
    read_some(go.read_end.get(), 1);
    return 0;
  });
  ASSERT_EQ(read_some(ready.read_end.get(), 1), "r");
  kill(child, SIGTERM);
  EXPECT_EQ(wait_child(child), killed_by(SIGTERM));
  EXPECT_TRUE(exists(partial));
}

}  // namespace
