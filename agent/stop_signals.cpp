#include "agent/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "java/command_runner.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> gStops{0};
// The self-pipe: the handler writes a byte, the sleep polls the read end.
// Both ends live as long as the process.
int gWakeRead = -1;
int gWakeWrite = -1;

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  if (gStops.fetch_add(1) == 0) {
    java::setRunStopDeadline(Clock::now() + kStopGrace);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &byte, 1);
  } else {
    // No program of the agent's may outlive it.
    java::killRunningCommand();
    ::signal(sig, SIG_DFL);
    // Blocked while this handler runs; delivered, with its default action,
    // as soon as it returns.
    ::raise(sig);
  }
  errno = savedErrno;
}

}  // namespace

base::Status installStopSignals() {
  if (gWakeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::fail(std::string("stop signals: ") + std::strerror(errno));
    }
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) {
    return base::fail(std::string("stop signals: ") + std::strerror(errno));
  }
  ::signal(SIGHUP, SIG_IGN);
  return {};
}

bool stopRequested() { return gStops.load() > 0; }

bool sleepUnlessStopped(std::chrono::milliseconds interval) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  const Clock::time_point end = Clock::now() + std::min(interval, kLongest);
  while (!stopRequested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    const int wait = static_cast<int>(std::min<long long>(left, INT_MAX));
    if (gWakeRead < 0) {
      ::poll(nullptr, 0, wait);
      continue;
    }
    pollfd p{gWakeRead, POLLIN, 0};
    ::poll(&p, 1, wait);
  }
  return stopRequested();
}

}  // namespace agent
