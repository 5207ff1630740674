// The agent's self-status: the counters, their Prometheus text, the status
// line for the service manager and the atomic file replacement.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agent/metrics.h"
#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fresh AgentStats prints every fixed-label series at zero and the timestamp as 0.000. The jobs
// and duration families print only their HELP and TYPE lines, because no job type has been
// recorded yet.
TEST(AgentStatsTest, PrometheusTextBeforeAnything) {
  const agent::AgentStats stats;
  EXPECT_EQ(stats.prometheusText(),
            "# HELP host_agent_last_heartbeat_success_timestamp_seconds Time of the last heartbeat the control plane "
            "accepted, in seconds since the epoch (0: none yet).\n"
            "# TYPE host_agent_last_heartbeat_success_timestamp_seconds gauge\n"
            "host_agent_last_heartbeat_success_timestamp_seconds 0.000\n"
            "# HELP host_agent_monitoring_enabled 1 while the last accepted heartbeat had both monitoring switches "
            "on.\n"
            "# TYPE host_agent_monitoring_enabled gauge\n"
            "host_agent_monitoring_enabled 0\n"
            "# HELP host_agent_heartbeats_total Heartbeats sent, by outcome.\n"
            "# TYPE host_agent_heartbeats_total counter\n"
            "host_agent_heartbeats_total{outcome=\"failed\"} 0\n"
            "host_agent_heartbeats_total{outcome=\"ok\"} 0\n"
            "# HELP host_agent_claims_total Job claims, by outcome.\n"
            "# TYPE host_agent_claims_total counter\n"
            "host_agent_claims_total{outcome=\"job\"} 0\n"
            "host_agent_claims_total{outcome=\"no_job\"} 0\n"
            "host_agent_claims_total{outcome=\"failed\"} 0\n"
            "# HELP host_agent_result_posts_total Results posted to the control plane, by outcome.\n"
            "# TYPE host_agent_result_posts_total counter\n"
            "host_agent_result_posts_total{outcome=\"failed\"} 0\n"
            "host_agent_result_posts_total{outcome=\"ok\"} 0\n"
            "# HELP host_agent_jobs_total Jobs run, by probe type and result status.\n"
            "# TYPE host_agent_jobs_total counter\n"
            "# HELP host_agent_job_duration_seconds Time the jobs took, by probe type.\n"
            "# TYPE host_agent_job_duration_seconds histogram\n");
}

TEST(AgentStatsTest, PrometheusTextCountsEveryOutcome) {
  agent::AgentStats stats;
  // The wall time is given in milliseconds and comes out in seconds with three decimals.
  const auto wall = std::chrono::system_clock::time_point(milliseconds(1765793021250));
  const auto mono = std::chrono::steady_clock::now();
  // Both heartbeat outcomes are counted separately, so a failure followed by a success shows 1 and
  // 1. heartbeatOk with true sets monitoring_enabled to 1.
  stats.heartbeatFailed();
  stats.heartbeatOk(wall, mono, true);
  stats.claim(agent::ClaimOutcome::kJob);
  stats.job("tcp", "success", milliseconds(3));
  stats.resultPosted(true);
  // Three kJob claims, one kNoJob and two kFailed give the claim counts 3, 1 and 2. The two
  // resultPosted calls give one ok and one failed.
  stats.claim(agent::ClaimOutcome::kJob);
  stats.job("tcp", "failed", milliseconds(700));
  stats.resultPosted(false);
  stats.claim(agent::ClaimOutcome::kJob);
  // The status "weird" is counted under "failed", as the http row shows. 90 s exceeds the 60 s
  // bucket, so only +Inf counts this job.
  stats.job("http", "weird", seconds(90));
  stats.claim(agent::ClaimOutcome::kNoJob);
  stats.claim(agent::ClaimOutcome::kFailed);
  stats.claim(agent::ClaimOutcome::kFailed);

  const std::string text = stats.prometheusText();
  // Starts at the timestamp's sample line, found by its value beginning with 17. The HELP and TYPE
  // lines before it are already pinned by the previous test.
  const std::string tail = text.substr(text.find("host_agent_last_heartbeat_success_timestamp_seconds 17"));
  // Buckets are cumulative: the 3 ms tcp job counts from le="0.005" upward, and the 700 ms one
  // joins at le="1". So tcp reads 1 through 0.5 and 2 from 1 on, and the sum 0.703 is 3 ms plus
  // 700 ms. Job series are ordered by type, then status.
  EXPECT_EQ(tail,
            "host_agent_last_heartbeat_success_timestamp_seconds 1765793021.250\n"
            "# HELP host_agent_monitoring_enabled 1 while the last accepted heartbeat had both monitoring switches "
            "on.\n"
            "# TYPE host_agent_monitoring_enabled gauge\n"
            "host_agent_monitoring_enabled 1\n"
            "# HELP host_agent_heartbeats_total Heartbeats sent, by outcome.\n"
            "# TYPE host_agent_heartbeats_total counter\n"
            "host_agent_heartbeats_total{outcome=\"failed\"} 1\n"
            "host_agent_heartbeats_total{outcome=\"ok\"} 1\n"
            "# HELP host_agent_claims_total Job claims, by outcome.\n"
            "# TYPE host_agent_claims_total counter\n"
            "host_agent_claims_total{outcome=\"job\"} 3\n"
            "host_agent_claims_total{outcome=\"no_job\"} 1\n"
            "host_agent_claims_total{outcome=\"failed\"} 2\n"
            "# HELP host_agent_result_posts_total Results posted to the control plane, by outcome.\n"
            "# TYPE host_agent_result_posts_total counter\n"
            "host_agent_result_posts_total{outcome=\"failed\"} 1\n"
            "host_agent_result_posts_total{outcome=\"ok\"} 1\n"
            "# HELP host_agent_jobs_total Jobs run, by probe type and result status.\n"
            "# TYPE host_agent_jobs_total counter\n"
            "host_agent_jobs_total{type=\"http\",status=\"failed\"} 1\n"
            "host_agent_jobs_total{type=\"tcp\",status=\"failed\"} 1\n"
            "host_agent_jobs_total{type=\"tcp\",status=\"success\"} 1\n"
            "# HELP host_agent_job_duration_seconds Time the jobs took, by probe type.\n"
            "# TYPE host_agent_job_duration_seconds histogram\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.005\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.01\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.025\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.05\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.1\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.25\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"0.5\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"1\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"2.5\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"5\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"10\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"30\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"60\"} 0\n"
            "host_agent_job_duration_seconds_bucket{type=\"http\",le=\"+Inf\"} 1\n"
            "host_agent_job_duration_seconds_sum{type=\"http\"} 90.000000\n"
            "host_agent_job_duration_seconds_count{type=\"http\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.005\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.01\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.025\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.05\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.1\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.25\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"0.5\"} 1\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"1\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"2.5\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"5\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"10\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"30\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"60\"} 2\n"
            "host_agent_job_duration_seconds_bucket{type=\"tcp\",le=\"+Inf\"} 2\n"
            "host_agent_job_duration_seconds_sum{type=\"tcp\"} 0.703000\n"
            "host_agent_job_duration_seconds_count{type=\"tcp\"} 2\n");
}

// Ages are whole seconds rounded down: statusLine is asked at t0 plus 12.5 s, so a heartbeat
// recorded at t0 shows as 12 s ago. Parts are joined with "; " in the order heartbeat, monitoring,
// last job, metrics file. In these rows, monitoring appears only after a successful heartbeat.
TEST(AgentStatsTest, StatusLine) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  struct Row {
    const char* name;
    std::function<void(agent::AgentStats&)> events;
    const char* want;
  };
  const Row rows[] = {
      {"nothing yet", [](agent::AgentStats&) {}, "starting"},
      {"never reached", [](agent::AgentStats& s) { s.heartbeatFailed(); }, "heartbeat failed (never ok)"},
      {"monitoring off", [&](agent::AgentStats& s) { s.heartbeatOk(wall, t0, false); },
       "heartbeat ok 12 s ago; monitoring off"},
      {"a job ran",
       [&](agent::AgentStats& s) {
         s.heartbeatOk(wall, t0, true);
         // 3900 microseconds shows as 3 ms, so job durations are truncated to whole milliseconds.
         s.job("tcp", "success", std::chrono::microseconds(3900));
       },
       "heartbeat ok 12 s ago; monitoring on; last job tcp 3 ms success"},
      {"failing after a job",
       [&](agent::AgentStats& s) {
         s.heartbeatOk(wall, t0, true);
         // Two seconds shows as 2000 ms, because durations stay in milliseconds however long they
         // are.
         s.job("java-app", "failed", seconds(2));
         // A failure after a success keeps the age of the last success in the text, where a row
         // with no success reads "never ok".
         s.heartbeatFailed();
         s.metricsFileFailed(true);
       },
       "heartbeat failed (last ok 12 s ago); monitoring on; last job java-app 2000 ms failed; metrics file not "
       "written"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent::AgentStats stats;
    row.events(stats);
    // Each row starts from a fresh AgentStats, so events from one row cannot carry into the next.
    EXPECT_EQ(stats.statusLine(t0 + milliseconds(12500)), row.want);
  }
}

// The second write replaces the first. Masking with 07777 keeps the permission and special bits
// for the mode check. The directory must hold only the target afterwards, so no temporary file
// survives.
TEST(WriteFileAtomicallyTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/agent.prom";
  ASSERT_TRUE(agent::writeFileAtomically(path, "first\n").has_value());
  ASSERT_TRUE(agent::writeFileAtomically(path, "second\n").has_value());
  EXPECT_EQ(testsupport::readFile(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The temporary file is the target path plus ".tmp". Each error text names the failing step,
// create or rename, then the path involved and the system's error string.
TEST(WriteFileAtomicallyTest, Failures) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/taken");
  dir.write("taken/inner", "x");
  struct Row {
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {dir.path() + "/missing/agent.prom",
       "create " + dir.path() + "/missing/agent.prom.tmp: No such file or directory"},
      // A directory in the way: written beside it, then the rename fails and
      // the temporary file goes.
      {dir.path() + "/taken", "rename " + dir.path() + "/taken: Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const base::Status st = agent::writeFileAtomically(row.path, "text\n");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, row.want);
    // Checked for both rows: neither a failed create nor a failed rename leaves the temporary file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(row.path + ".tmp"));
  }
}

}  // namespace
