#include "java/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "base/unique_fd.h"

extern char** environ;

namespace java {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferSize = 64 * 1024;
// After the group has been killed, a process outside it may still hold the
// pipe; only this much more is read before giving up on it.
constexpr int kDrainReadsAfterKill = 64;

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
  return base::Error{"cannot run \"" + name + "\": " + std::strerror(err)};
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
// the process group it leads can be addressed safely; on destruction an
// unreaped child's group is killed and the child reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      killGroup();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the program has ended; it is left unreaped.
  bool ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;
    }
    return info.si_pid == pid_;
  }

  void killGroup() { ::kill(-pid_, SIGKILL); }

  // Waits for the program to end and returns its wait status.
  int reap() {
    gRunningGroup.store(0);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return st;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

int pollMillis(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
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

  // A NUL byte cannot be passed to a program; it would cut the text short.
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(name) || std::any_of(args.begin(), args.end(), hasNul)) {
    run.status = std::unexpected(startError(name, EINVAL));
    return run;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.status = std::unexpected(startError(name, errno));
    return run;
  }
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

  if (stopDeadline() <= Clock::now()) {
    run.status = std::unexpected(base::Error{std::string(kStoppedForShutdown)});
    return run;
  }
  pid_t pid = -1;
  int rc = 0;
  {
    const StopSignalsBlocked blocked;
    rc = ::posix_spawnp(&pid, name.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc == 0) gRunningGroup.store(pid);
  }
  writeEnd.reset();
  if (rc != 0) {
    run.status = std::unexpected(startError(name, rc));
    return run;
  }
  Child child(pid);

  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  auto keep = [&](const char* data, size_t n) {
    if (run.output.size() < limits.outputCap) {
      run.output.append(data, std::min(n, limits.outputCap - run.output.size()));
    }
  };

  bool timedOut = false;
  bool shuttingDown = false;
  bool exited = false;
  while (readEnd.valid() || !exited) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point stopAt = stopDeadline();
    if (stopAt <= now && stopAt < deadline) {
      timedOut = shuttingDown = true;
      break;
    }
    const Clock::duration remaining = std::min(deadline, stopAt) - now;
    if (remaining <= Clock::duration::zero()) {
      timedOut = true;
      break;
    }
    if (readEnd.valid()) {
      pollfd p{readEnd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, pollMillis(remaining));
      if (r < 0 && errno != EINTR) readEnd.reset();
      if (r <= 0) continue;
      const ssize_t n = ::read(readEnd.get(), buffer.get(), kReadBufferSize);
      if (n > 0) {
        keep(buffer.get(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
    } else if (child.ended()) {
      exited = true;
    } else {
      // The program closed its output but has not ended yet.
      std::this_thread::sleep_for(std::min<Clock::duration>(remaining, std::chrono::milliseconds(5)));
    }
  }

  if (timedOut) {
    child.killGroup();
    child.reap();
    if (readEnd.valid()) {
      // Keep what was already written into the pipe.
      ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
      for (int i = 0; i < kDrainReadsAfterKill; ++i) {
        const ssize_t n = ::read(readEnd.get(), buffer.get(), kReadBufferSize);
        if (n > 0) {
          keep(buffer.get(), static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    }
    run.status = std::unexpected(shuttingDown ? base::Error{std::string(kStoppedForShutdown)}
                                              : timeLimitError(limits.time));
    return run;
  }
  run.status = statusOf(child.reap());
  return run;
}

}  // namespace java
