#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "base/json.h"
#include "probes/net.h"
#include "probes/redis_info.h"
#include "probes/redis_probe.h"
#include "probes/resp.h"
#include "tests/support/scripted_resp_server.h"
#include "tests/support/support.h"
#include "tests/support/results.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using testsupport::RespStep;
using testsupport::ScriptedRespServer;

constexpr const char* kPing = "*1\r\n$4\r\nPING\r\n";
constexpr const char* kInfo = "*1\r\n$4\r\nINFO\r\n";

std::string jsonText(const Json& value) {
  auto text = base::writeJSON(value);
  return text ? *text : "unwritable: " + text.error().message;
}

using testsupport::payloadText;

std::string bulk(const std::string& payload) { return "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n"; }

jobs::Job redisJob(Json config, std::string endpoint = "") {
  return testsupport::makeJob("redis", std::move(endpoint), std::move(config));
}

std::string stepFailed(const std::string& tag, const std::string& reason) {
  return R"({"status":"failed","errorTag":")" + tag + R"(","summary":"Redis 检测失败","failureReason":)" +
         jsonText(reason) + R"(,"metrics":{},"details":{},"logExcerpt":null})";
}

std::string passed(const std::string& metrics, const std::string& preview) {
  return R"({"status":"success","errorTag":null,"summary":"Redis 检测通过","failureReason":null,"metrics":)" + metrics +
         R"(,"details":{"infoPreview":)" + preview + R"(},"logExcerpt":null})";
}

// "read tcp 127.0.0.1:C->127.0.0.1:S: what" for the server's one client.
std::string readError(ScriptedRespServer& server, const std::string& what) {
  return "read tcp 127.0.0.1:" + std::to_string(server.clientPort()) + "->127.0.0.1:" +
         std::to_string(server.port()) + ": " + what;
}

TEST(RespCommandTest, EncodesPartsAsBulkStringsCountingBytes) {
  struct Row {
    std::vector<std::string> parts;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {{"INFO"}, "*1\r\n$4\r\nINFO\r\n"},
      {{"AUTH", "s3cret"}, "*2\r\n$4\r\nAUTH\r\n$6\r\ns3cret\r\n"},
      {{"AUTH", "пароль"}, "*2\r\n$4\r\nAUTH\r\n$12\r\nпароль\r\n"},
      {{"SET", "a\r\nb", ""}, "*3\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n$0\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(probes::respCommand(row.parts), row.want);
  }
}

TEST(ParseRedisInfoTest, ReadsNameValueLinesIntoIntegersAndTexts) {
  const std::string info =
      "# Server\r\n"
      "role:master\r\n"
      "used_memory:900\r\n"
      "used_memory_human:1.00M\r\n"
      "db0:keys=1,expires=0\r\n"
      "name : value\r\n"
      "  padded:3  \r\n"
      "neg:-5\r\n"
      "plus:+7\r\n"
      "max:9223372036854775807\r\n"
      "beyond:9223372036854775808\r\n"
      "frac:1.5\r\n"
      "empty:\r\n"
      "url:http://host:1\r\n"
      "no colon here\r\n"
      "#heading:with colon\r\n"
      "\r\n"
      "role:replica\n"
      "last:1";
  const Json want = {
      {"role", "replica"},
      {"used_memory", 900},
      {"used_memory_human", "1.00M"},
      {"db0", "keys=1,expires=0"},
      {"name ", " value"},
      {"padded", 3},
      {"neg", -5},
      {"plus", 7},
      {"max", 9223372036854775807LL},
      {"beyond", "9223372036854775808"},
      {"frac", "1.5"},
      {"empty", ""},
      {"url", "http://host:1"},
      {"last", 1},
  };
  EXPECT_EQ(probes::parseRedisInfo(info).dump(), want.dump());
  EXPECT_EQ(probes::parseRedisInfo("ERR unknown command 'INFO'").dump(), "{}");
  EXPECT_EQ(probes::parseRedisInfo("").dump(), "{}");
}

TEST(TrimMapTest, KeepsAtMostTheLimit) {
  Json fields = Json::object();
  for (int i = 0; i < 31; ++i) fields["f" + std::to_string(100 + i)] = i;
  const Json trimmed = probes::trimMap(fields, 30);
  EXPECT_EQ(trimmed.size(), 30u);
  for (const auto& [key, value] : trimmed.items()) EXPECT_EQ(fields.at(key), value) << key;
  EXPECT_EQ(probes::trimMap(Json{{"a", 1}, {"b", "x"}}, 30).dump(), R"({"a":1,"b":"x"})");
}

// Sends PING to a scripted server and reads its reply with readRedisReply.
TEST(ReadRedisReplyTest, ReadsOneReplyOfEachKind) {
  struct Row {
    std::string name;
    RespStep reply;
    std::string want;       // the reply text, or
    std::string wantError;  // an error text ("READ:" + what for a read error)
    size_t limit = probes::kMaxRedisReplyBytes;
  };
  const std::vector<Row> rows = {
      {"simple string", {"+PONG\r\n"}, "PONG", ""},
      {"error reply", {"-ERR wrong type \r\n"}, "ERR wrong type", ""},
      {"integer", {":42\r\n"}, "42", ""},
      {"array gives its count", {"*2\r\n$1\r\na\r\n$1\r\nb\r\n"}, "2", ""},
      {"unknown marker", {"?odd\r\n"}, "odd", ""},
      {"bulk", {"$5\r\nhello\r\n"}, "hello", ""},
      {"bulk size with blanks", {"$ 5 \r\nhello\r\n"}, "hello", ""},
      {"bulk with CR LF inside", {"$12\r\nline1\r\nline2\r\n"}, "line1\r\nline2", ""},
      {"empty bulk", {"$0\r\n\r\n"}, "", ""},
      {"bulk end not inspected", {"$5\r\nhelloXY"}, "hello", ""},
      {"bulk larger than the buffer", {bulk(std::string(10000, 'x'))}, std::string(10000, 'x'), ""},
      {"null bulk", {"$-1\r\n"}, "", "invalid bulk string size"},
      {"size not a number", {"$abc\r\n"}, "", "invalid bulk string size"},
      {"size beyond int64", {"$99999999999999999999\r\n"}, "", "invalid bulk string size"},
      {"size int64 max",
       {"$9223372036854775807\r\n"},
       "",
       "bulk string size 9223372036854775807 exceeds the limit of 536870912 bytes"},
      {"size just over the bound",
       {"$536870913\r\nxyz"},
       "",
       "bulk string size 536870913 exceeds the limit of 536870912 bytes"},
      {"small bound, bulk", {"$17\r\n"}, "", "bulk string size 17 exceeds the limit of 16 bytes", 16},
      {"small bound, line", {"+" + std::string(20, 'a') + "\r\n"}, "", "reply line exceeds the limit of 16 bytes", 16},
      {"closed before the marker", {"", true}, "", "READ:EOF"},
      {"closed inside the line", {"+PONG", true}, "", "READ:EOF"},
      {"closed inside the bulk", {"$10\r\nabc", true}, "", "READ:EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server({row.reply});
    auto conn = probes::dialTCP("127.0.0.1:" + std::to_string(server.port()), 2s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    conn->setDeadline(probes::deadlineAfter(2s));
    ASSERT_TRUE(conn->writeAll(probes::respCommand({"PING"})).has_value());
    const auto reply = probes::readRedisReply(*conn, row.limit);
    if (row.wantError.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(*reply, row.want);
    } else {
      ASSERT_FALSE(reply.has_value());
      const std::string want =
          row.wantError.starts_with("READ:") ? readError(server, row.wantError.substr(5)) : row.wantError;
      EXPECT_EQ(reply.error().message, want);
    }
  }
}

TEST(RedisProbeScriptedTest, SendsAuthOnlyWithAPasswordAndExactBytes) {
  const std::string info = bulk("# Server\r\nrole:master\r\nused_memory:900\r\nconnected_clients:3\r\n");
  struct Row {
    std::string name;
    Json password;  // null: no "authPassword" key
    std::string authSent;
  };
  const std::vector<Row> rows = {
      {"no password", nullptr, ""},
      {"empty password", "", ""},
      {"blank password", " \t ", ""},
      {"multi-byte password, trimmed", "  pä$$ wörd€  ", "*2\r\n$4\r\nAUTH\r\n$14\r\npä$$ wörd€\r\n"},
      {"number password (numbers arrive as doubles)", 2e6, "*2\r\n$4\r\nAUTH\r\n$5\r\n2e+06\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RespStep> script;
    // The AUTH answer is not judged: an error reply does not stop the probe.
    if (!row.authSent.empty()) script.push_back({"-WRONGPASS invalid username-password pair\r\n"});
    script.push_back({"+PONG\r\n"});
    script.push_back({info});
    ScriptedRespServer server(script);
    Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}};
    if (!row.password.is_null()) config["authPassword"] = row.password;
    const auto result = probes::executeRedisJob(redisJob(config));
    EXPECT_EQ(payloadText(result),
              passed(R"({"connectedClients":3,"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                         R"(,"role":"master","usedMemory":900})",
                     R"({"connected_clients":3,"role":"master","used_memory":900})"));
    EXPECT_TRUE(server.waitClientClosed(5s));
    EXPECT_EQ(server.received(), row.authSent + kPing + kInfo);
  }
}

TEST(RedisProbeScriptedTest, JudgesThePingReply) {
  const std::string info = bulk("role:master\r\n");
  struct Row {
    std::string name;
    RespStep pingReply;
    std::string wantReason;  // empty: success; "READ:" + what for a read error
  };
  const std::vector<Row> rows = {
      {"simple string", {"+PONG\r\n"}, ""},
      {"bulk string", {"$4\r\nPONG\r\n"}, ""},
      {"lower case", {"+pong\r\n"}, ""},
      {"error reply", {"-NOAUTH Authentication required.\r\n"}, "PING 未返回 PONG"},
      {"something else", {"+OK\r\n"}, "PING 未返回 PONG"},
      {"null bulk", {"$-1\r\n"}, "invalid bulk string size"},
      {"absurd bulk size",
       {"$9223372036854775807\r\n"},
       "bulk string size 9223372036854775807 exceeds the limit of 536870912 bytes"},
      {"closed mid-reply", {"$4\r\nPO", true}, "READ:EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server({row.pingReply, {info}});
    const auto result = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}}));
    if (row.wantReason.empty()) {
      EXPECT_EQ(payloadText(result),
                passed(R"({"connectedClients":null,"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                           R"(,"role":"master","usedMemory":null})",
                       R"({"role":"master"})"));
    } else {
      const std::string reason =
          row.wantReason.starts_with("READ:") ? readError(server, row.wantReason.substr(5)) : row.wantReason;
      EXPECT_EQ(payloadText(result), stepFailed("REDIS_PING_FAILED", reason));
    }
    EXPECT_TRUE(server.waitClientClosed(5s));
  }
}

TEST(RedisProbeScriptedTest, TakesWhateverInfoReturns) {
  ScriptedRespServer errorReply({{"+PONG\r\n"}, {"-ERR unknown command 'INFO'\r\n"}});
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", errorReply.port()}}))),
            passed(R"({"connectedClients":null,"host":"127.0.0.1","port":)" + std::to_string(errorReply.port()) +
                       R"(,"role":null,"usedMemory":null})",
                   "{}"));

  std::string many;
  Json all = Json::object();
  for (int i = 0; i < 40; ++i) {
    many += "field_" + std::to_string(i) + ":" + std::to_string(i) + "\r\n";
    all["field_" + std::to_string(i)] = i;
  }
  ScriptedRespServer large({{"+PONG\r\n"}, {bulk(many)}});
  const auto result = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", large.port()}}));
  ASSERT_EQ(result.Status, "success");
  const Json& preview = result.Details.at("infoPreview");
  EXPECT_EQ(preview.size(), 30u);
  for (const auto& [key, value] : preview.items()) EXPECT_EQ(all.at(key), value) << key;

  ScriptedRespServer cut({{"+PONG\r\n"}, {"$100\r\nrole:master\r\n", true}});
  const auto cutResult = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", cut.port()}}));
  EXPECT_EQ(payloadText(cutResult), stepFailed("REDIS_INFO_FAILED", readError(cut, "EOF")));
}

TEST(RedisProbeScriptedTest, SilentServerFailsTheStepInProgressAtTheDeadline) {
  struct Row {
    std::string name;
    Json config;
    std::vector<RespStep> script;
    std::string tag;
  };
  const std::vector<Row> rows = {
      {"silent at AUTH", {{"authPassword", "secret"}}, {}, "REDIS_AUTH_FAILED"},
      {"silent at PING", Json::object(), {}, "REDIS_PING_FAILED"},
      {"silent at INFO", Json::object(), {{"+PONG\r\n"}}, "REDIS_INFO_FAILED"},
      // One deadline for the whole conversation: AUTH and PING each answer
      // within the timeout, but not both together.
      {"deadline spans the steps",
       {{"authPassword", "secret"}},
       {{"+OK\r\n", false, 200ms}, {"+PONG\r\n", false, 200ms}, {bulk("role:master\r\n")}},
       "REDIS_PING_FAILED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server(row.script);
    Json config = row.config;
    config["tcpHost"] = "127.0.0.1";
    config["tcpPort"] = server.port();
    config["timeoutMs"] = 300;
    const auto start = std::chrono::steady_clock::now();
    const auto result = probes::executeRedisJob(redisJob(config));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(payloadText(result), stepFailed(row.tag, readError(server, "i/o timeout")));
    EXPECT_TRUE(server.waitClientClosed(5s));
  }
}

TEST(RedisProbeScriptedTest, EmptyHostMeansTheLocalHost) {
  ScriptedRespServer server({{"+PONG\r\n"}, {bulk("role:master\r\n")}});
  const auto result = probes::executeRedisJob(redisJob({{"tcpPort", std::to_string(server.port())}}, ""));
  EXPECT_EQ(payloadText(result),
            passed(R"({"connectedClients":null,"host":"","port":)" + std::to_string(server.port()) +
                       R"(,"role":"master","usedMemory":null})",
                   R"({"role":"master"})"));
}

TEST(RedisProbeTest, ConnectFailureCarriesHostAndPort) {
  const int closed = testsupport::freeLoopbackPort();
  const std::string pc = std::to_string(closed);
  struct Row {
    std::string name;
    Json config;
    std::string reason;
    std::string metrics;
  };
  const std::vector<Row> rows = {
      {"closed port",
       {{"tcpHost", "127.0.0.1"}, {"tcpPort", closed}},
       "dial tcp 127.0.0.1:" + pc + ": connect: connection refused",
       R"({"host":"127.0.0.1","port":)" + pc + "}"},
      {"port 0",
       {{"tcpHost", "127.0.0.1"}, {"tcpPort", 0}},
       "dial tcp 127.0.0.1:0: connect: connection refused",
       R"({"host":"127.0.0.1","port":0})"},
      {"negative port",
       {{"tcpHost", "::1"}, {"tcpPort", -6379}},
       "dial tcp [::1]:-6379: invalid port -6379",
       R"({"host":"::1","port":-6379})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob(row.config))),
              R"({"status":"failed","errorTag":"REDIS_CONNECT_FAILED","summary":"Redis 检测失败","failureReason":)" +
                  jsonText(row.reason) + R"(,"metrics":)" + row.metrics + R"(,"details":{},"logExcerpt":null})");
  }
  // Without "tcpPort" the probe goes to 6379 and says so.
  const auto result = probes::executeRedisJob(redisJob(Json::object(), "127.0.0.1"));
  EXPECT_EQ(result.Metrics.at("port"), 6379);
  EXPECT_EQ(result.Metrics.at("host"), "127.0.0.1");
}

// A real redis-server on a free loopback port, without persistence.
class RedisServer {
 public:
  explicit RedisServer(const std::string& password = "") : port_(testsupport::freeLoopbackPort()) {
    std::vector<std::string> argv = {"redis-server", "--bind",     "127.0.0.1", "--port", std::to_string(port_),
                                     "--save",       "",           "--appendonly", "no"};
    if (!password.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password);
    }
    testsupport::ChildProcess::Options options;
    options.argv = std::move(argv);
    process_ = std::make_unique<testsupport::ChildProcess>(std::move(options));
    ready_ = testsupport::waitForPort(port_, 10s);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int port_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

// The fixed parts exactly, the live figures by type.
void expectLiveSuccess(const jobs::ResultPayload& result, int port) {
  ASSERT_EQ(result.Status, "success") << payloadText(result);
  EXPECT_EQ(result.ErrorTag, std::nullopt);
  EXPECT_EQ(result.Summary, "Redis 检测通过");
  EXPECT_EQ(result.FailureReason, std::nullopt);
  EXPECT_EQ(result.LogExcerpt, std::nullopt);
  const Json& m = result.Metrics;
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("host"), "127.0.0.1");
  EXPECT_EQ(m.at("port"), port);
  EXPECT_EQ(m.at("role"), "master");
  EXPECT_TRUE(m.at("usedMemory").is_number_integer()) << m.dump();
  EXPECT_GT(m.at("usedMemory").get<int64_t>(), 0);
  EXPECT_TRUE(m.at("connectedClients").is_number_integer()) << m.dump();
  EXPECT_GE(m.at("connectedClients").get<int64_t>(), 1);
  ASSERT_TRUE(result.Details.is_object());
  EXPECT_EQ(result.Details.size(), 1u);
  const Json& preview = result.Details.at("infoPreview");
  ASSERT_TRUE(preview.is_object());
  EXPECT_EQ(preview.size(), 30u);
  for (const auto& [key, value] : preview.items()) {
    EXPECT_TRUE(value.is_string() || value.is_number_integer()) << key;
  }
}

TEST(RedisServerTest, WithoutPassword) {
  RedisServer server;
  ASSERT_TRUE(server.ready());
  const Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}};
  expectLiveSuccess(probes::executeRedisJob(redisJob(config)), server.port());
  // A password the server does not need: AUTH is refused, PING decides.
  Json withPassword = config;
  withPassword["authPassword"] = "unneeded";
  expectLiveSuccess(probes::executeRedisJob(redisJob(withPassword)), server.port());
}

TEST(RedisServerTest, WithPassword) {
  RedisServer server("s3cr€t pass");
  ASSERT_TRUE(server.ready());
  const Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}};
  Json right = config;
  right["authPassword"] = " s3cr€t pass ";
  expectLiveSuccess(probes::executeRedisJob(redisJob(right)), server.port());

  const std::string noPong = stepFailed("REDIS_PING_FAILED", "PING 未返回 PONG");
  Json wrong = config;
  wrong["authPassword"] = "wrong";
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob(wrong))), noPong);
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob(config))), noPong);
}

}  // namespace
