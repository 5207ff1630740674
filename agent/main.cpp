// host-agent: heartbeats to the control plane, claims check jobs one at a
// time while monitoring is on, runs them and posts their results.
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "agent/config.h"
#include "agent/loop.h"
#include "base/http_client.h"

int main() {
  // Process-wide state, set up once: a peer that goes away mid-write must
  // never end the process, and libcurl with its shared connection pool lives
  // as long as the agent.
  std::signal(SIGPIPE, SIG_IGN);
  const base::CurlGlobal curl;
  auto cfg = agent::loadConfig();
  if (!cfg) {
    const std::string line = "load config failed: " + cfg.error().message + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  agent::loop(*cfg);
}
