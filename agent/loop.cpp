#include "agent/loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "agent/control_plane.h"
#include "agent/dispatch.h"

namespace agent {

namespace {

// One line on stderr in a single write: "<prefix> <text>\n".
void logFailure(std::string_view prefix, const base::Error& err) {
  std::string line;
  line.reserve(prefix.size() + err.message.size() + 2);
  line.append(prefix).append(" ").append(err.message).append("\n");
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Sleeps `interval`; intervals beyond a century are held at a century.
void sleepFor(std::chrono::milliseconds interval) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  std::this_thread::sleep_for(std::min(interval, kLongest));
}

}  // namespace

void loop(const AgentConfig& cfg) {
  const base::HttpClient client(kControlPlaneTimeout);
  std::chrono::milliseconds interval = cfg.PollMS;
  for (;;) {
    auto beat = heartbeat(client, cfg);
    if (!beat) {
      logFailure("heartbeat failed:", beat.error());
      sleepFor(interval);
      continue;
    }
    if (beat->Control.HeartbeatIntervalMs > 0) {
      interval = std::chrono::milliseconds(beat->Control.HeartbeatIntervalMs);
    }
    if (!(beat->Control.Enabled && beat->Control.MonitoringEnabled)) {
      sleepFor(interval);
      continue;
    }
    auto claim = claimJob(client, cfg);
    if (!claim) {
      logFailure("claim job failed:", claim.error());
      sleepFor(interval);
      continue;
    }
    if (!claim->Job) {
      sleepFor(interval);
      continue;
    }
    const jobs::ResultPayload result = agent::executeJob(*claim->Job);
    if (auto posted = submitResult(client, cfg, claim->Job->RunID, result); !posted) {
      logFailure("submit result failed:", posted.error());
    }
  }
}

}  // namespace agent
