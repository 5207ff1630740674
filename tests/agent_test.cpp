// Runs the real host-agent binary against a scripted control plane on a
// loopback port and checks what goes over the wire and onto stderr.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/host.h"
#include "base/json.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;

constexpr const char* kHeartbeat = "/api/monitoring/agent/heartbeat";
constexpr const char* kClaim = "/api/monitoring/agent/jobs/claim";

bool waitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// The agent process with its own working directory and captured output.
class AgentProcess {
 public:
  explicit AgentProcess(std::map<std::string, std::string> env) {
    // Nothing from the test's own environment may configure the agent.
    for (const char* v :
         {"MONITORING_API_BASE_URL", "MONITORING_AGENT_KEY", "MONITORING_AGENT_TOKEN", "MONITORING_AGENT_POLL_MS"}) {
      env.try_emplace(v, "");
    }
    for (std::string_view v : testsupport::kProxyVariables) env.try_emplace(std::string(v), "");
    testsupport::ChildProcess::Options o;
    o.argv = {testsupport::binaryPath("host-agent"), "ignored-argument"};
    o.env = std::move(env);
    o.workDir = dir_.path();
    o.stdoutPath = dir_.path() + "/stdout";
    o.stderrPath = dir_.path() + "/stderr";
    proc_ = std::make_unique<testsupport::ChildProcess>(o);
  }
  ~AgentProcess() {
    proc_->stop();
    EXPECT_EQ(stdoutText(), "") << "the agent wrote to stdout";
  }

  testsupport::ChildProcess& proc() { return *proc_; }
  std::string stderrText() const { return testsupport::readFile(dir_.path() + "/stderr"); }
  std::string stdoutText() const { return testsupport::readFile(dir_.path() + "/stdout"); }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

std::map<std::string, std::string> agentEnv(const testsupport::HttpServer& plane, const std::string& poll) {
  return {{"MONITORING_API_BASE_URL", plane.url("/") + "/"},
          {"MONITORING_AGENT_KEY", "agent-1"},
          {"MONITORING_AGENT_TOKEN", "s3cret=="},
          {"MONITORING_AGENT_POLL_MS", poll}};
}

ScriptedReply json(const std::string& body, int status = 200) {
  return testsupport::reply(status, body, {{"Content-Type", "application/json"}});
}

TEST(AgentProcessTest, ExitsWithoutKeyOrToken) {
  testsupport::HttpServer plane([](const ReceivedRequest&) { return json("{}"); });
  for (const char* token : {"", "   "}) {
    SCOPED_TRACE(token);
    auto env = agentEnv(plane, "100");
    env["MONITORING_AGENT_TOKEN"] = token;
    AgentProcess agent(env);
    EXPECT_EQ(agent.proc().wait(milliseconds(20000)), 1);
    EXPECT_EQ(agent.stderrText(), "load config failed: MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required\n");
  }
  EXPECT_TRUE(plane.requests().empty());
}

TEST(AgentProcessTest, RunsAClaimedJobAndPostsItsResult) {
  testsupport::HttpServer target([](const ReceivedRequest&) { return testsupport::reply(200, "hello"); });
  std::atomic<int> beats{0};
  std::atomic<int> claims{0};
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target == kHeartbeat) {
      // The second answer shortens the wait after the empty claim, so that
      // the third heartbeat shows the agent has finished that pass.
      return json(beats++ == 0 ? R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true}})"
                               : R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true,)"
                                 R"("heartbeatIntervalMs":100}})");
    }
    if (r.target == kClaim) {
      if (claims++ == 0) {
        return json(R"({"job":{"runId":"run-1","type":"http","endpoint":")" + target.url("/target") +
                    R"(","config":{"timeoutMs":3000}}})");
      }
      return json(R"({"job":null})");
    }
    return json(R"({"ok":true})");
  });
  AgentProcess agent(agentEnv(plane, "60000"));
  // With the configured poll of a minute, the second heartbeat comes only
  // because a posted result is followed by the next pass at once.
  ASSERT_TRUE(waitUntil([&] { return plane.requests().size() >= 6; }));

  const std::vector<std::string> want = {kHeartbeat, kClaim, "/api/monitoring/agent/jobs/run-1/result", kHeartbeat,
                                         kClaim,     kHeartbeat};
  const auto reqs = plane.requests();
  const std::vector<std::string> seen = testsupport::targets(plane);
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<long>(want.size())), want);
  const std::string arch = reqs[0].body.substr(reqs[0].body.find("\"arch\":\"") + 8, 5);
  EXPECT_EQ(reqs[0].body, R"({"agentKey":"agent-1","host":")" + base::hostname() + R"(","meta":{"arch":")" +
                              (arch == "arm64" ? std::string("arm64") : std::string("amd64")) +
                              R"("},"platform":"linux","version":"host-agent-go-0.1"})");
  EXPECT_EQ(reqs[1].body, R"({"agentKey":"agent-1"})");
  EXPECT_EQ(reqs[2].body,
            R"({"status":"success","errorTag":null,"summary":"HTTP 目标检测通过","failureReason":null,)"
            R"("metrics":{"responseBytes":5,"statusCode":200},"details":{"bodyPreview":"hello","endpoint":")" +
                target.url("/target") + R"("},"logExcerpt":null})");
  for (const ReceivedRequest& r : reqs) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");
    ASSERT_NE(r.header("x-monitoring-agent-token"), nullptr);
    EXPECT_EQ(*r.header("x-monitoring-agent-token"), "s3cret==");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    ASSERT_NE(r.header("Content-Length"), nullptr);
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("User-Agent"), nullptr);
    EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
  }
  // Every call of the loop went over one kept-alive connection.
  EXPECT_EQ(plane.connectionsAccepted(), 1);
  EXPECT_EQ(agent.stderrText(), "");
}

TEST(AgentProcessTest, AdoptsIntervalAndFollowsSwitches) {
  std::atomic<int> beats{0};
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target != kHeartbeat) return json("{}");
    switch (beats++) {
      case 0:  // monitoring off, but the interval is adopted all the same
        return json(R"({"control":{"enabled":true,"monitoringEnabled":false,"heartbeatIntervalMs":300}})");
      case 1:
        return json(R"({"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":0}})", 500);
      case 2:
        return testsupport::reply(500, "  <html>\nbroken\n</html>\n");
      case 3:
        return json(R"({"control":{"enabled":false,"monitoringEnabled":true,"heartbeatIntervalMs":-5}})");
      case 4:
        return json("");
      case 5:
        return json("OK");
      default:
        return json(R"({"control":{"enabled":true}})");
    }
  });
  // With the configured poll of a minute, these passes only happen because
  // the adopted 300 ms stays in force after 0, -5, no interval and failures.
  AgentProcess agent(agentEnv(plane, "60000"));
  ASSERT_TRUE(waitUntil([&] { return beats.load() >= 8; }));
  for (const auto& r : plane.requests()) EXPECT_EQ(r.target, kHeartbeat);

  const std::string err = agent.stderrText();
  const std::string first = "heartbeat failed: HTTP_500: {\"control\":{\"enabled\":true,\"monitoringEnabled\":true,"
                            "\"heartbeatIntervalMs\":0}}\n"
                            "heartbeat failed: HTTP_500: <html>\nbroken\n</html>\n"
                            "heartbeat failed: ";
  ASSERT_EQ(err.substr(0, first.size()), first);
  // The reader's own words follow for "OK"; one line, then nothing more.
  const std::string rest = err.substr(first.size());
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
}

TEST(AgentProcessTest, ClaimAndSubmitFailuresAreLoggedAndTheLoopGoesOn) {
  std::atomic<int> claims{0};
  std::atomic<int> results{0};
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target == kHeartbeat) {
      return json(R"({"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":200}})");
    }
    if (r.target == kClaim) {
      switch (claims++) {
        case 0:
          return testsupport::reply(503, " busy \n");
        case 1:
          return json(R"({"job":{}})");
        case 2:
          return json(R"({"job":{"runId":5}})");
        default:
          return json(R"({"job":null})");
      }
    }
    ++results;
    return testsupport::reply(500, " oops \n");
  });
  AgentProcess agent(agentEnv(plane, "60000"));
  ASSERT_TRUE(waitUntil([&] { return claims.load() >= 5; }));

  const auto p = testsupport::targets(plane);
  const std::vector<std::string> want = {kHeartbeat, kClaim, kHeartbeat, kClaim, "/api/monitoring/agent/jobs//result",
                                         kHeartbeat, kClaim, kHeartbeat, kClaim};
  ASSERT_GE(p.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(results.load(), 1) << "a failed post is not repeated";

  // The empty job went to the HTTP probe with its empty endpoint.
  auto posted = base::parseJSON(plane.requests()[4].body);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ((*posted)["status"], "failed");
  EXPECT_EQ((*posted)["errorTag"], "HTTP_CHECK_FAILED");
  EXPECT_EQ((*posted)["summary"], "HTTP 检测失败");
  EXPECT_EQ(*base::writeJSON((*posted)["details"]), R"({"endpoint":""})");
  EXPECT_EQ(*base::writeJSON((*posted)["metrics"]), "{}");

  const std::string err = agent.stderrText();
  const std::string want1 = "claim job failed: HTTP_503: busy\nsubmit result failed: HTTP_500: oops\nclaim job failed: ";
  ASSERT_EQ(err.substr(0, want1.size()), want1);
}

// The diagnostic line names the control plane's URL without its password.
TEST(AgentProcessTest, DiagnosticsHideTheUrlPassword) {
  const int port = testsupport::freeLoopbackPort();
  AgentProcess agent({{"MONITORING_API_BASE_URL", "http://agent:s3cret@127.0.0.1:" + std::to_string(port)},
                      {"MONITORING_AGENT_KEY", "k"},
                      {"MONITORING_AGENT_TOKEN", "t"},
                      {"MONITORING_AGENT_POLL_MS", "50"}});
  ASSERT_TRUE(waitUntil([&] { return agent.stderrText().find('\n') != std::string::npos; }));
  const std::string err = agent.stderrText();
  const std::string prefix = "heartbeat failed: Post \"http://agent:xxxxx@127.0.0.1:" + std::to_string(port) +
                             "/api/monitoring/agent/heartbeat\": Failed to connect to 127.0.0.1 port " +
                             std::to_string(port) + " after ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

// Answers are read up to 64 MiB (after decoding); a longer one fails the
// call with a text that names the limit.
TEST(AgentProcessTest, ControlPlaneAnswersAreCappedAt64MiB) {
  constexpr size_t kCap = size_t{64} << 20;
  // Valid JSON either way: an object padded with blanks.
  const std::string atCap = "{}" + std::string(kCap - 2, ' ');
  const std::string overCap = atCap + " ";
  std::atomic<int> beats{0};
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target != kHeartbeat) return json("{}");
    const int n = beats++;
    if (n == 0) return json(overCap);
    if (n == 1) return json(atCap);
    return json(R"({"control":{"heartbeatIntervalMs":100000}})");
  });
  AgentProcess agent(agentEnv(plane, "50"));
  ASSERT_TRUE(waitUntil([&] { return beats.load() >= 3; }, milliseconds(60000)));
  EXPECT_EQ(agent.stderrText(), "heartbeat failed: control-plane answer exceeds the limit of 67108864 bytes\n");
}

TEST(AgentProcessTest, UnreachableControlPlaneIsRetriedAfterEachWait) {
  const testsupport::ClosedPort closed;
  const std::string port = closed.text();
  AgentProcess agent({{"MONITORING_API_BASE_URL", "http://127.0.0.1:" + port},
                      {"MONITORING_AGENT_KEY", "k"},
                      {"MONITORING_AGENT_TOKEN", "t"},
                      {"MONITORING_AGENT_POLL_MS", "50"}});
  const std::string prefix =
      "heartbeat failed: Post \"http://127.0.0.1:" + port + "/api/monitoring/agent/heartbeat\": ";
  ASSERT_TRUE(waitUntil([&] {
    const std::string err = agent.stderrText();
    return std::count(err.begin(), err.end(), '\n') >= 3;
  }));
  const std::string err = agent.stderrText();
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(err.substr(pos, prefix.size()), prefix);
    pos = err.find('\n', pos) + 1;
  }
  EXPECT_TRUE(agent.proc().running());
}

}  // namespace
