#include "java/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace java {
namespace {

using std::chrono::milliseconds;

std::string errorText(const CommandRun& run) { return run.status ? "<ok>" : run.status.error().message; }

struct RunCase {
  const char* label;
  std::string name;
  std::vector<std::string> args;
  std::string output;
  std::string error;  // "<ok>" for success
};

TEST(RunCommandTest, OutputAndErrorTexts) {
  testsupport::TempDir dir;
  const std::string notExecutable = dir.write("plain.sh", "#!/bin/sh\necho hi\n");
  const std::string script = dir.write("script.sh", "#!/bin/sh\nprintf 'from script %s' \"$1\"\n", true);
  const std::vector<RunCase> cases = {
      {"stdout and stderr interleaved in write order", "sh", {"-c", "printf a; printf b >&2; printf c"}, "abc", "<ok>"},
      {"non-zero exit keeps the output", "sh", {"-c", "printf x; exit 3"}, "x", "exit status 3"},
      {"ended by a signal", "sh", {"-c", "printf y; kill -9 $$"}, "y", "signal: killed"},
      {"arguments passed as given, no shell", "printf", {"%s|", "a  b", "", "*", "$HOME"}, "a  b||*|$HOME|", "<ok>"},
      {"a path is run as given", script, {"arg"}, "from script arg", "<ok>"},
      {"bare name not in PATH",
       "host-agent-no-such-program",
       {},
       "",
       "cannot run \"host-agent-no-such-program\": executable file not found in PATH"},
      {"missing path", "/nonexistent/dir/prog", {}, "", "cannot run \"/nonexistent/dir/prog\": no such file or directory"},
      {"not executable", notExecutable, {}, "", "cannot run \"" + notExecutable + "\": permission denied"},
      {"NUL inside an argument", "printf", {std::string("a\0b", 3)}, "", "cannot run \"printf\": invalid argument"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandRun run = runCommand(c.name, c.args);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(errorText(run), c.error);
  }
}

// The program sees the null device as input, only descriptors 0-2, default
// signal dispositions, and leads a process group of its own.
TEST(RunCommandTest, ChildStartsClean) {
  // A descriptor of the agent that lacks close-on-exec, and SIGPIPE ignored
  // as the agent's main does.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  const CommandRun run = runCommand(
      "sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; sed -n 's/^SigIgn:\t//p' /proc/$$/status; "
                   "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo own-group"});

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaky);
  // Line 4 is the mask of ignored signals (bit N-1 for signal N). The C
  // library's own internal signals may show there; SIGPIPE must not.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t lf; (lf = run.output.find('\n', start)) != std::string::npos; start = lf + 1) {
      out.push_back(run.output.substr(start, lf - start));
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 6u) << run.output;
  EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3], "012/dev/null");
  EXPECT_EQ(std::stoull(lines[4], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << lines[4];
  EXPECT_EQ(lines[5], "own-group");
  EXPECT_EQ(errorText(run), "<ok>");
}

// /proc/PID/stat state of a process, or nullopt when it is gone.
std::optional<char> processState(const std::string& pid) {
  const std::string stat = testsupport::readFile("/proc/" + pid + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

struct BoundCase {
  const char* label;
  std::string script;
};

// At the bound the program and everything it started are killed and reaped,
// and the output so far comes back with the bound's error text.
TEST(RunCommandTest, StoppedAtTheTimeLimit) {
  const std::vector<BoundCase> cases = {
      {"program and its child keep the pipe open", "echo $$; sleep 1000 & echo $!; printf started; wait"},
      {"program closed its output and keeps running",
       "echo $$; sleep 1000 & echo $!; printf started; exec >/dev/null 2>&1; wait"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto begin = std::chrono::steady_clock::now();
    const CommandRun run = runCommand("sh", {"-c", c.script}, RunLimits{milliseconds(400), kRunOutputCap});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(errorText(run), "stopped at the time limit of 400 ms");

    const size_t first = run.output.find('\n');
    const size_t second = run.output.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << run.output;
    const std::string shellPid = run.output.substr(0, first);
    const std::string sleepPid = run.output.substr(first + 1, second - first - 1);
    EXPECT_EQ(run.output.substr(second + 1), "started");
    // The program itself has been reaped by the runner.
    EXPECT_EQ(::waitpid(std::stoi(shellPid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // What it started has been sent SIGKILL too: it dies within moments
    // (gone, or a zombie awaiting its new parent).
    std::optional<char> state = processState(sleepPid);
    for (int i = 0; i < 500 && state && *state != 'Z'; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      state = processState(sleepPid);
    }
    EXPECT_TRUE(!state || *state == 'Z') << "sleep is in state " << *state;
  }
}

// A program that cannot be waited for (here: reaped by the kernel because
// SIGCHLD is ignored) is reported, not taken for a clean exit.
TEST(RunCommandTest, FailedWaitIsReported) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const CommandRun run = runCommand("sh", {"-c", "printf out"});
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(run.output, "out");
  EXPECT_EQ(errorText(run), "wait for \"sh\": no child processes");
}

// A program flooding its output keeps at most the cap in memory; the rest is
// drained so that the program can finish.
TEST(RunCommandTest, OutputBeyondTheCapIsDropped) {
  const size_t cap = 1 << 20;
  const CommandRun finished = runCommand("head", {"-c", "5000000", "/dev/zero"}, RunLimits{milliseconds(30000), cap});
  EXPECT_EQ(finished.output, std::string(cap, '\0'));
  EXPECT_EQ(errorText(finished), "<ok>");

  const CommandRun endless =
      runCommand("sh", {"-c", "head -c 3000000 /dev/zero; exec sleep 1000"}, RunLimits{milliseconds(1000), cap});
  EXPECT_EQ(endless.output, std::string(cap, '\0'));
  EXPECT_EQ(errorText(endless), "stopped at the time limit of 1000 ms");
}

}  // namespace
}  // namespace java
