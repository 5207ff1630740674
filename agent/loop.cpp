/*
 * Runs the agent's poll loop. Each runPass sends a heartbeat and may claim, run and post one job,
 * while AgentStats counts every outcome. After each pass, loop rewrites the metrics file when one
 * is set and sends a status line, then sleeps unless the pass ran a job. interval is passed by
 * reference, so a heartbeat can change how long later sleeps last.
 */
#include "agent/loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "agent/control_plane.h"
#include "agent/dispatch.h"
#include "agent/metrics.h"
#include "agent/notify.h"
#include "agent/stop_signals.h"

namespace agent {

namespace {

// One line on stderr in a single write: "<prefix> <text>\n".
void logFailure(std::string_view prefix, const base::Error& err) {
  // The whole line is built first so it goes out in one write call where the kernel allows, rather
  // than in pieces.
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

// One pass up to its end; true when the next pass starts at once (a job was
// run), false when a sleep of `interval` comes first.
bool runPass(const base::HttpClient& client, const AgentConfig& cfg, std::chrono::milliseconds& interval,
             AgentStats& stats) {
  auto beat = heartbeat(client, cfg);
  if (!beat) {
    logFailure("heartbeat failed:", beat.error());
    stats.heartbeatFailed();
    return false;
  }
  const bool monitoringOn = beat->Control.Enabled && beat->Control.MonitoringEnabled;
  stats.heartbeatOk(std::chrono::system_clock::now(), std::chrono::steady_clock::now(), monitoringOn);
  // A zero or negative interval keeps the previous one.
  if (beat->Control.HeartbeatIntervalMs > 0) {
    interval = std::chrono::milliseconds(beat->Control.HeartbeatIntervalMs);
  }
  // The stop check sits after the heartbeat but before the claim, so no job is claimed once a stop
  // was asked for.
  if (!monitoringOn || stopRequested()) return false;
  auto claim = claimJob(client, cfg);
  if (!claim) {
    logFailure("claim job failed:", claim.error());
    stats.claim(ClaimOutcome::kFailed);
    return false;
  }
  if (!claim->Job) {
    stats.claim(ClaimOutcome::kNoJob);
    return false;
  }
  stats.claim(ClaimOutcome::kJob);
  // A job once claimed is run and reported, also when a stop signal arrives
  // meanwhile.
  const auto started = std::chrono::steady_clock::now();
  const jobs::ResultPayload result = agent::executeJob(*claim->Job);
  stats.job(probeName(claim->Job->Type), result.Status, std::chrono::steady_clock::now() - started);
  auto posted = submitResult(client, cfg, claim->Job->RunID, result);
  if (!posted) logFailure("submit result failed:", posted.error());
  stats.resultPosted(posted.has_value());
  // Returns true even when posting failed, so the next pass starts without a sleep.
  return true;
}

}  // namespace

void loop(const AgentConfig& cfg) {
  const base::HttpClient client(kControlPlaneTimeout);
  const std::string metricsFile = envOr(kMetricsFileVariable, "");
  AgentStats stats;
  std::chrono::milliseconds interval = cfg.PollMS;
  notifyReady();
  while (!stopRequested()) {
    const bool again = runPass(client, cfg, interval, stats);
    if (!metricsFile.empty()) {
      // The flag is set again on every pass, so a later successful write clears it.
      stats.metricsFileFailed(!writeFileAtomically(metricsFile, stats.prometheusText()).has_value());
    }
    notifyStatus(stats.statusLine(std::chrono::steady_clock::now()));
    if (!again) sleepUnlessStopped(interval);
  }
  notifyStopping();
}

}  // namespace agent
