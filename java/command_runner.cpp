#include "java/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"

extern char** environ;

namespace java {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferSize = 64 * 1024;
// After the group has been killed, a process outside it may still hold the
// pipe; only this much more is read before giving up on it.
constexpr int kDrainReadsAfterKill = 64;
// Without a process descriptor (a kernel older than 5.3) the end of a
// program that closed its output is noticed by asking this often.
constexpr std::chrono::milliseconds kExitCheckInterval{5};

base::Error exitStatusError(int code) { return base::Error{"exit status " + std::to_string(code)}; }

base::Error signalError(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return base::Error{"signal: " + name};
}

base::Error startError(const std::string& name, int err) {
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return base::Error{"cannot run \"" + name + "\": executable file not found in PATH"};
  }
  return base::Error{"cannot run \"" + name + "\": " + base::errnoText(err)};
}

base::Error waitError(const std::string& name, int err) {
  return base::Error{"wait for \"" + name + "\": " + base::errnoText(err)};
}

base::Error timeLimitError(std::chrono::milliseconds limit) {
  return base::Error{"stopped at the time limit of " + std::to_string(limit.count()) + " ms"};
}

// The shutdown hooks: read and written from signal handlers, hence plain
// lock-free atomics.
static_assert(std::atomic<Clock::rep>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<Clock::rep> gStopDeadline{Clock::time_point::max().time_since_epoch().count()};
// The process group of the run in progress; 0 when none. Cleared before the
// child is reaped, so a signal handler never addresses a reused pid.
std::atomic<pid_t> gRunningGroup{0};

Clock::time_point stopDeadline() { return Clock::time_point(Clock::duration(gStopDeadline.load())); }

// Keeps the stop signals from arriving between the start of a program and
// the note of its process group.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

base::Status statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return {};
    return std::unexpected(exitStatusError(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) return std::unexpected(signalError(WTERMSIG(waitStatus)));
  return std::unexpected(base::Error{"ended with wait status " + std::to_string(waitStatus)});
}

struct SpawnFileActions {
  posix_spawn_file_actions_t value;
  SpawnFileActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The started program. Until it has been reaped, its pid stays reserved, so
// the process group it leads and its process descriptor address it safely;
// on destruction an unreaped child's group is killed and the child reaped.
class Child {
 public:
  // The process descriptor is opened with the system call itself: the C
  // library's <sys/pidfd.h> of this generation lacks C linkage for C++.
  Child(pid_t pid, std::string name)
      : pid_(pid), name_(std::move(name)), exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) {
      killGroup();
      [[maybe_unused]] const auto ignored = reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Readable once the program has ended; invalid when the kernel has no
  // process descriptors.
  const base::UniqueFd& exitFd() const { return exitFd_; }

  // True once the program has ended; it is left unreaped.
  bool ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;
    }
    return info.si_pid == pid_;
  }

  void killGroup() { ::kill(-pid_, SIGKILL); }

  // Waits for the program to end; its wait status, or the text of a failed
  // wait (`wait for "NAME": CAUSE`; the child cannot be waited for again).
  base::Result<int> reap() {
    gRunningGroup.store(0);
    int st = 0;
    pid_t rc;
    while ((rc = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (rc < 0) return std::unexpected(waitError(name_, errno));
    return st;
  }

 private:
  pid_t pid_;
  std::string name_;
  base::UniqueFd exitFd_;
  bool reaped_ = false;
};

int pollMillis(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// A started program and the read end of its output pipe.
struct Spawned {
  std::unique_ptr<Child> child;
  base::UniqueFd output;
};

// Starts `name` with `args`: standard input from the null device, standard
// output and standard error into one close-on-exec pipe, its own process
// group, default signal dispositions and an empty signal mask.
base::Result<Spawned> spawnProgram(const std::string& name, const std::vector<std::string>& args) {
  // A NUL byte cannot be passed to a program; it would cut the text short.
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(name) || std::any_of(args.begin(), args.end(), hasNul)) {
    return std::unexpected(startError(name, EINVAL));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(startError(name, errno));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.value, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.value, writeEnd.get(), 2);
  // Every descriptor of the agent is close-on-exec already; this also covers
  // one that a library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  SpawnAttr attr;
  posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.value, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.value, &none);
  // The agent ignores SIGPIPE; its programs must not inherit that.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr.value, &all);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  if (stopDeadline() <= Clock::now()) return std::unexpected(base::Error{std::string(kStoppedForShutdown)});
  pid_t pid = -1;
  int rc = 0;
  {
    const StopSignalsBlocked blocked;
    rc = ::posix_spawnp(&pid, name.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc == 0) gRunningGroup.store(pid);
  }
  writeEnd.reset();
  if (rc != 0) return std::unexpected(startError(name, rc));
  return Spawned{std::make_unique<Child>(pid, name), std::move(readEnd)};
}

// Keeps at most `cap` bytes of a run's output; the rest is dropped.
class OutputSink {
 public:
  OutputSink(std::string& out, size_t cap) : out_(out), cap_(cap) {}
  void keep(const char* data, size_t n) {
    if (out_.size() < cap_) out_.append(data, std::min(n, cap_ - out_.size()));
  }

 private:
  std::string& out_;
  size_t cap_;
};

enum class DrainEnd { kExited, kTimeLimit, kShutdown, kWaitFailed };

// While the agent stops, a poll waits at most this long, so a stop deadline
// set meanwhile is noticed even when the signal went to another thread.
constexpr std::chrono::milliseconds kStopCheckInterval{1000};

// Reads the program's output until the pipe is at its end and the program
// has ended, waiting on both in one poll, or until `deadline` or the stop
// deadline of a shutting-down agent.
DrainEnd drainUntilExit(Child& child, base::UniqueFd& output, Clock::time_point deadline, OutputSink& sink,
                        char* buffer, int& waitErrno) {
  bool exited = false;
  while (output.valid() || !exited) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point stopAt = stopDeadline();
    if (stopAt <= now && stopAt < deadline) return DrainEnd::kShutdown;
    const Clock::duration remaining = std::min(deadline, stopAt) - now;
    if (remaining <= Clock::duration::zero()) return DrainEnd::kTimeLimit;
    pollfd fds[2];
    nfds_t count = 0;
    int outputSlot = -1;
    int exitSlot = -1;
    if (output.valid()) {
      outputSlot = static_cast<int>(count);
      fds[count++] = pollfd{output.get(), POLLIN, 0};
    }
    const bool watchExit = !exited && child.exitFd().valid();
    if (watchExit) {
      exitSlot = static_cast<int>(count);
      fds[count++] = pollfd{child.exitFd().get(), POLLIN, 0};
    }
    int wait = std::min(pollMillis(remaining), static_cast<int>(kStopCheckInterval.count()));
    if (!exited && !watchExit) wait = std::min(wait, static_cast<int>(kExitCheckInterval.count()));
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      waitErrno = errno;
      return DrainEnd::kWaitFailed;
    }
    if (outputSlot >= 0 && fds[outputSlot].revents != 0) {
      const ssize_t n = ::read(output.get(), buffer, kReadBufferSize);
      if (n > 0) {
        sink.keep(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        output.reset();
      }
    }
    if (!exited) exited = watchExit ? fds[exitSlot].revents != 0 : child.ended();
  }
  return DrainEnd::kExited;
}

// Ends a run cut off at its bound: the program's whole group is killed and
// the program reaped; what was already written into the pipe is kept.
void stopAtBound(Child& child, base::UniqueFd& output, OutputSink& sink, char* buffer) {
  child.killGroup();
  [[maybe_unused]] const auto ignored = child.reap();
  if (!output.valid()) return;
  ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
  for (int i = 0; i < kDrainReadsAfterKill; ++i) {
    const ssize_t n = ::read(output.get(), buffer, kReadBufferSize);
    if (n > 0) {
      sink.keep(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

}  // namespace

void setRunStopDeadline(Clock::time_point deadline) noexcept {
  const Clock::rep want = deadline.time_since_epoch().count();
  Clock::rep have = gStopDeadline.load();
  while (want < have && !gStopDeadline.compare_exchange_weak(have, want)) {
  }
}

void killRunningCommand() noexcept {
  const pid_t group = gRunningGroup.load();
  if (group > 0) ::kill(-group, SIGKILL);
}

CommandRun runCommand(const std::string& name, const std::vector<std::string>& args, const RunLimits& limits) {
  CommandRun run;
  const Clock::time_point deadline = Clock::now() + limits.time;
  auto spawned = spawnProgram(name, args);
  if (!spawned) {
    run.status = std::unexpected(spawned.error());
    return run;
  }
  Child& child = *spawned->child;
  OutputSink sink(run.output, limits.outputCap);
  auto buffer = std::make_unique<char[]>(kReadBufferSize);

  int waitErrno = 0;
  switch (drainUntilExit(child, spawned->output, deadline, sink, buffer.get(), waitErrno)) {
    case DrainEnd::kTimeLimit:
      stopAtBound(child, spawned->output, sink, buffer.get());
      run.status = std::unexpected(timeLimitError(limits.time));
      return run;
    case DrainEnd::kShutdown:
      stopAtBound(child, spawned->output, sink, buffer.get());
      run.status = std::unexpected(base::Error{std::string(kStoppedForShutdown)});
      return run;
    case DrainEnd::kWaitFailed:
      stopAtBound(child, spawned->output, sink, buffer.get());
      run.status = std::unexpected(waitError(name, waitErrno));
      return run;
    case DrainEnd::kExited:
      break;
  }
  const base::Result<int> waitStatus = child.reap();
  if (waitStatus) {
    run.status = statusOf(*waitStatus);
  } else {
    run.status = std::unexpected(waitStatus.error());
  }
  return run;
}

}  // namespace java
