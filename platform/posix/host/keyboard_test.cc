/*
 * Checks read_key on redirected input, from a pipe or a file, and on a pseudo-terminal. The plain
 * redirected cases swap the test's own standard input; the others fork a child that calls read_key
 * while the parent plays the user. The parent types only once it has seen the prompt, a sleeping
 * child or a raw terminal, so the order never rests on a guessed delay. Keys come back through a
 * pipe, and the child's ending and the terminal's settings are checked after it.
 */
#include "platform/posix/host/keyboard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/host/interrupt.h"
#include "platform/posix/host/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_child;

// Standard input taken from another descriptor for the length of a test.
class StdinFrom {
 public:
  // The copy is made before dup2 replaces descriptor 0; the other way round, the original input
  // would be lost.
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() { dup2(saved_.get(), STDIN_FILENO); }

 private:
  Fd saved_;
};

// Asks for count keys even past the end of the input, so the writer must have closed its end, or
// the last call would wait.
std::vector<int> keys_from(int fd, size_t count) {
  StdinFrom input(fd);
  std::vector<int> keys;
  for (size_t i = 0; i < count; ++i)
    keys.push_back(read_key());
  return keys;
}

struct RedirectedCase {
  std::string input;
  std::vector<int> keys;
};

// The Esc keys that close a row are read past the end of the input, some twice, to show that the
// end keeps its answer. In "\n\r\r\n\n" only the third and fourth bytes make a pair, so five bytes
// give four Enters.
const RedirectedCase kRedirected[] = {
    {"a", {'a', kKeyEsc}},
    {"ab\nc", {'a', 'b', kKeyEnter, 'c', kKeyEsc, kKeyEsc}},
    // A line end is one Enter, however the script's lines end.
    {"\r\n", {kKeyEnter, kKeyEsc, kKeyEsc}},
    {"\r", {kKeyEnter, kKeyEsc}},
    {"\r\ny\r\n\r\n", {kKeyEnter, 'y', kKeyEnter, kKeyEnter, kKeyEsc}},
    {"\n\n\r\r", {kKeyEnter, kKeyEnter, kKeyEnter, kKeyEnter, kKeyEsc}},
    {"\n\r\r\n\n", {kKeyEnter, kKeyEnter, kKeyEnter, kKeyEnter, kKeyEsc}},
    {"\rb\nq", {kKeyEnter, 'b', kKeyEnter, 'q', kKeyEsc}},
    {"", {kKeyEsc, kKeyEsc}},
    // No sequences on redirected input: every byte is one key, as DOS reads it.
    {"\x1b[A", {kKeyEsc, '[', 'A', kKeyEsc}},
    {std::string("\0H", 2), {0, 'H', kKeyEsc}},
    {"\x03\xff", {0x03, 0xFF, kKeyEsc}},
};

TEST(ReadKey, FromAPipeOneByteAKeyAndEscAtTheEnd) {
  for (const RedirectedCase& c : kRedirected) {
    Pipe pipe;
    write_all(pipe.write_end.get(), c.input);
    pipe.write_end.reset();
    EXPECT_EQ(keys_from(pipe.read_end.get(), c.keys.size()), c.keys) << c.input;
  }
}

TEST(ReadKey, FromAFileOneByteAKeyAndEscAtTheEnd) {
  TempDir dir;
  for (const RedirectedCase& c : kRedirected) {
    write_file(dir / "keys", c.input);
    Fd file(open((dir / "keys").c_str(), O_RDONLY));
    EXPECT_EQ(keys_from(file.get(), c.keys.size()), c.keys) << c.input;
  }
}

TEST(ReadKey, TakesNoMoreInputThanTheKey) {
  Pipe pipe;
  write_all(pipe.write_end.get(), "abc");
  pipe.write_end.reset();
  StdinFrom input(pipe.read_end.get());
  EXPECT_EQ(read_key(), 'a');
  // Read straight from the descriptor: had read_key read ahead, b and c would be gone from the
  // pipe.
  EXPECT_EQ(read_some(STDIN_FILENO, 2), "bc");
}

TEST(ReadKey, FlushesStandardOutputBeforeWaiting) {
  Pipe output;
  Pipe input;
  pid_t child = fork_child([&] {
    dup2(output.write_end.get(), STDOUT_FILENO);
    dup2(input.read_end.get(), STDIN_FILENO);
    printf("Hit a key:");  // no line feed, and a pipe is fully buffered
    // The parent holds back the y until it has the prompt, so a read_key that did not flush would
    // leave both sides waiting until the parent's patience ran out.
    int key = read_key();
    return key == 'y' ? 0 : 1;
  });
  output.write_end.reset();
  input.read_end.reset();
  // The key is typed only once the prompt is there, as a person would.
  EXPECT_EQ(read_some(output.read_end.get(), 10), "Hit a key:");
  write_all(input.write_end.get(), "y");
  EXPECT_EQ(wait_child(child), exited(0));
}

enum class Input { kPipe, kTerminal };

// Another program may leave standard input non-blocking (the flag belongs to
// the open file, which it shares): the key is waited for all the same.
TEST(ReadKey, WaitsForTheKeyOnANonBlockingInput) {
  for (Input input : {Input::kPipe, Input::kTerminal}) {
    const char* what = input == Input::kPipe ? "a pipe" : "a terminal";
    Pipe keys;
    Pty pty;
    Pipe report;
    pid_t child = fork_child([&] {
      if (input == Input::kTerminal)
        pty.attach();
      else
        dup2(keys.read_end.get(), STDIN_FILENO);
      keys.write_end.reset();
      fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
      // Were an empty non-blocking read taken for the end of the input, the child would finish
      // here and wait_asleep would find it gone.
      int key = read_key();
      write_all(report.write_end.get(), std::string(1, static_cast<char>(key)));
      return 0;
    });
    report.write_end.reset();
    // Typed only once the child has gone to sleep for it.
    EXPECT_TRUE(wait_asleep(child)) << what;
    write_all(input == Input::kPipe ? keys.write_end.get() : pty.master.get(), "b");
    EXPECT_EQ(read_some(report.read_end.get(), 1), "b") << what;
    EXPECT_EQ(wait_child(child), exited(0)) << what;
  }
}

// Runs read_key in a child on a pseudo-terminal: each step types its bytes
// once the terminal is raw and expects these keys.
struct TerminalStep {
  std::string typed;
  std::vector<int> keys;
};

// One child serves all the steps, so it must know beforehand how many keys to ask for. A special
// key counts as two, its 0 and its scan code, though its bytes are typed once.
void expect_terminal_keys(const std::vector<TerminalStep>& steps) {
  size_t total = 0;
  for (const TerminalStep& step : steps)
    total += step.keys.size();
  Pty pty;
  termios before = pty.settings();
  Pipe report;
  pid_t child = fork_child([&] {
    pty.attach();
    for (size_t i = 0; i < total; ++i) {
      unsigned char key = static_cast<unsigned char>(read_key());
      write_all(report.write_end.get(), std::string(1, static_cast<char>(key)));
    }
    return 0;
  });
  report.write_end.reset();
  for (const TerminalStep& step : steps) {
    // Bytes typed while the terminal is still cooked would be echoed, and held back until a line
    // end.
    ASSERT_TRUE(pty.wait_raw()) << "before " << step.typed;
    termios raw = pty.settings();
    EXPECT_FALSE(raw.c_lflag & (ECHO | ISIG)) << step.typed;
    write_all(pty.master.get(), step.typed);
    std::string got = read_some(report.read_end.get(), step.keys.size());
    std::vector<int> keys(got.begin(), got.end());
    // Where char is signed, the byte 0x82 arrives as -126; the mask makes it 130 again.
    for (int& key : keys)
      key &= 0xFF;
    EXPECT_EQ(keys, step.keys) << "typed " << step.typed;
  }
  EXPECT_EQ(wait_child(child), exited(0));
  // The child leaves by _exit, which runs no exit handlers, so read_key itself must have put the
  // settings back.
  EXPECT_TRUE(same_settings(pty.settings(), before));
  EXPECT_EQ(read_waiting(pty.master.get()), "") << "echoed";
}

TEST(ReadKey, OnATerminalEnterEscAndPlainKeys) {
  expect_terminal_keys({
      {"\r", {kKeyEnter}},
      {"\n", {kKeyEnter}},
      {"\x1b", {kKeyEsc}},
      {"q", {'q'}},
      {"\x1a", {0x1A}},  // Ctrl-Z suspends nothing
      {"\x1c", {0x1C}},  // nor does Ctrl-Backslash end anything
      {"\x82", {0x82}},
  });
}

// A modifier changes nothing: "\x1b[1;5A" gives 0x48 just as "\x1b[A" does, and "\x1b[5;3~" gives
// 0x49 as "\x1b[5~" does.
TEST(ReadKey, OnATerminalSpecialKeysGiveZeroThenTheirScanCode) {
  expect_terminal_keys({
      {"\x1b[A", {0, 0x48}},    {"\x1b[B", {0, 0x50}},    {"\x1b[D", {0, 0x4B}},
      {"\x1bOC", {0, 0x4D}},    {"\x1b[H", {0, 0x47}},    {"\x1b[4~", {0, 0x4F}},
      {"\x1b[5~", {0, 0x49}},   {"\x1b[6~", {0, 0x51}},   {"\x1b[2~", {0, 0x52}},
      {"\x1b[3~", {0, 0x53}},   {"\x1bOP", {0, 0x3B}},    {"\x1b[15~", {0, 0x3F}},
      {"\x1b[21~", {0, 0x44}},  {"\x1b[23~", {0, 0x85}},  {"\x1b[24~", {0, 0x86}},
      {"\x1b[[A", {0, 0x3B}},   {"\x1b[1;5A", {0, 0x48}}, {"\x1b[1;2P", {0, 0x3B}},
      {"\x1b[5;3~", {0, 0x49}},
  });
}

// The plain key after an unknown sequence is the real check: a byte left over from the sequence
// would come out in its place.
TEST(ReadKey, OnATerminalUnknownSequencesAreReadWhole) {
  expect_terminal_keys({
      {"\x1b[200~", {0, 0}},
      {"x", {'x'}},
      {"\x1b[?1;2c", {0, 0}},
      {"y", {'y'}},
      {"\x1bOx", {0, 0}},
      {"z", {'z'}},
      {"\x1bq", {0, 0}},  // Alt-Q is not Q
      {"\r", {kKeyEnter}},
  });
}

struct InterruptCase {
  const char* what;
  bool handlers;
};

TEST(ReadKey, CtrlCRestoresTheTerminalAndEndsBySigint) {
  const InterruptCase cases[] = {{"default action", false}, {"with the handlers", true}};
  for (const InterruptCase& c : cases) {
    TempDir dir;
    std::string partial = dir / "partial";
    write_file(partial, "half");
    Pty pty;
    termios before = pty.settings();
    pid_t child = fork_child([&] {
      pty.attach();
      default_signals();
      if (c.handlers) {
        install_interrupt_handlers();
        set_partial_output(open(dir.path().c_str(), O_PATH | O_DIRECTORY), "partial", true);
      }
      read_key();
      return 0;
    });
    ASSERT_TRUE(pty.wait_raw()) << c.what;
    // With ISIG off this reaches read_key as a plain byte and raises no signal, so read_key has to
    // end the process by SIGINT itself.
    write_all(pty.master.get(), "\x03");
    EXPECT_EQ(wait_child(child), killed_by(SIGINT)) << c.what;
    EXPECT_TRUE(same_settings(pty.settings(), before)) << c.what;
    // Only the installed handlers remove the marked file; the default action leaves it there.
    EXPECT_EQ(exists(partial), !c.handlers) << c.what;
  }
}

TEST(ReadKey, ASignalWhileWaitingRestoresTheTerminal) {
  for (int signal_number : ending_signals()) {
    Pty pty;
    termios before = pty.settings();
    pid_t child = fork_child([&] {
      pty.attach();
      default_signals();
      install_interrupt_handlers();
      read_key();
      return 0;
    });
    ASSERT_TRUE(pty.wait_raw()) << "signal " << signal_number;
    // Sent while the terminal is raw, so that there is something to restore. The handler must then
    // let the same signal end the child, since a plain exit would fail the check below.
    kill(child, signal_number);
    EXPECT_EQ(wait_child(child), killed_by(signal_number));
    EXPECT_TRUE(same_settings(pty.settings(), before)) << "signal " << signal_number;
  }
}

}  // namespace
