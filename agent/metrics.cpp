/*
 * Keeps the agent's counters in AgentStats and renders them two ways: Prometheus text for the
 * metrics file and a short status line for the service manager. The loop feeds it through
 * heartbeatOk, heartbeatFailed, claim, job and resultPosted, and reads it after each pass.
 * writeFileAtomically publishes the text through a temporary file and a rename, so readers never
 * see a partly written file.
 */
#include "agent/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace agent {

namespace {

// claim() indexes by the ClaimOutcome value cast to size_t, so this label order is tied to that
// enum's order.
constexpr std::array<std::string_view, 3> kClaimLabels{"job", "no_job", "failed"};

void appendf(std::string& out, const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf returns the length it would have needed, so longer output is clipped to the 255 bytes
  // that fit.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

void AgentStats::heartbeatOk(std::chrono::system_clock::time_point at, std::chrono::steady_clock::time_point mono,
                             bool monitoringOn) {
  ++heartbeatsOk_;
  lastHeartbeatFailed_ = false;
  // Wall time feeds the exposed timestamp; monotonic time feeds the "s ago" text, which clock
  // changes do not disturb.
  lastOkWall_ = at;
  lastOkMono_ = mono;
  monitoringOn_ = monitoringOn;
}

void AgentStats::heartbeatFailed() {
  ++heartbeatsFailed_;
  lastHeartbeatFailed_ = true;
}

void AgentStats::claim(ClaimOutcome outcome) { ++claims_[static_cast<size_t>(outcome)]; }

void AgentStats::job(std::string_view probe, std::string_view status, std::chrono::steady_clock::duration took) {
  // Every status other than "success" is counted as failed, so the status label has only two
  // values.
  const std::string kind = status == "success" ? "success" : "failed";
  ++jobs_[{std::string(probe), kind}];
  const double seconds = std::chrono::duration<double>(took).count();
  Durations& d = durations_[std::string(probe)];
  for (size_t i = 0; i < kJobDurationBuckets.size(); ++i) {
    // Buckets are cumulative: a 0.3 s job is counted in each bucket whose bound is 0.3 or more, as
    // Prometheus histograms require.
    if (seconds <= kJobDurationBuckets[i]) ++d.buckets[i];
  }
  ++d.count;
  d.sum += seconds;
  // Milliseconds are truncated, so 1.9 ms shows as 1.
  lastJob_ = LastJob{std::string(probe), kind, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
}

void AgentStats::resultPosted(bool ok) { ++(ok ? postsOk_ : postsFailed_); }

std::string AgentStats::prometheusText() const {
  std::string out;
  family(out, "host_agent_last_heartbeat_success_timestamp_seconds", "gauge",
         "Time of the last heartbeat the control plane accepted, in seconds since the epoch (0: none yet).");
  // Shown as 0 until a heartbeat has succeeded.
  const double lastOk =
      lastOkWall_ ? std::chrono::duration<double>(lastOkWall_->time_since_epoch()).count() : 0.0;
  appendf(out, "host_agent_last_heartbeat_success_timestamp_seconds %.3f\n", lastOk);

  family(out, "host_agent_monitoring_enabled", "gauge",
         "1 while the last accepted heartbeat had both monitoring switches on.");
  appendf(out, "host_agent_monitoring_enabled %d\n", monitoringOn_ ? 1 : 0);

  family(out, "host_agent_heartbeats_total", "counter", "Heartbeats sent, by outcome.");
  appendf(out, "host_agent_heartbeats_total{outcome=\"failed\"} %llu\n",
          static_cast<unsigned long long>(heartbeatsFailed_));
  appendf(out, "host_agent_heartbeats_total{outcome=\"ok\"} %llu\n", static_cast<unsigned long long>(heartbeatsOk_));

  family(out, "host_agent_claims_total", "counter", "Job claims, by outcome.");
  for (size_t i = 0; i < kClaimLabels.size(); ++i) {
    appendf(out, "host_agent_claims_total{outcome=\"%s\"} %llu\n", kClaimLabels[i].data(),
            static_cast<unsigned long long>(claims_[i]));
  }

  family(out, "host_agent_result_posts_total", "counter", "Results posted to the control plane, by outcome.");
  appendf(out, "host_agent_result_posts_total{outcome=\"failed\"} %llu\n",
          static_cast<unsigned long long>(postsFailed_));
  appendf(out, "host_agent_result_posts_total{outcome=\"ok\"} %llu\n", static_cast<unsigned long long>(postsOk_));

  family(out, "host_agent_jobs_total", "counter", "Jobs run, by probe type and result status.");
  for (const auto& [key, n] : jobs_) {
    appendf(out, "host_agent_jobs_total{type=\"%s\",status=\"%s\"} %llu\n", key.first.c_str(), key.second.c_str(),
            static_cast<unsigned long long>(n));
  }

  family(out, "host_agent_job_duration_seconds", "histogram", "Time the jobs took, by probe type.");
  for (const auto& [probe, d] : durations_) {
    for (size_t i = 0; i < kJobDurationBuckets.size(); ++i) {
      appendf(out, "host_agent_job_duration_seconds_bucket{type=\"%s\",le=\"%g\"} %llu\n", probe.c_str(),
              kJobDurationBuckets[i], static_cast<unsigned long long>(d.buckets[i]));
    }
    // The +Inf bucket holds every job, so it always equals the count.
    appendf(out, "host_agent_job_duration_seconds_bucket{type=\"%s\",le=\"+Inf\"} %llu\n", probe.c_str(),
            static_cast<unsigned long long>(d.count));
    appendf(out, "host_agent_job_duration_seconds_sum{type=\"%s\"} %.6f\n", probe.c_str(), d.sum);
    appendf(out, "host_agent_job_duration_seconds_count{type=\"%s\"} %llu\n", probe.c_str(),
            static_cast<unsigned long long>(d.count));
  }
  return out;
}

std::string AgentStats::statusLine(std::chrono::steady_clock::time_point now) const {
  std::string line;
  const auto secondsAgo = [&](std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
  };
  // Before any result the line reads "starting"; failures with no earlier success read "heartbeat
  // failed (never ok)".
  if (!lastHeartbeatFailed_ && lastOkMono_) {
    appendf(line, "heartbeat ok %lld s ago", secondsAgo(*lastOkMono_));
  } else if (lastOkMono_) {
    appendf(line, "heartbeat failed (last ok %lld s ago)", secondsAgo(*lastOkMono_));
  } else if (lastHeartbeatFailed_) {
    line += "heartbeat failed (never ok)";
  } else {
    line += "starting";
  }
  // The monitoring state is known only after an accepted heartbeat.
  if (lastOkMono_) line += monitoringOn_ ? "; monitoring on" : "; monitoring off";
  if (lastJob_) {
    appendf(line, "; last job %s %lld ms %s", lastJob_->probe.c_str(), lastJob_->millis, lastJob_->status.c_str());
  }
  if (metricsFileFailed_) line += "; metrics file not written";
  return line;
}

base::Status writeFileAtomically(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  const auto failure = [](const char* step, const std::string& file, int err) {
    return base::fail(std::string(step) + " " + file + ": " + std::strerror(err));
  };
  {
    // O_TRUNC clears what a failed earlier run left behind, and O_NOFOLLOW refuses a symlink at
    // the temporary path. The temporary file sits beside the target, so the rename stays on one
    // filesystem.
    base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return failure("create", temp, errno);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO is reported instead.
        const int err = n < 0 ? errno : EIO;
        ::unlink(temp.c_str());
        return failure("write", temp, err);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The fd was closed at the end of the block above, before this rename replaces the target in one
  // step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failure("rename", path, err);
  }
  return {};
}

}  // namespace agent
