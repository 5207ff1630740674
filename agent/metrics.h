// What the agent has done since it started, kept for its self-status: the
// systemd status line and an optional Prometheus text file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace agent {

// Names a file that the agent rewrites after each pass with its counters in
// the Prometheus text format (the textfile convention of node exporter).
// Unset or blank: no file is written.
inline constexpr std::string_view kMetricsFileVariable = "MONITORING_AGENT_METRICS_FILE";

// Upper bounds, in seconds, of the job-duration histogram's buckets.
inline constexpr std::array<double, 13> kJobDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   30,  60};

enum class ClaimOutcome { kJob, kNoJob, kFailed };

// Counters of one agent process. Job labels are probe names (dispatch's
// probeName), so a control plane cannot grow them without bound.
class AgentStats {
 public:
  void heartbeatOk(std::chrono::system_clock::time_point at, std::chrono::steady_clock::time_point mono,
                   bool monitoringOn);
  void heartbeatFailed();
  void claim(ClaimOutcome outcome);
  // `status` is the result's status; anything but "success" counts as "failed".
  void job(std::string_view probe, std::string_view status, std::chrono::steady_clock::duration took);
  void resultPosted(bool ok);
  void metricsFileFailed(bool failed) { metricsFileFailed_ = failed; }

  // The whole file: HELP and TYPE lines, then the samples, families in a
  // fixed order and label sets sorted. Before the first successful
  // heartbeat its time is written as 0.
  [[nodiscard]] std::string prometheusText() const;

  // A short line for the service manager, e.g.
  // "heartbeat ok 12 s ago; monitoring on; last job tcp 3 ms success",
  // "heartbeat failed (last ok 40 s ago)", "heartbeat failed (never ok)";
  // "; metrics file not written" is appended while writing it fails.
  [[nodiscard]] std::string statusLine(std::chrono::steady_clock::time_point now) const;

 private:
  struct Durations {
    std::array<uint64_t, kJobDurationBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  struct LastJob {
    std::string probe;
    std::string status;
    long long millis = 0;
  };

  uint64_t heartbeatsOk_ = 0;
  uint64_t heartbeatsFailed_ = 0;
  bool lastHeartbeatFailed_ = false;
  std::optional<std::chrono::system_clock::time_point> lastOkWall_;
  std::optional<std::chrono::steady_clock::time_point> lastOkMono_;
  bool monitoringOn_ = false;
  std::array<uint64_t, 3> claims_{};
  uint64_t postsOk_ = 0;
  uint64_t postsFailed_ = 0;
  std::map<std::pair<std::string, std::string>, uint64_t> jobs_;
  std::map<std::string, Durations> durations_;
  std::optional<LastJob> lastJob_;
  bool metricsFileFailed_ = false;
};

// Replaces the file at `path` with `text` atomically: writes a temporary file
// "<path>.tmp" beside it (mode 0644), then renames it over `path`; the
// temporary file is removed when a step fails. Errors: "<step> <file>:
// <system text>" with step "create", "write" or "rename".
[[nodiscard]] base::Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace agent
