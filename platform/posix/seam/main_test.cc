// The real binary, run as a user runs it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/posix/host/test_child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace test_child;

const char kNotice[] = "\t\tVersion 1.0: fills disk after disk, largest file first.";
// The program's name is printed in front of the notice, so each test puts the name it expects
// before this.
const std::string kBanner = std::string(kNotice) + "\n";
const char kPrompt[] =
    "Drive A: full!  Hit ◄─┘ to continue, Esc to quit, or enter new drive letter:";

struct Outcome {
  std::string out;
  std::string err;
  Ending ending;
};

// In a child: becomes the binary with this argument vector (argument 0
// included) and environment; 127 when it cannot.
int exec_binary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Signals that are ignored stay ignored across execve, so this has to come before it.
  default_signals();
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until execve has copied
  // them. The casts only satisfy its signature; it does not write to the strings.
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  execve(DISKFILL_BINARY, argv.data(), envp.data());
  return 127;
}

// Starts the binary with this argument vector (argument 0 included, none at
// all when it is empty) and environment; standard input is empty.
Outcome run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Pipe out;
  Pipe err;
  Pipe in;
  // Closed before the fork, so that no process holds a write end and the child's first read meets
  // the end of input.
  in.write_end.reset();
  pid_t child = fork_child([&] {
    dup2(in.read_end.get(), STDIN_FILENO);
    dup2(out.write_end.get(), STDOUT_FILENO);
    dup2(err.write_end.get(), STDERR_FILENO);
    return exec_binary(args, env);
  });
  // While this process keeps its own copies of the write ends, the reads below would never see the
  // end.
  out.write_end.reset();
  err.write_end.reset();
  Outcome run;
  // Both pipes are emptied before the wait, since a child blocked on a full pipe would never exit.
  // Standard error is read to its end first, so what a run writes to standard output must fit in
  // the pipe's buffer.
  run.err = read_to_end(err.read_end.get());
  run.out = read_to_end(out.read_end.get());
  run.ending = wait_child(child);
  return run;
}

struct NameCase {
  std::vector<std::string> args;
  const char* name;
};

TEST(Main, NamesTheProgramByTheLastPartOfItsPath) {
  // main() only cuts the directories, so the .exe is dropped later, by the entry, and the dot in
  // a.b does no harm. With nothing after the last slash, or an empty argument 0, the built-in name
  // stands in.
  const NameCase cases[] = {
      {{"/usr/local/bin/diskfill", "-?"}, "diskfill"},
      {{"diskfill", "-?"}, "diskfill"},
      {{"../bin/dfill.exe", "-?"}, "dfill"},
      {{"/opt/a.b/fill", "-?"}, "fill"},
      {{"/opt/tools/", "-?"}, "diskfill"},
      {{"", "-?"}, "diskfill"},
  };
  for (const NameCase& c : cases) {
    Outcome run = run_binary(c.args, {});
    EXPECT_EQ(run.ending, exited(0)) << c.args[0];
    EXPECT_EQ(run.err, c.name + kBanner) << c.args[0];
    // Standard output is a pipe, so only the flush at exit writes this.
    EXPECT_NE(run.out.find("Usage:\t" + std::string(c.name) + " src d [flags]\n"),
              std::string::npos)
        << c.args[0];
  }
}

TEST(Main, RunsWithNoArgumentsAtAll) {
  // Whether the system passes on an empty vector or puts an empty argument 0 in it, main() falls
  // back to the built-in name.
  Outcome run = run_binary({}, {});
  EXPECT_EQ(run.ending, exited(2));
  EXPECT_EQ(run.err, "diskfill" + kBanner +
                         "Missing argument.  Use diskfill -? for help.");
}

TEST(Main, ExitsWithTheEntrysStatus) {
  Outcome too_many = run_binary({"diskfill", "a", "b", "c"}, {});
  EXPECT_EQ(too_many.ending, exited(1));
  // The destination is upper-cased in the argument itself.
  Outcome unknown = run_binary({"diskfill", "c:*.*", "z:"}, {});
  // The environment is empty, so Z: names no drive. The message shows Z: although z: was given,
  // which proves that the upper-casing reached the argument.
  EXPECT_EQ(unknown.ending, exited(4));
  EXPECT_EQ(unknown.err, "diskfill" + kBanner + "Error reading drive Z:.\n");
}

// A 600-byte file for a disk of 500: the prompt comes at once.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "c").c_str(), 0700);
    mkdir((dir_ / "a").c_str(), 0700);
    write_file(dir_ / "c/big.dat", std::string(600, 'x'));
  }

  // This is the child's whole environment, so no DOS_DRIVE variable of the person running the
  // tests gets in. C: has no size set and needs none, being only read from.
  std::vector<std::string> env() const {
    return {"TZ=UTC0", "DOS_DRIVE_C=" + dir_ / "c", "DOS_DRIVE_A=" + dir_ / "a",
            "DOS_DRIVE_A_SIZE=500"};
  }

  TempDir dir_;
};

TEST_F(FullDisk, ThePromptDrawsItsEnterSymbolInUtf8) {
  Outcome run = run_binary({"/bin/diskfill", "C:\\*.*", "a:"}, env());
  EXPECT_EQ(run.ending, exited(0));  // the end of input answers Esc
  EXPECT_EQ(run.out, "Drive A: has 500 bytes free.\n" + std::string(kPrompt) + "\n");
}

TEST_F(FullDisk, OnATerminalKeysAreNotEchoedAndAnArrowGoesOn) {
  Pty pty;
  // Taken before the child starts, to compare with what it leaves behind.
  termios before = pty.settings();
  std::vector<std::string> environment = env();
  pid_t child = fork_child([&] {
    pty.attach();
    return exec_binary({"diskfill", "C:\\*.*", "a:"}, environment);
  });
  // Reads the terminal until the prompt stands there, as a person would.
  std::string screen;
  // Counts over everything read so far, so waiting for the second prompt means waiting for a count
  // of 2, not for one more.
  auto prompts = [&] {
    size_t count = 0;
    for (size_t at = 0; (at = screen.find(kPrompt, at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  auto wait_for_prompt = [&](size_t count) {
    while (prompts() < count) {
      std::string more = read_some(pty.master.get(), 1);
      // Nothing more to read ends the wait as a failure instead of looping forever.
      if (more.empty())
        return false;
      screen += more;
    }
    // The prompt is flushed before the keyboard is read, so seeing it is not enough: a key sent
    // before the terminal is in raw mode could be echoed and spoil the comparison of the screen.
    return pty.wait_raw();
  };
  ASSERT_TRUE(wait_for_prompt(1)) << screen;
  // The up arrow, three bytes that begin with the same one as Esc. It must be taken as one key
  // that goes on; read as Esc, it would end the run before a second prompt.
  write_all(pty.master.get(), "\x1b[A");
  ASSERT_TRUE(wait_for_prompt(2)) << screen;
  write_all(pty.master.get(), "\x1b");
  EXPECT_EQ(wait_child(child), exited(0));
  screen += read_waiting(pty.master.get());
  std::string free_line = "Drive A: has 500 bytes free.\r\n";
  // Both output streams share the terminal, which turns each newline into a carriage return and
  // newline. An echoed key would show up as extra text between the prompts.
  EXPECT_EQ(screen, "diskfill" + std::string(kNotice) + "\r\n" + free_line + kPrompt + "\r\n" +
                        free_line + kPrompt + "\r\n");
  EXPECT_TRUE(same_settings(pty.settings(), before));
}

// One change made to the source while the run waits at its prompt, and everything the second disk
// must then hold.
struct ChangeCase {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // host name, size
  std::function<void(const TempDir& dir)> at_the_prompt;
  std::vector<std::pair<std::string, std::string>> second_disk;  // DOS name, its host source
};

// What the source's files are, the DOS names the run listed them by stay
// theirs while the prompt waits: a name that comes takes a new number, and
// one that goes takes no other's place.
TEST(Main, AnAliasNamesOneFileForTheWholeRun) {
  // A disk takes 700000 bytes and the largest file goes first, so the first disk gets b (600000)
  // and c (400000) brings the prompt. Numbered afresh after the change, c would become ~3 in the
  // first case and ~1 in the second; it has to stay ~2. In the second case c and d fill the new
  // disk exactly.
  const ChangeCase cases[] = {
      {"a name sorted first comes",
       {{"holiday b.jpeg", 600000}, {"holiday c.jpeg", 400000}},
       [](const TempDir& dir) { write_file(dir / "c/holiday a.jpeg", "new!!"); },
       {{"HOLIDA~2.JPE", "holiday c.jpeg"}}},
      {"a name listed goes",
       {{"holiday b.jpeg", 600000}, {"holiday c.jpeg", 400000}, {"holiday d.jpeg", 300000}},
       [](const TempDir& dir) { unlink((dir / "c/holiday b.jpeg").c_str()); },
       {{"HOLIDA~2.JPE", "holiday c.jpeg"}, {"HOLIDA~3.JPE", "holiday d.jpeg"}}},
  };
  for (const ChangeCase& c : cases) {
    TempDir dir;
    mkdir((dir / "c").c_str(), 0700);
    mkdir((dir / "a").c_str(), 0700);
    // name[8] is the letter after "holiday ", so each file gets its own pattern and one copied
    // under another's name is noticed.
    for (const auto& [name, size] : c.files)
      write_file(dir / ("c/" + name), pattern_bytes(size, static_cast<unsigned>(name[8])));
    std::vector<std::string> environment = {"DOS_DRIVE_C=" + dir / "c", "DOS_DRIVE_A=" + dir / "a",
                                            "DOS_DRIVE_A_SIZE=700000"};
    Pipe in;
    Pipe out;
    Pipe err;
    pid_t child = fork_child([&] {
      dup2(in.read_end.get(), STDIN_FILENO);
      dup2(out.write_end.get(), STDOUT_FILENO);
      dup2(err.write_end.get(), STDERR_FILENO);
      // The child must not hold a write end of its own input, or it would never see the end of it.
      in.write_end.reset();
      return exec_binary({"diskfill", "C:\\*.*", "A:"}, environment);
    });
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    std::string screen;
    while (screen.find(kPrompt) == std::string::npos) {
      std::string more = read_some(out.read_end.get(), 1);
      if (more.empty())
        break;
      screen += more;
    }
    ASSERT_NE(screen.find(kPrompt), std::string::npos) << c.what << ": " << screen;
    // A new disk, and the source changed.
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "first disk").c_str()), 0);
    mkdir((dir / "a").c_str(), 0700);
    c.at_the_prompt(dir);
    write_all(in.write_end.get(), "\r");
    // One Enter is all the run gets: if it prompted again, the end of input would answer Esc and
    // the missing copies would fail the checks below.
    in.write_end.reset();
    screen += read_to_end(out.read_end.get());
    EXPECT_EQ(wait_child(child), exited(0)) << c.what << ": " << screen;
    EXPECT_EQ(read_to_end(err.read_end.get()), "diskfill" + kBanner) << c.what;
    size_t copies = 0;
    for (const auto& [dos_name, source] : c.second_disk) {
      std::string copy = read_file(dir / ("a/" + dos_name));
      // Compared with == inside EXPECT_TRUE, so that a failure does not print hundreds of
      // thousands of bytes.
      EXPECT_TRUE(copy == read_file(dir / ("c/" + source)))
          << c.what << ": " << dos_name << " (" << copy.size() << " bytes) is no copy of "
          << source;
      ++copies;
    }
    DIR* second = opendir((dir / "a").c_str());
    ASSERT_NE(second, nullptr);
    // Counting the names catches what the comparisons cannot: a file too many, such as the one
    // that came during the prompt. Names with a leading dot are passed over, which leaves out the
    // directory's own two entries.
    size_t found = 0;
    while (dirent* entry = readdir(second))
      found += entry->d_name[0] != '.';
    closedir(second);
    EXPECT_EQ(found, copies) << c.what << ": " << screen;
  }
}

}  // namespace
