/*
 * Tests the TCP probe at three levels: dialAddress joining host and port, dialTCP parsing,
 * resolving and connecting, and executeTCPJob turning a job's settings into a result payload. It
 * also checks that agent::executeJob routes jobs by type. A ScriptedRespServer with an empty
 * script serves as a listener that accepts and never answers. A ClosedPort gives a port that
 * refuses connects, and a FullBacklogListener is the target where a connect is expected to time
 * out.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "base/json.h"
#include "agent/dispatch.h"
#include "probes/net.h"
#include "probes/tcp_probe.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/nsswitch.h"
#include "tests/support/scripted_resp_server.h"
#include "tests/support/support.h"
#include "tests/support/results.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using testsupport::ScriptedRespServer;

using testsupport::payloadText;

// Builds a job of type "tcp"; with an empty endpoint the host can come only from the tcpHost
// setting.
jobs::Job tcpJob(Json config, std::string endpoint = "") {
  return testsupport::makeJob("tcp", std::move(endpoint), std::move(config));
}

// The reason goes through jsonString, so the dial message is quoted and escaped inside the
// expected JSON.
std::string connectFailed(const std::string& reason, const std::string& metrics) {
  return R"({"status":"failed","errorTag":"TCP_CONNECT_FAILED","summary":"TCP 端口不可达","failureReason":)" +
         testsupport::jsonString(reason) + R"(,"metrics":)" + metrics + R"(,"details":{},"logExcerpt":null})";
}

std::string connected(const std::string& metrics) {
  return R"({"status":"success","errorTag":null,"summary":"TCP 端口连通","failureReason":null,"metrics":)" + metrics +
         R"(,"details":{},"logExcerpt":null})";
}

TEST(DialAddressTest, JoinsHostAndPortWithoutCheckingEither) {
  struct Row {
    std::string host;
    int64_t port;
    std::string want;
  };
  // Only a ':' in the host adds brackets, even when the host already has brackets or holds a port.
  // Empty, padded, negative and out-of-range values pass through unchanged.
  const std::vector<Row> rows = {
      {"127.0.0.1", 6379, "127.0.0.1:6379"},
      {"::1", 6379, "[::1]:6379"},
      {"[::1]", 6379, "[[::1]]:6379"},
      {"db1:6379", 6379, "[db1:6379]:6379"},
      {"", 6379, ":6379"},
      {"  redis  ", 80, "  redis  :80"},
      {"redis.local", -1, "redis.local:-1"},
      {"redis.local", 70000, "redis.local:70000"},
      {"h", std::numeric_limits<int64_t>::min(), "h:-9223372036854775808"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " " + std::to_string(row.port));
    EXPECT_EQ(probes::dialAddress(row.host, row.port), row.want);
  }
}

TEST(DialTCPTest, RejectsMalformedAddressesWithoutConnecting) {
  struct Row {
    std::string address;
    std::string want;
  };
  // Each message has the form "dial tcp ADDRESS: cause". Syntax, port and name errors all fail
  // before any connect, so no listener is needed.
  const std::vector<Row> rows = {
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid port -1"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port 65536"},
      {"127.0.0.1:99999999999999999999", "dial tcp 127.0.0.1:99999999999999999999: invalid port 99999999999999999999"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port http"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: missing port in address"},
      {"[::1]", "dial tcp [::1]: missing port in address"},
      {"::1:80", "dial tcp ::1:80: too many colons in address"},
      {"[::1:80", "dial tcp [::1:80: missing ']' in address"},
      {"[[::1]]:6379", "dial tcp [[::1]]:6379: unexpected '[' in address"},
      {"[::1]x:80", "dial tcp [::1]x:80: unexpected text after ']' in address"},
      {"[db1:6379]:6379", "dial tcp [db1:6379]:6379: invalid IPv6 address db1:6379"},
      {"   :80", "dial tcp    :80: lookup    : no such host"},
      {"bad host!:80", "dial tcp bad host!:80: lookup bad host!: no such host"},
      {"-lead.example:80", "dial tcp -lead.example:80: lookup -lead.example: no such host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto conn = probes::dialTCP(row.address, 2s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message, row.want);
  }
}

TEST(DialTCPTest, ConnectsToLiteralsNamesAndTheLocalHost) {
  struct Row {
    std::string listenOn;
    std::string host;  // joined with the listener's port
    std::string remote;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "[::1]", "[::1]"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "localhost", "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    ScriptedRespServer server({}, row.listenOn);
    const std::string port = std::to_string(server.port());
    auto conn = probes::dialTCP(row.host + ":" + port, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(conn->remoteAddress(), row.remote + ":" + port);
    const std::string local = conn->localAddress();
    // Waiting for the server to see the close also makes sure it accepted the connection, so
    // clientPort() is set when it is compared with the client's local address.
    conn->close();
    EXPECT_TRUE(server.waitClientClosed(5s));
    EXPECT_EQ(local, row.remote + ":" + std::to_string(server.clientPort()));
  }
}

// Names resolve through the host's name-service switch, as they do for every
// other program on the host: NAME.localhost comes from libnss-myhostname.
TEST(DialTCPTest, ResolvesThroughTheNameServiceSwitch) {
  // The test skips when the fixture cannot set the hosts line. getent then shows that the switch
  // resolves probe.localhost before the probe relies on it.
  testsupport::ScopedNsswitchHosts nss("myhostname");
  if (!nss.ok()) GTEST_SKIP() << nss.why();
  ScriptedRespServer server({}, "127.0.0.1");
  const std::string port = std::to_string(server.port());

  testsupport::TempDir dir;
  testsupport::ChildProcess getent({{"getent", "hosts", "probe.localhost"}, {}, "", dir.path() + "/out", ""});
  ASSERT_EQ(getent.wait(10s), 0);
  EXPECT_NE(testsupport::readFile(dir.path() + "/out").find(" localhost"), std::string::npos);

  auto conn = probes::dialTCP("probe.localhost:" + port, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->remoteAddress(), "127.0.0.1:" + port);
  conn->close();
  // The payload reports the host as configured, the name, not the address it resolved to.
  EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob({{"tcpHost", "probe.localhost"}, {"tcpPort", server.port()}}))),
            connected(R"({"host":"probe.localhost","port":)" + port + "}"));
}

// The fixture behind the test above puts /etc/nsswitch.conf back byte for
// byte when its process is interrupted, and a run killed outright is mended
// by the next one.
TEST(NsswitchFixtureTest, PutsTheFileBackWhenInterrupted) {
  const std::string path = testsupport::ScopedNsswitchHosts::kPath;
  const std::string saved = testsupport::ScopedNsswitchHosts::kSavedPath;
  const std::string before = testsupport::readFile(path);
  struct stat original {};
  ASSERT_EQ(::stat(path.c_str(), &original), 0);
  // Each pass forks a child that installs the fixture and reports over a pipe whether the file
  // changed ('c'), stayed the same ('u') or the fixture failed ('x'). The child then waits in
  // pause() until the parent's signal ends it.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      testsupport::ScopedNsswitchHosts nss("hostagenttestmodule");
      const char state = nss.changed() ? 'c' : (nss.ok() ? 'u' : 'x');
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &state, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    // Without a change there is nothing to put back, so the child is killed and reaped before the
    // test skips.
    if (state != 'c') {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      GTEST_SKIP() << "the fixture could not change " << path;
    }
    EXPECT_NE(testsupport::readFile(path).find(" hostagenttestmodule"), std::string::npos);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must end by the very signal sent, not by a normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    if (sig == SIGKILL) {
      // Nothing ran in the killed process; the next fixture mends it.
      EXPECT_EQ(::access(saved.c_str(), F_OK), 0);
      // After SIGKILL the saved copy is still there. Constructing a new fixture must leave the
      // file as it was before, without reporting a change of its own.
      testsupport::ScopedNsswitchHosts next("files");
      EXPECT_TRUE(next.ok()) << next.why();
      EXPECT_FALSE(next.changed());
    }
    // Every pass must end with the original content, no saved copy left, and the file's mode and
    // owner unchanged.
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_NE(::access(saved.c_str(), F_OK), 0);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, original.st_mode);
    EXPECT_EQ(now.st_uid, original.st_uid);
  }
}

TEST(DialTCPTest, ReportsRefusalAndTimeoutWithTheAddressTried) {
  // ClosedPort holds the port for the whole test, so no other socket can take it and turn the
  // refusal into a connection.
  const testsupport::ClosedPort closedPort;
  const int closed = closedPort.port();
  auto refused = probes::dialTCP("127.0.0.1:" + std::to_string(closed), 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  // The local host has two addresses; the first one's error is reported.
  auto local = probes::dialTCP(":" + std::to_string(closed), 2s);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");

  // A connect to the FullBacklogListener is expected to last until the 300 ms limit. The 5 s bound
  // checks that the dial returns near that limit instead of hanging.
  testsupport::FullBacklogListener full;
  const auto start = std::chrono::steady_clock::now();
  auto timedOut = probes::dialTCP("127.0.0.1:" + std::to_string(full.port()), 300ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message, "dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TcpProbeTest, ConnectsAndClosesWithoutSendingAByte) {
  struct Row {
    std::string listenOn;
    std::string host;
  };
  for (const Row& row : std::vector<Row>{{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}}) {
    SCOPED_TRACE(row.host);
    ScriptedRespServer server({}, row.listenOn);
    // The "::1" host is given without brackets; the probe joins it with the port itself.
    const auto result = probes::executeTCPJob(tcpJob({{"tcpHost", row.host}, {"tcpPort", server.port()}}));
    EXPECT_EQ(payloadText(result),
              connected(R"({"host":")" + row.host + R"(","port":)" + std::to_string(server.port()) + "}"));
    EXPECT_TRUE(server.waitClientClosed(5s));
    // An empty received() shows that the probe only connects and closes, sending nothing.
    EXPECT_EQ(server.received(), "");
  }
}

TEST(TcpProbeTest, ReadsHostFromEndpointAndPortFromTextOrFraction) {
  ScriptedRespServer a({});
  ScriptedRespServer b({});
  ScriptedRespServer c({});
  const std::string pa = std::to_string(a.port());
  const std::string pb = std::to_string(b.port());
  const std::string pc = std::to_string(c.port());
  // The endpoint supplies the host when tcpHost is absent, and the port text " N " is trimmed.
  // tcpHost is trimmed too, and a fractional port is cut down: b.port() + 0.9 is dialled and
  // reported as b.port().
  EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob({{"tcpPort", " " + pa + " "}}, "127.0.0.1"))),
            connected(R"({"host":"127.0.0.1","port":)" + pa + "}"));
  EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob({{"tcpHost", " 127.0.0.1 "}, {"tcpPort", b.port() + 0.9}}))),
            connected(R"({"host":"127.0.0.1","port":)" + pb + "}"));
  // A timeout far beyond any clock still connects at once.
  EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob(
                {{"tcpHost", "127.0.0.1"}, {"tcpPort", c.port()}, {"timeoutMs", "9223372036854775807"}}))),
            connected(R"({"host":"127.0.0.1","port":)" + pc + "}"));
}

TEST(TcpProbeTest, InvalidConfigurationNeverTouchesTheNetwork) {
  struct Row {
    std::string name;
    Json config;
    std::string endpoint;
  };
  // A blank tcpHost is invalid even when an endpoint is present, and 0.5 fails like 0. Every row
  // yields the same TCP_CONFIG_INVALID payload with empty metrics.
  const std::vector<Row> rows = {
      {"blank tcpHost", {{"tcpHost", "  \t "}, {"tcpPort", 80}}, "127.0.0.1"},
      {"no host, empty endpoint", {{"tcpPort", 80}}, ""},
      {"tcpPort absent", {{"tcpHost", "127.0.0.1"}}, ""},
      {"tcpPort null", {{"tcpHost", "127.0.0.1"}, {"tcpPort", nullptr}}, ""},
      {"tcpPort 0", {{"tcpHost", "127.0.0.1"}, {"tcpPort", 0}}, ""},
      {"tcpPort 0.5", {{"tcpHost", "127.0.0.1"}, {"tcpPort", 0.5}}, ""},
      {"tcpPort true", {{"tcpHost", "127.0.0.1"}, {"tcpPort", true}}, ""},
      {"tcpPort abc", {{"tcpHost", "127.0.0.1"}, {"tcpPort", "abc"}}, ""},
      {"no settings at all", nullptr, "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob(row.config, row.endpoint))),
              R"({"status":"failed","errorTag":"TCP_CONFIG_INVALID","summary":"TCP 检测失败",)"
              R"("failureReason":"tcpHost / tcpPort 未配置","metrics":{},"details":{},"logExcerpt":null})");
  }
}

TEST(TcpProbeTest, ConnectFailuresCarryTheConnectErrorAndTheSettings) {
  const testsupport::ClosedPort closedPort;
  const int closed = closedPort.port();
  const std::string pc = closedPort.text();
  struct Row {
    std::string name;
    Json config;
    std::string endpoint;
    std::string reason;
    std::string metrics;
  };
  // Unlike the invalid-configuration rows, -1 and 65536 pass the settings check and fail only when
  // dialled, with the raw port kept in metrics. An endpoint of blanks is neither trimmed nor
  // treated as missing.
  const std::vector<Row> rows = {
      {"closed port",
       {{"tcpHost", "127.0.0.1"}, {"tcpPort", closed}},
       "",
       "dial tcp 127.0.0.1:" + pc + ": connect: connection refused",
       R"({"host":"127.0.0.1","port":)" + pc + "}"},
      {"closed IPv6 port",
       {{"tcpHost", "::1"}, {"tcpPort", closed}},
       "",
       "dial tcp [::1]:" + pc + ": connect: connection refused",
       R"({"host":"::1","port":)" + pc + "}"},
      {"negative port",
       {{"tcpHost", "127.0.0.1"}, {"tcpPort", -1}},
       "",
       "dial tcp 127.0.0.1:-1: invalid port -1",
       R"({"host":"127.0.0.1","port":-1})"},
      {"port above 65535",
       {{"tcpHost", "127.0.0.1"}, {"tcpPort", 65536}},
       "",
       "dial tcp 127.0.0.1:65536: invalid port 65536",
       R"({"host":"127.0.0.1","port":65536})"},
      {"endpoint of blanks is not trimmed",
       {{"tcpPort", 80}},
       "   ",
       "dial tcp    :80: lookup    : no such host",
       R"({"host":"   ","port":80})"},
      {"bracketed host",
       {{"tcpHost", "[::1]"}, {"tcpPort", 80}},
       "",
       "dial tcp [[::1]]:80: unexpected '[' in address",
       R"({"host":"[::1]","port":80})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(payloadText(probes::executeTCPJob(tcpJob(row.config, row.endpoint))),
              connectFailed(row.reason, row.metrics));
  }
}

TEST(TcpProbeTest, ConnectTimeoutEndsTheProbe) {
  testsupport::FullBacklogListener full;
  const std::string port = std::to_string(full.port());
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      probes::executeTCPJob(tcpJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", full.port()}, {"timeoutMs", 250}}));
  // A timeoutMs of 250 bounds the connect, so the probe must end well inside 5 s with the dial's
  // timeout message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(payloadText(result), connectFailed("dial tcp 127.0.0.1:" + port + ": i/o timeout",
                                               R"({"host":"127.0.0.1","port":)" + port + "}"));
}

TEST(TcpProbeTest, DispatchSendsTcpAndRedisJobsToTheirProbes) {
  const testsupport::ClosedPort closed;
  // The same settings go to both job types, so only the error tag shows which probe ran.
  const Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", closed.port()}};
  jobs::Job tcp = tcpJob(config);
  EXPECT_EQ(agent::executeJob(tcp).ErrorTag, "TCP_CONNECT_FAILED");
  jobs::Job redis = testsupport::makeJob("redis", "", config);
  EXPECT_EQ(agent::executeJob(redis).ErrorTag, "REDIS_CONNECT_FAILED");
}

}  // namespace
