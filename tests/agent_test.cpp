// Runs the real host-agent binary against a scripted control plane on a
// loopback port and checks what goes over the wire and onto stderr.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

using testsupport::kClaim;
using testsupport::kHeartbeat;
using testsupport::waitUntil;

// The agent process with its own working directory and captured output.
class AgentProcess {
 public:
  explicit AgentProcess(std::map<std::string, std::string> env) {
    // Nothing from the test's own environment may configure the agent.
    for (const char* v : {"MONITORING_API_BASE_URL", "MONITORING_AGENT_KEY", "MONITORING_AGENT_TOKEN",
                          "MONITORING_AGENT_POLL_MS", "MONITORING_AGENT_METRICS_FILE", "NOTIFY_SOCKET"}) {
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
  const std::string& dir() const { return dir_.path(); }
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

// ---- Stopping and self-status ----

// True when process `pid` runs no more: gone, or a zombie left to init.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t pidIn(const std::string& path) {
  const std::string text = testsupport::readFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A pid no process has: the Java probe leaves such a pid to its tools.
std::string absentPid() {
  for (int pid = 999999; pid > 1; --pid) {
    const std::string text = std::to_string(pid);
    if (::access(("/proc/" + text).c_str(), F_OK) != 0) return text;
  }
  return "999999";
}

size_t countTarget(const testsupport::HttpServer& server, std::string_view suffix) {
  size_t n = 0;
  for (const std::string& t : testsupport::targets(server)) {
    if (t.ends_with(suffix)) ++n;
  }
  return n;
}

enum class Busy { kSleeping, kSlowHttpJob, kLongCommand };

TEST(AgentStopTest, SignalsTable) {
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::vector<int> signals;  // sent 200 ms apart
    Busy busy;
    int exitStatus;
    bool resultPosted;
    // Time from the first signal to the end of the process.
    milliseconds atLeast;
    milliseconds atMost;
  };
  const Row rows[] = {
      {"TERM while sleeping", {SIGTERM}, Busy::kSleeping, 0, false, milliseconds(0), seconds(5)},
      {"INT while sleeping", {SIGINT}, Busy::kSleeping, 0, false, milliseconds(0), seconds(5)},
      {"TERM in a slow HTTP job", {SIGTERM}, Busy::kSlowHttpJob, 0, true, seconds(2), seconds(12)},
      {"INT in a slow HTTP job", {SIGINT}, Busy::kSlowHttpJob, 0, true, seconds(2), seconds(12)},
      {"TERM twice in a slow HTTP job", {SIGTERM, SIGTERM}, Busy::kSlowHttpJob, 128 + SIGTERM, false,
       milliseconds(0), milliseconds(2500)},
      {"TERM in a long command", {SIGTERM}, Busy::kLongCommand, 0, true, seconds(14), seconds(30)},
      {"INT twice in a long command", {SIGINT, SIGINT}, Busy::kLongCommand, 128 + SIGINT, false, milliseconds(0),
       seconds(5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir tools;
    // Diagnostic programs that never end on their own and leave a second
    // process in their group.
    const auto hang = [&](const std::string& name) {
      return tools.write("bin/" + name,
                         "#!/bin/sh\n"
                         "echo $$ > " + tools.path() + "/jcmd.pid\n"
                         "sleep 300 &\n"
                         "echo $! > " + tools.path() + "/sleep.pid\n"
                         "wait\n",
                         true);
    };
    const std::string jcmd = hang("jcmd");
    const std::string jstat = hang("jstat");
    std::atomic<bool> targetReached{false};
    testsupport::HttpServer target([&](const ReceivedRequest&) {
      targetReached = true;
      auto r = testsupport::reply(200, "slow");
      r.delay = milliseconds(3000);
      return r;
    });
    std::string job;
    if (row.busy == Busy::kSlowHttpJob) {
      job = R"({"runId":"run-1","type":"http","endpoint":")" + target.url("/slow") + R"(","config":{"timeoutMs":20000}})";
    } else if (row.busy == Busy::kLongCommand) {
      job = R"({"runId":"run-1","type":"java-app","config":{"processMatchMode":"pid","processMatchValue":")" +
            absentPid() + R"(","jcmdPath":")" + jcmd + R"(","jcmdCommands":["Thread.print"],)" +
            R"("jstatPath":")" + jstat + R"("}})";
    }
    std::atomic<int> claims{0};
    testsupport::HttpServer plane([&](const ReceivedRequest& r) {
      if (r.target == kHeartbeat) {
        return json(row.busy == Busy::kSleeping ? R"({"control":{"enabled":true,"monitoringEnabled":false}})"
                                                : R"({"control":{"enabled":true,"monitoringEnabled":true}})");
      }
      if (r.target == kClaim) return json(claims++ == 0 ? R"({"job":)" + job + "}" : R"({"job":null})");
      return json(R"({"ok":true})");
    });
    AgentProcess agent(agentEnv(plane, "60000"));
    switch (row.busy) {
      case Busy::kSleeping:
        ASSERT_TRUE(waitUntil([&] { return plane.requests().size() == 1; }));
        std::this_thread::sleep_for(milliseconds(200));
        break;
      case Busy::kSlowHttpJob:
        ASSERT_TRUE(waitUntil([&] { return targetReached.load(); }));
        break;
      case Busy::kLongCommand:
        ASSERT_TRUE(waitUntil([&] { return pidIn(tools.path() + "/sleep.pid") > 0; }));
        break;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < row.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(200));
      agent.proc().signal(row.signals[i]);
    }
    EXPECT_EQ(agent.proc().wait(seconds(60)), row.exitStatus);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, row.atLeast);
    EXPECT_LE(took, row.atMost);

    EXPECT_EQ(countTarget(plane, "/result"), row.resultPosted ? 1u : 0u);
    if (row.resultPosted) {
      // Nothing after the result: no further heartbeat or claim.
      EXPECT_EQ(testsupport::targets(plane).back(), "/api/monitoring/agent/jobs/run-1/result");
      const auto posted = base::parseJSON(plane.requests().back().body);
      ASSERT_TRUE(posted.has_value());
      EXPECT_EQ((*posted)["status"], "success");
      if (row.busy == Busy::kLongCommand) {
        EXPECT_EQ(*base::writeJSON((*posted)["details"]["jcmd"]),
                  R"({"Thread.print":"stopped as the agent is shutting down"})");
        EXPECT_EQ(*base::writeJSON((*posted)["details"]["jstat"]),
                  R"({"-gcutil":"stopped as the agent is shutting down"})");
      }
    }
    if (row.busy == Busy::kLongCommand) {
      for (const char* file : {"/jcmd.pid", "/sleep.pid"}) {
        SCOPED_TRACE(file);
        const pid_t pid = pidIn(tools.path() + file);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, milliseconds(2000)));
      }
    }
    EXPECT_EQ(agent.stderrText(), "");
  }
}

TEST(AgentStopTest, HangupIsIgnored) {
  testsupport::HttpServer plane([&](const ReceivedRequest&) {
    return json(R"({"control":{"enabled":true,"monitoringEnabled":false,"heartbeatIntervalMs":100}})");
  });
  AgentProcess agent(agentEnv(plane, "100"));
  ASSERT_TRUE(waitUntil([&] { return !plane.requests().empty(); }));
  agent.proc().signal(SIGHUP);
  const size_t before = plane.requests().size();
  ASSERT_TRUE(waitUntil([&] { return plane.requests().size() >= before + 3; }));
  EXPECT_TRUE(agent.proc().running());
  agent.proc().signal(SIGTERM);
  EXPECT_EQ(agent.proc().wait(milliseconds(5000)), 0);
  EXPECT_EQ(agent.stderrText(), "");
}

// The test's end of a service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, or "" when none comes within `limit`.
  std::string next(milliseconds limit = milliseconds(20000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(AgentSelfStatusTest, NotifiesTheServiceManagerAndWritesNoFileUnasked) {
  std::atomic<int> claims{0};
  std::string base;
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target == kHeartbeat) {
      return json(R"({"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":60000}})");
    }
    if (r.target == kClaim) {
      return json(claims++ == 0 ? R"({"job":{"runId":"r1","type":"http","endpoint":")" + base + R"(/target"}})"
                                : R"({"job":null})");
    }
    return json(R"({"ok":true})");
  });
  base = plane.url("");
  testsupport::TempDir sock;
  NotifySocket manager(sock.path() + "/notify");
  auto env = agentEnv(plane, "60000");
  env["NOTIFY_SOCKET"] = sock.path() + "/notify";
  AgentProcess agent(env);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(manager.next());
  agent.proc().signal(SIGTERM);
  EXPECT_EQ(agent.proc().wait(milliseconds(5000)), 0);
  got.push_back(manager.next());
  // The job's time is the one part that varies.
  for (std::string& m : got) {
    const size_t ms = m.find(" ms ");
    if (ms == std::string::npos) continue;
    const size_t digits = m.find_last_not_of("0123456789", ms - 1) + 1;
    m.replace(digits, ms - digits, "N");
  }
  const std::vector<std::string> want = {
      "READY=1",
      "STATUS=heartbeat ok 0 s ago; monitoring on; last job http N ms success",
      "STATUS=heartbeat ok 0 s ago; monitoring on; last job http N ms success",
      "STOPPING=1",
  };
  EXPECT_EQ(got, want);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(agent.dir())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"stderr", "stdout"}));
}

TEST(AgentSelfStatusTest, WritesTheMetricsFileAfterEachPass) {
  std::atomic<int> beats{0};
  std::atomic<int> claims{0};
  std::string base;
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target == kHeartbeat) {
      switch (beats++) {
        case 2:
          return testsupport::reply(500, "down");
        case 0:
        case 1:
        case 3:
        case 4:
          return json(R"({"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":100}})");
        default:
          return json(R"({"control":{"enabled":true,"monitoringEnabled":false,"heartbeatIntervalMs":60000}})");
      }
    }
    if (r.target == kClaim) {
      switch (claims++) {
        case 0:
          return json(R"({"job":{"runId":"ok","type":"http","endpoint":")" + base + R"(/page"}})");
        case 1:
          return testsupport::reply(503, "busy");
        case 2:
          return json(R"({"job":{"runId":"bad","type":"no-such-type","endpoint":")" + base + R"(/missing"}})");
        default:
          return json(R"({"job":null})");
      }
    }
    if (r.target == "/page") return testsupport::reply(200, "page");
    if (r.target == "/missing") return testsupport::reply(404, "missing");
    if (r.target.ends_with("/bad/result")) return testsupport::reply(500, "no");
    return json(R"({"ok":true})");
  });
  base = plane.url("");
  testsupport::TempDir out;
  const std::string file = out.path() + "/agent.prom";
  auto env = agentEnv(plane, "100");
  env["MONITORING_AGENT_METRICS_FILE"] = file;
  const auto before = std::chrono::system_clock::now();
  AgentProcess agent(env);
  ASSERT_TRUE(waitUntil(
      [&] { return testsupport::readFile(file).find("host_agent_heartbeats_total{outcome=\"ok\"} 5") != std::string::npos; }));
  const auto after = std::chrono::system_clock::now();
  std::string text = testsupport::readFile(file);

  const std::string stampKey = "\nhost_agent_last_heartbeat_success_timestamp_seconds ";
  const size_t stamp = text.find(stampKey) + stampKey.size();
  const size_t stampEnd = text.find('\n', stamp);
  const double seconds = std::stod(text.substr(stamp, stampEnd - stamp));
  EXPECT_GE(seconds, std::chrono::duration<double>(before.time_since_epoch()).count() - 1);
  EXPECT_LE(seconds, std::chrono::duration<double>(after.time_since_epoch()).count() + 1);
  text.replace(stamp, stampEnd - stamp, "T");
  const std::string histogram = "# TYPE host_agent_job_duration_seconds histogram\n";
  const size_t cut = text.find(histogram) + histogram.size();
  EXPECT_EQ(text.substr(0, cut),
            "# HELP host_agent_last_heartbeat_success_timestamp_seconds Time of the last heartbeat the control plane "
            "accepted, in seconds since the epoch (0: none yet).\n"
            "# TYPE host_agent_last_heartbeat_success_timestamp_seconds gauge\n"
            "host_agent_last_heartbeat_success_timestamp_seconds T\n"
            "# HELP host_agent_monitoring_enabled 1 while the last accepted heartbeat had both monitoring switches "
            "on.\n"
            "# TYPE host_agent_monitoring_enabled gauge\n"
            "host_agent_monitoring_enabled 0\n"
            "# HELP host_agent_heartbeats_total Heartbeats sent, by outcome.\n"
            "# TYPE host_agent_heartbeats_total counter\n"
            "host_agent_heartbeats_total{outcome=\"failed\"} 1\n"
            "host_agent_heartbeats_total{outcome=\"ok\"} 5\n"
            "# HELP host_agent_claims_total Job claims, by outcome.\n"
            "# TYPE host_agent_claims_total counter\n"
            "host_agent_claims_total{outcome=\"job\"} 2\n"
            "host_agent_claims_total{outcome=\"no_job\"} 1\n"
            "host_agent_claims_total{outcome=\"failed\"} 1\n"
            "# HELP host_agent_result_posts_total Results posted to the control plane, by outcome.\n"
            "# TYPE host_agent_result_posts_total counter\n"
            "host_agent_result_posts_total{outcome=\"failed\"} 1\n"
            "host_agent_result_posts_total{outcome=\"ok\"} 1\n"
            "# HELP host_agent_jobs_total Jobs run, by probe type and result status.\n"
            "# TYPE host_agent_jobs_total counter\n"
            "host_agent_jobs_total{type=\"http\",status=\"failed\"} 1\n"
            "host_agent_jobs_total{type=\"http\",status=\"success\"} 1\n"
            "# HELP host_agent_job_duration_seconds Time the jobs took, by probe type.\n" +
                histogram);
  EXPECT_NE(text.find("\nhost_agent_job_duration_seconds_bucket{type=\"http\",le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("\nhost_agent_job_duration_seconds_count{type=\"http\"} 2\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  // The file changes nothing the control plane or stderr sees.
  EXPECT_EQ(agent.stderrText(), "claim job failed: HTTP_503: busy\nheartbeat failed: HTTP_500: down\n"
                                "submit result failed: HTTP_500: no\n");
}

}  // namespace
