// host-agent: heartbeats to the control plane, claims check jobs one at a
// time while monitoring is on, runs them and posts their results.
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "agent/config.h"
#include "agent/loop.h"
#include "agent/stop_signals.h"
#include "base/http_client.h"

int main() {
  // Process-wide state, set up once: a peer that goes away mid-write must
  // never end the process, and libcurl with its shared connection pool lives
  // as long as the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT end the agent after the job in progress; SIGHUP is
  // ignored. Without the handlers the agent still runs; a signal then ends it
  // at once, as it would anyway.
  [[maybe_unused]] const base::Status signals = agent::installStopSignals();
  const base::CurlGlobal curl;
  auto cfg = agent::loadConfig();
  if (!cfg) {
    const std::string line = "load config failed: " + cfg.error().message + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  agent::loop(*cfg);
  return 0;
}
