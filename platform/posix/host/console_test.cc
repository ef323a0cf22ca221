/*
 * Checks the console streams from outside: each test forks a child that puts a pipe, file,
 * terminal or full device under standard output or standard error, calls install_console and
 * writes. The parent reads what came through or takes the verdict from the exit status. Children
 * are needed because install_console replaces stdout and stderr for the whole process, and only
 * once. For long texts the expected UTF-8 is built from a table of control codes and the host's
 * iconv.
 */
#include "platform/posix/host/console.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <iconv.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "platform/posix/host/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_child;

enum class Stream { kOut, kErr };

// To be called after install_console, which assigns new streams to stdout and stderr; a pointer
// taken earlier would go round the console.
FILE* stream_of(Stream stream) { return stream == Stream::kOut ? stdout : stderr; }

int fd_of(Stream stream) { return stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO; }

// What the console writes for bytes put on one of its streams, read from a pipe.
std::string console_output(Stream stream, const std::string& bytes) {
  Pipe pipe;
  pid_t child = fork_child([&] {
    dup2(pipe.write_end.get(), fd_of(stream));
    pipe.read_end.reset();
    pipe.write_end.reset();
    install_console();
    FILE* out = stream_of(stream);
    bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // The flush sends out an unfinished last line and lets a failed write show in the exit status.
    return written && fflush(out) == 0 ? 0 : 1;
  });
  // While the parent holds a write end, the pipe never comes to its end and the read below would
  // not return.
  pipe.write_end.reset();
  std::string output = read_to_end(pipe.read_end.get());
  // Waited for only after reading: a child with more output than the pipe holds would otherwise
  // block for good.
  EXPECT_EQ(wait_child(child), exited(0));
  return output;
}

// What code page 437 shows for its graphic control codes; the host's own
// conversion knows only 80h-FFh as such.
const std::map<unsigned char, std::string> kShownControls = {
    {0x01, "☺"}, {0x02, "☻"}, {0x03, "♥"}, {0x04, "♦"}, {0x05, "♣"}, {0x06, "♠"},
    {0x0B, "♂"}, {0x0C, "♀"}, {0x0E, "♫"}, {0x0F, "☼"}, {0x10, "►"}, {0x11, "◄"},
    {0x12, "↕"}, {0x13, "‼"}, {0x14, "¶"}, {0x15, "§"}, {0x16, "▬"}, {0x17, "↨"},
    {0x18, "↑"}, {0x19, "↓"}, {0x1A, "→"}, {0x1B, "←"}, {0x1C, "∟"}, {0x1D, "↔"},
    {0x1E, "▲"}, {0x1F, "▼"},
};

std::string host_conversion(unsigned char byte) {
  iconv_t convert = iconv_open("UTF-8", "IBM437");
  if (convert == reinterpret_cast<iconv_t>(-1))
    return "";
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* in_at = in;
  char* out_at = out;
  size_t in_left = 1;
  size_t out_left = sizeof out;
  size_t result = iconv(convert, &in_at, &in_left, &out_at, &out_left);
  iconv_close(convert);
  // iconv moves out_at past what it wrote, so the two pointers bound the result. An empty string
  // stands for a failed conversion.
  return result == static_cast<size_t>(-1) ? "" : std::string(out, out_at);
}

// The expected UTF-8 for any text, byte by byte.
std::string expected_for(const std::string& bytes) {
  // Built at the first call and kept, since each of its 128 conversions opens a converter of its
  // own.
  static std::map<unsigned char, std::string> shown = [] {
    std::map<unsigned char, std::string> all = kShownControls;
    for (int byte = 0x80; byte <= 0xFF; ++byte)
      all[static_cast<unsigned char>(byte)] = host_conversion(static_cast<unsigned char>(byte));
    return all;
  }();
  std::string text;
  for (char c : bytes) {
    auto found = shown.find(static_cast<unsigned char>(c));
    // Bytes not in the table, such as ASCII, 00h, 7Fh and the controls that act, stay as they are:
    // "A\xC4" becomes "A─", two bytes turned into four.
    text += found == shown.end() ? std::string(1, c) : found->second;
  }
  return text;
}

struct TranslationCase {
  std::string bytes;
  std::string utf8;
};

TEST(Console, WritesCodePage437AsUtf8) {
  // The text that starts with a zero byte gives its length, 4, since a plain literal would end at
  // that byte.
  const TranslationCase cases[] = {
      {"\x11\xC4\xD9", "◄─┘"},
      {"Drive A: full!  Hit \x11\xC4\xD9 to continue", "Drive A: full!  Hit ◄─┘ to continue"},
      {"tab\tline\ncr\rbell\abs\b", "tab\tline\ncr\rbell\abs\b"},
      {std::string("\0\x7F ~", 4), std::string("\0\x7F ~", 4)},
      {"\x01\x1F\x1B", "☺▼←"},
      {"\x80\x9E\xE1\xFE\xFF", "Ç₧ß■\u00A0"},
  };
  for (const TranslationCase& c : cases) {
    EXPECT_EQ(console_output(Stream::kOut, c.bytes), c.utf8);
    EXPECT_EQ(console_output(Stream::kErr, c.bytes), c.utf8);
  }
}

TEST(Console, ShowsEveryByteAsCodePage437Does) {
  // Without this, a host lacking the conversion would look like a fault of the console.
  ASSERT_NE(host_conversion(0x80), "") << "the host cannot convert code page 437";
  std::string every;
  for (int byte = 0; byte <= 0xFF; ++byte)
    every += static_cast<char>(byte);
  // Long enough to cross the console's chunks and stdio's buffer.
  std::string text;
  // Ends at 391 rounds of 256 bytes, 100096 in all.
  while (text.size() < 100000)
    text += every;
  EXPECT_EQ(console_output(Stream::kOut, text), expected_for(text));
}

enum class Target { kPipe, kFile, kTerminal };

struct BufferingCase {
  const char* what;
  Stream stream;
  Target target;
  const char* written;
  const char* kept;  // what is there once the writer is killed
};

// A run killed (SIGKILL: no handler, no flush at exit) keeps every line
// it printed, whatever its output is.
TEST(Console, WritesStandardOutputByLineAndStandardErrorAtOnceWhateverTheyAre) {
  // A terminal sends a line feed on as carriage return and line feed, hence "line\r\n" as the text
  // kept there.
  const BufferingCase cases[] = {
      {"output to a pipe goes by line", Stream::kOut, Target::kPipe, "line\npart", "line\n"},
      {"output to a file goes by line", Stream::kOut, Target::kFile, "one\ntwo\npart",
       "one\ntwo\n"},
      {"output to a terminal goes by line", Stream::kOut, Target::kTerminal, "line\npart",
       "line\r\n"},
      {"errors go at once", Stream::kErr, Target::kPipe, "\xC4part", "─part"},
      {"errors go at once to a file", Stream::kErr, Target::kFile, "part", "part"},
      {"errors go at once to a terminal", Stream::kErr, Target::kTerminal, "part", "part"},
  };
  for (const BufferingCase& c : cases) {
    TempDir dir;
    std::string file = dir / "output";
    Pipe pipe;
    Pty pty;
    // The child reports on this pipe once its text is written, then blocks reading the other, to
    // which nobody writes. So it is killed while still running, with no chance to flush at exit.
    Pipe written;
    Pipe never;
    pid_t child = fork_child([&] {
      int writer = c.target == Target::kPipe       ? pipe.write_end.get()
                   : c.target == Target::kTerminal ? pty.slave.get()
                                                   : open(file.c_str(), O_WRONLY | O_CREAT, 0644);
      dup2(writer, fd_of(c.stream));
      install_console();
      fputs(c.written, stream_of(c.stream));
      write_all(written.write_end.get(), "w");
      read_some(never.read_end.get(), 1);
      return 0;
    });
    pipe.write_end.reset();
    ASSERT_EQ(read_some(written.read_end.get(), 1), "w") << c.what;
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), killed_by(SIGKILL)) << c.what;
    switch (c.target) {
      case Target::kPipe:
        EXPECT_EQ(read_to_end(pipe.read_end.get()), c.kept) << c.what;
        break;
      case Target::kFile:
        EXPECT_EQ(read_file(file), c.kept) << c.what;
        break;
      case Target::kTerminal:
        // Reads just the length expected, since the parent still holds the slave end and the
        // terminal would give no end of file. The next check shows that the unfinished "part" did
        // not come through.
        EXPECT_EQ(read_some(pty.master.get(), strlen(c.kept)), c.kept) << c.what;
        EXPECT_EQ(read_waiting(pty.master.get()), "") << c.what;
        break;
    }
  }
}

// Another program may leave the pipe or terminal non-blocking: a full one
// is waited for, and no line is lost.
TEST(Console, WaitsForAFullNonBlockingOutput) {
  // Each C4h becomes three bytes, so the child has 60000 to write.
  const std::string text(20000, '\xC4');
  Pipe pipe;
  // Linux gives a pipe 64 KiB by default, which would take all 60000 bytes without ever filling
  // up.
  fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
  pid_t child = fork_child([&] {
    dup2(pipe.write_end.get(), STDOUT_FILENO);
    pipe.read_end.reset();
    pipe.write_end.reset();
    // Set after dup2 and beside the flags already there, as another program sharing the output
    // would leave it.
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    install_console();
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  });
  pipe.write_end.reset();
  // Read only once the child has filled the pipe and waits.
  EXPECT_TRUE(wait_asleep(child));
  std::string output = read_to_end(pipe.read_end.get());
  // Compared inside EXPECT_TRUE so that a failure prints a length and not the whole text.
  EXPECT_TRUE(output == expected_for(text)) << output.size() << " bytes written";
  EXPECT_EQ(wait_child(child), exited(0));
}

TEST(Console, AFailedWriteSetsTheStreamsErrorIndicator) {
  for (Stream stream : {Stream::kOut, Stream::kErr}) {
    pid_t child = fork_child([&] {
      // Every write to this device fails with ENOSPC. That is no full pipe to wait for, so the
      // console returns a short count and stdio sets the indicator.
      int full = open("/dev/full", O_WRONLY);
      if (full < 0)
        return 2;
      dup2(full, fd_of(stream));
      install_console();
      FILE* out = stream_of(stream);
      fputs("\xC4 lost\n", out);
      // Flushed before ferror is asked, so that no text still in the buffer can hide the failure.
      // Exit status 2 is kept for a device that does not open, 1 for an error that went unseen.
      fflush(out);
      return ferror(out) ? 0 : 1;
    });
    EXPECT_EQ(wait_child(child), exited(0)) << (stream == Stream::kOut ? "stdout" : "stderr");
  }
}

}  // namespace
