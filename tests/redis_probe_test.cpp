/*
 * Tests the Redis probe in layers. The layers are RESP command encoding, INFO text parsing and
 * trimming, the incremental reply parser, and reading replies over a real socket. Then come whole
 * jobs against ScriptedRespServer, which answers each command with a scripted step, and finally
 * jobs against a real redis-server child process. Scripted tests compare full serialized payloads
 * built by passed and stepFailed; read errors are spelled out by readError from both ports.
 * Together they check the order AUTH (only with a password), PING, INFO, the error tag of each
 * step, the reply-size bounds and one deadline for the whole conversation.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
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

// These are the exact bytes of a one-part command: an array header, then the part as a bulk
// string. received() is compared against them.
constexpr const char* kPing = "*1\r\n$4\r\nPING\r\n";
constexpr const char* kInfo = "*1\r\n$4\r\nINFO\r\n";

using testsupport::jsonString;
using testsupport::jsonText;
using testsupport::payloadText;

// bulk("ab") gives "$2\r\nab\r\n". size() counts bytes, so multi-byte text is sized in bytes.
std::string bulk(const std::string& payload) { return "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n"; }

// Redis jobs take host and port from the config, so the endpoint stays empty unless a test passes
// one.
jobs::Job redisJob(Json config, std::string endpoint = "") {
  return testsupport::makeJob("redis", std::move(endpoint), std::move(config));
}

// Metrics stay empty here; connect failures are checked apart because their metrics carry host and
// port.
std::string stepFailed(const std::string& tag, const std::string& reason) {
  return R"({"status":"failed","errorTag":")" + tag + R"(","summary":"Redis 检测失败","failureReason":)" +
         jsonString(reason) + R"(,"metrics":{},"details":{},"logExcerpt":null})";
}

// Both arguments are pasted in verbatim, so callers must write their keys in the serializer's
// sorted order.
std::string passed(const std::string& metrics, const std::string& preview) {
  return R"({"status":"success","errorTag":null,"summary":"Redis 检测通过","failureReason":null,"metrics":)" + metrics +
         R"(,"details":{"infoPreview":)" + preview + R"(},"logExcerpt":null})";
}

// "read tcp 127.0.0.1:C->127.0.0.1:S: what" for the server's one client.
std::string readError(ScriptedRespServer& server, const std::string& what) {
  // clientPort() is the probe's local port on the one connection the server accepted.
  return "read tcp 127.0.0.1:" + std::to_string(server.clientPort()) + "->127.0.0.1:" +
         std::to_string(server.port()) + ": " + what;
}

TEST(RespCommandTest, EncodesPartsAsBulkStringsCountingBytes) {
  struct Row {
    std::vector<std::string> parts;
    std::string want;
  };
  // Lengths count bytes: "пароль" is six two-byte letters, hence $12. CR LF inside a part and an
  // empty part are only length-prefixed, never escaped.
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
  // Values that fit int64, with an optional sign, become integers. "9223372036854775808" overflows
  // and "1.5" is not whole, so both stay text.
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
  // The comparison is of serialized text, so key order and the integer-versus-string type both
  // matter.
  EXPECT_EQ(jsonText(probes::parseRedisInfo(info)), jsonText(want));
  // Text with no name:value line gives an empty object, not an error.
  EXPECT_EQ(jsonText(probes::parseRedisInfo("ERR unknown command 'INFO'")), "{}");
  EXPECT_EQ(jsonText(probes::parseRedisInfo("")), "{}");
}

TEST(TrimMapTest, KeepsAtMostTheLimit) {
  Json fields = Json::object();
  // 100 + i keeps every key three digits long, so key order is numeric order.
  for (int i = 0; i < 31; ++i) fields["f" + std::to_string(100 + i)] = i;
  // 31 fields are cut to 30, and each kept value must equal the original.
  const Json trimmed = probes::trimMap(fields, 30);
  EXPECT_EQ(trimmed.size(), 30u);
  for (const auto& [key, value] : trimmed.items()) EXPECT_EQ(fields.at(key), value) << key;
  // A map under the limit comes back whole.
  EXPECT_EQ(jsonText(probes::trimMap(Json{{"a", 1}, {"b", "x"}}, 30)), R"({"a":1,"b":"x"})");
}

// What the probe keeps of INFO is what the whole field map gives: the
// metric fields and the first 30 fields in key order, each with its last
// value, whatever order the lines come in.
TEST(KeepRedisInfoTest, KeepsWhatTheWholeFieldMapGives) {
  // These are the fields the probe reports as metrics.
  constexpr std::string_view kNames[] = {"role", "used_memory", "connected_clients"};
  std::string forward;
  std::string backward;
  for (int i = 0; i < 60; ++i) {
    // forward writes f100:0 up to f159:59. backward writes f159:v0 first, down to f100:v59, so the
    // same keys arrive in the opposite order with other values.
    forward += "f" + std::to_string(100 + i) + ":" + std::to_string(i) + "\r\n";
    backward += "f" + std::to_string(159 - i) + ":v" + std::to_string(i) + "\r\n";
  }
  // A name pushed out of the preview comes back later, one inside it is
  // repeated with a new value, and names sort before and after the f-fields.
  std::string shuffled = "f150:x\r\nf101:first\r\n" + backward + "f150:y\r\nf101:last\r\nrole:slave\r\nZ:1\r\nb:2\r\n" +
                         "used_memory:77\r\n# Memory\r\nconnected_clients:x\r\n";
  struct Row {
    std::string name;
    std::string info;
    size_t limit;
  };
  // Limits 1 and 0 cut the preview to one field and to none, while named still holds all three
  // metric fields.
  const std::vector<Row> rows = {
      {"empty", "", 30},
      {"error text", "ERR unknown command 'INFO'", 30},
      {"fewer than the limit", "role:master\r\nused_memory:900\r\nconnected_clients:3\r\n", 30},
      {"in key order", forward, 30},
      {"in reverse key order", backward, 30},
      {"shuffled with repeats", shuffled, 30},
      {"limit 1", shuffled, 1},
      {"limit 0", shuffled, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected values come from the whole parsed map: the preview is trimMap over it, and
    // named holds the metric names present in it.
    const Json all = probes::parseRedisInfo(row.info);
    Json named = Json::object();
    for (std::string_view name : kNames) {
      // A metric name missing from INFO is left out, not written as null.
      if (all.contains(name)) named[std::string(name)] = all.at(std::string(name));
    }
    const probes::RedisInfoKept kept = probes::keepRedisInfo(row.info, kNames, row.limit);
    EXPECT_EQ(jsonText(kept.preview), jsonText(probes::trimMap(all, row.limit)));
    EXPECT_EQ(jsonText(kept.named), jsonText(named));
  }
}

// Everything the parser gives for `bytes` fed at once: the replies (text and
// length) in order, then "need more" or the error, and the bytes left over.
std::string parseAll(std::string_view bytes, size_t limit = probes::kMaxRedisReplyBytes) {
  probes::RespReplyParser parser(limit);
  parser.feed(bytes);
  std::string out;
  while (true) {
    auto reply = parser.next();
    // An error ends the output with its message, after any replies taken before it.
    if (!reply) return out + "error: " + reply.error().message;
    // An empty optional means no complete reply is buffered yet.
    if (!*reply) break;
    // length is every byte the reply took, including its marker and line ends.
    out += "reply " + std::to_string((*reply)->length) + ": " + (*reply)->text + "\n";
  }
  out += "need more";
  // missing() is non-zero only once a bulk size line tells how many bytes are still lacking.
  if (parser.missing() > 0) out += " (" + std::to_string(parser.missing()) + " missing)";
  return out + ", " + std::to_string(parser.buffered()) + " held";
}

TEST(RespReplyParserTest, TakesRepliesFromTheFrontOfTheBytes) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string want;
    size_t limit = probes::kMaxRedisReplyBytes;
  };
  // 10000 bytes, so the bulk is far beyond the line rows and must be taken whole.
  const std::string big(10000, 'x');
  // Trace of "bytes after a reply are kept": "+PONG\r\n" is taken as 7 bytes. "$3\r\nab" then
  // stays as 6 bytes held, and 3 more are needed: one payload byte plus CR LF. A bulk's length is
  // its size line plus payload plus two, as 4 + 5 + 2 = 11 for "$5\r\nhello\r\n". The two bytes
  // after a payload are consumed unchecked. The trailing blank of an error line is dropped.
  const std::vector<Row> rows = {
      {"simple string", "+PONG\r\n", "reply 7: PONG\nneed more, 0 held"},
      {"error reply", "-ERR wrong type \r\n", "reply 18: ERR wrong type\nneed more, 0 held"},
      {"integer", ":42\r\n", "reply 5: 42\nneed more, 0 held"},
      {"array gives its count, its elements follow as replies of their own", "*2\r\n$1\r\na\r\n$1\r\nb\r\n",
       "reply 4: 2\nreply 7: a\nreply 7: b\nneed more, 0 held"},
      {"unknown marker", "?odd\r\n", "reply 6: odd\nneed more, 0 held"},
      {"line ending in LF alone", "+OK\n", "reply 4: OK\nneed more, 0 held"},
      {"bulk", "$5\r\nhello\r\n", "reply 11: hello\nneed more, 0 held"},
      {"bulk size with blanks", "$ 5 \r\nhello\r\n", "reply 13: hello\nneed more, 0 held"},
      {"bulk with CR LF inside", "$12\r\nline1\r\nline2\r\n", "reply 19: line1\r\nline2\nneed more, 0 held"},
      {"empty bulk", "$0\r\n\r\n", "reply 6: \nneed more, 0 held"},
      {"bulk end not inspected", "$5\r\nhelloXY", "reply 11: hello\nneed more, 0 held"},
      {"bulk larger than a read buffer", bulk(big), "reply 10010: " + big + "\nneed more, 0 held"},
      {"bytes after a reply are kept", "+PONG\r\n$3\r\nab", "reply 7: PONG\nneed more (3 missing), 6 held"},
      {"nothing yet", "", "need more, 0 held"},
      {"marker only", "+", "need more, 1 held"},
      {"line without its LF", "+PONG\r", "need more, 6 held"},
      {"bulk without its end", "$5\r\nhello\r", "need more (1 missing), 10 held"},
      {"bulk size line only", "$10\r\n", "need more (12 missing), 5 held"},
      {"null bulk", "$-1\r\n", "error: invalid bulk string size"},
      {"negative bulk", "$-2\r\nab\r\n", "error: invalid bulk string size"},
      {"size not a number", "$abc\r\n", "error: invalid bulk string size"},
      {"size beyond int64", "$99999999999999999999\r\n", "error: invalid bulk string size"},
      {"reply before a broken one", "+OK\r\n$x\r\n", "reply 5: OK\nerror: invalid bulk string size"},
      {"size int64 max", "$9223372036854775807\r\n",
       "error: bulk string size 9223372036854775807 exceeds the limit of 536870912 bytes"},
      {"size just over the bound", "$536870913\r\nxyz",
       "error: bulk string size 536870913 exceeds the limit of 536870912 bytes"},
      {"small bound, bulk refused before its payload", "$17\r\n",
       "error: bulk string size 17 exceeds the limit of 16 bytes", 16},
      {"small bound, bulk at the bound", "$16\r\n" + std::string(16, 'b') + "\r\n",
       "reply 23: " + std::string(16, 'b') + "\nneed more, 0 held", 16},
      {"small bound, line", "+" + std::string(20, 'a') + "\r\n", "error: reply line exceeds the limit of 16 bytes", 16},
      {"small bound, line refused before its LF", "+" + std::string(17, 'a'),
       "error: reply line exceeds the limit of 16 bytes", 16},
      // The LF counts: 15 letters, CR and LF are 17 bytes.
      {"small bound, line one over with its end", "+" + std::string(15, 'a') + "\r\n",
       "error: reply line exceeds the limit of 16 bytes", 16},
      {"small bound, line at the bound", "+" + std::string(14, 'a') + "\r\n",
       "reply 17: " + std::string(14, 'a') + "\nneed more, 0 held", 16},
      {"small bound, line at the bound without its LF", "+" + std::string(16, 'a'), "need more, 17 held", 16},
  };
  // With a limit of 16, a bulk size above 16 is refused from its size line alone, before any
  // payload arrives. A line is limited by the bytes after its marker, CR and LF included: 14
  // letters end at 16 exactly, 15 make 17 and fail, and 17 letters fail before any LF. Null and
  // negative bulk sizes are errors, not empty replies.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseAll(row.bytes, row.limit), row.want);
  }
}

// Fed one byte at a time, the parser needs more until the last byte of each
// reply and then gives exactly that reply.
TEST(RespReplyParserTest, OneByteAtATime) {
  // Expected replies, traced: "*3" gives its count "3", and "?\r\n" gives an empty line.
  // "$12\r\nrole:master\n\r\n" gives 12 bytes with the LF inside, and "$5\r\nhel\r\n\r\n" gives
  // "hel\r\n".
  const std::string stream =
      "+PONG\r\n-ERR x\r\n:7\r\n$0\r\n\r\n$12\r\nrole:master\n\r\n*3\r\n?\r\n$5\r\nhel\r\n\r\n";
  const std::vector<std::string> want = {"PONG", "ERR x", "7", "", "role:master\n", "3", "", "hel\r\n"};
  probes::RespReplyParser parser;
  std::vector<std::string> got;
  size_t replyStart = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    SCOPED_TRACE(i);
    parser.feed(stream.substr(i, 1));
    auto reply = parser.next();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    if (!*reply) {
      // Until a reply completes, the parser holds exactly the bytes fed since that reply began.
      EXPECT_EQ(parser.buffered(), i + 1 - replyStart);
      continue;
    }
    // A reply arrives on its last byte, with a length equal to every byte since its start, and
    // leaves nothing held.
    EXPECT_EQ((*reply)->length, i + 1 - replyStart);
    EXPECT_EQ(parser.buffered(), 0u);
    got.push_back((*reply)->text);
    replyStart = i + 1;
  }
  EXPECT_EQ(got, want);
}

// Reading into the room the parser hands out, as the connection loop does.
TEST(RespReplyParserTest, PreparedRoomKeepsOnlyCommittedBytes) {
  probes::RespReplyParser parser;
  parser.feed("$5\r\nhe");
  // prepare(100) hands out 100 writable bytes, but only the 8 passed to commit join the buffer: 6
  // fed plus 8 gives 14.
  auto room = parser.prepare(100);
  ASSERT_EQ(room.size(), 100u);
  std::memcpy(room.data(), "llo\r\n+OK", 8);
  parser.commit(8);
  EXPECT_EQ(parser.buffered(), 14u);
  auto first = parser.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->text, "hello");
  auto second = parser.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // "hello" took 11 bytes, so "+OK" waits for its line end with 3 bytes held.
  EXPECT_EQ(parser.buffered(), 3u);
}

// What only a socket shows: the connection loop over a real connection, the
// stream ending mid-reply.
TEST(ReadRedisReplyTest, ReadsFromTheConnection) {
  struct Row {
    std::string name;
    RespStep reply;
    std::string want;       // the reply text, or
    std::string wantError;  // an error text ("READ:" + what for a read error)
    size_t limit = probes::kMaxRedisReplyBytes;
  };
  const std::vector<Row> rows = {
      {"simple string", {"+PONG\r\n"}, "PONG", ""},
      {"line longer than a read", {"-" + std::string(10000, 'e') + "\r\n"}, std::string(10000, 'e'), ""},
      {"bulk larger than a read", {bulk(std::string(10000, 'x'))}, std::string(10000, 'x'), ""},
      {"bulk of several pieces", {"$3000000\r\n", false, 0ms, "0123456789", 3000000, "\r\n"},
       [] {
         // The lambda builds exactly 3000000 bytes, 300000 copies of the ten digits, which is the
         // reply this row expects.
         std::string s;
         while (s.size() < 3000000) s += "0123456789";
         return s;
       }(),
       ""},
      {"bulk refused before its payload", {"$17\r\n", false, 0ms, "x", 17, "\r\n"}, "",
       "bulk string size 17 exceeds the limit of 16 bytes", 16},
      {"closed before the marker", {"", true}, "", "READ:EOF"},
      {"closed inside the line", {"+PONG", true}, "", "READ:EOF"},
      {"closed inside the bulk", {"$10\r\nabc", true}, "", "READ:EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server answers the single PING with the row's step.
    ScriptedRespServer server({row.reply});
    // The connect timeout is 2s; after that, one 10s deadline covers the write and the read.
    auto conn = probes::dialTCP("127.0.0.1:" + std::to_string(server.port()), 2s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    conn->setDeadline(probes::deadlineAfter(10s));
    ASSERT_TRUE(conn->writeAll(probes::respCommand({"PING"})).has_value());
    // The row's limit is passed through, so the bulk row with limit 16 fails as soon as its size
    // line is read.
    const auto reply = probes::readRedisReply(*conn, row.limit);
    if (row.wantError.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(*reply, row.want);
    } else {
      ASSERT_FALSE(reply.has_value());
      // The "READ:" marker is replaced by the full read error text, with both ports.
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
  // Traced: "  pä$$ wörd€  " is trimmed to 10 characters, or 14 bytes, since ä and ö take two
  // bytes and € three; the inner space is kept. A number is sent as its text form, so 2e6 becomes
  // "2e+06". No key, an empty password or a blank one sends no AUTH at all.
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
    // tcpPort is given as a number here.
    Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}};
    if (!row.password.is_null()) config["authPassword"] = row.password;
    const auto result = probes::executeRedisJob(redisJob(config));
    EXPECT_EQ(payloadText(result),
              passed(R"({"connectedClients":3,"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                         R"(,"role":"master","usedMemory":900})",
                     R"({"connected_clients":3,"role":"master","used_memory":900})"));
    // Waiting for the close first makes received() complete before it is compared.
    EXPECT_TRUE(server.waitClientClosed(5s));
    // AUTH, when sent, comes first, then PING, then INFO.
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
  // PONG passes as a simple or a bulk string, in any letter case. An error reply or other text
  // fails with the fixed reason. Parser errors pass through unchanged; here the bound is 1048576,
  // the probe's own, not the parser's default.
  const std::vector<Row> rows = {
      {"simple string", {"+PONG\r\n"}, ""},
      {"bulk string", {"$4\r\nPONG\r\n"}, ""},
      {"lower case", {"+pong\r\n"}, ""},
      {"error reply", {"-NOAUTH Authentication required.\r\n"}, "PING 未返回 PONG"},
      {"something else", {"+OK\r\n"}, "PING 未返回 PONG"},
      {"null bulk", {"$-1\r\n"}, "invalid bulk string size"},
      {"absurd bulk size",
       {"$9223372036854775807\r\n"},
       "bulk string size 9223372036854775807 exceeds the limit of 1048576 bytes"},
      {"closed mid-reply", {"$4\r\nPO", true}, "READ:EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // PING's step comes first, then INFO's.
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
      // Every PING failure carries REDIS_PING_FAILED, whatever its cause.
      EXPECT_EQ(payloadText(result), stepFailed("REDIS_PING_FAILED", reason));
    }
    EXPECT_TRUE(server.waitClientClosed(5s));
  }
}

TEST(RedisProbeScriptedTest, TakesWhateverInfoReturns) {
  // An error reply to INFO still succeeds: it parses to no fields, so role and the other metrics
  // are null and the preview is empty.
  ScriptedRespServer errorReply({{"+PONG\r\n"}, {"-ERR unknown command 'INFO'\r\n"}});
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", errorReply.port()}}))),
            passed(R"({"connectedClients":null,"host":"127.0.0.1","port":)" + std::to_string(errorReply.port()) +
                       R"(,"role":null,"usedMemory":null})",
                   "{}"));

  std::string many;
  Json all = Json::object();
  // 40 fields, all with integer values.
  for (int i = 0; i < 40; ++i) {
    many += "field_" + std::to_string(i) + ":" + std::to_string(i) + "\r\n";
    all["field_" + std::to_string(i)] = i;
  }
  ScriptedRespServer large({{"+PONG\r\n"}, {bulk(many)}});
  const auto result = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", large.port()}}));
  ASSERT_EQ(result.Status, "success");
  // The first 30 in key order: field_0, field_1, field_10 ... field_35.
  EXPECT_EQ(jsonText(result.Details.at("infoPreview")), jsonText(probes::trimMap(all, 30)));
  EXPECT_EQ(result.Details.at("infoPreview").size(), 30u);

  // The bulk announces 100 bytes, fewer arrive and the connection closes, so the read ends at EOF
  // and INFO fails.
  ScriptedRespServer cut({{"+PONG\r\n"}, {"$100\r\nrole:master\r\n", true}});
  const auto cutResult = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", cut.port()}}));
  EXPECT_EQ(payloadText(cutResult), stepFailed("REDIS_INFO_FAILED", readError(cut, "EOF")));
}

// INFO is read with a bound of 1 MiB: a reply at the bound is taken, one over
// it fails the step with the bound in its text.
TEST(RedisProbeScriptedTest, InfoOverTheBoundFailsTheStep) {
  constexpr size_t kBound = probes::kMaxRedisProbeReplyBytes;
  // 1 << 20 is 1048576, the number in the error texts below.
  ASSERT_EQ(kBound, size_t{1} << 20);
  // "k0000000:1\r\n" lines, 12 bytes each, then padding to the exact size.
  auto infoOf = [](size_t size) {
    // infoOf(30) gives two 12-byte lines (24 bytes), then six '#'. The padding has no colon and
    // adds no field.
    std::string text;
    for (int i = 0; text.size() + 12 <= size; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "k%07d:1\r\n", i);
      text += line;
    }
    return text + std::string(size - text.size(), '#');
  };
  struct Row {
    std::string name;
    RespStep info;
    std::string reason;  // empty: success
  };
  // A bulk of exactly kBound bytes is taken, one byte more is refused from its size line, and a
  // status line over kBound fails as a line.
  const std::vector<Row> rows = {
      {"bulk at the bound", {bulk(infoOf(kBound))}, ""},
      {"bulk one byte over", {bulk(infoOf(kBound + 1))},
       "bulk string size 1048577 exceeds the limit of 1048576 bytes"},
      {"error line over the bound", {"-", false, 0ms, "ERR ", kBound + 1, "\r\n"},
       "reply line exceeds the limit of 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server({{"+PONG\r\n"}, row.info});
    const auto result = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}}));
    if (row.reason.empty()) {
      std::string preview;
      // The preview is the first 30 keys, k0000000 to k0000029; zero padding makes key order the
      // numeric order.
      for (int i = 0; i < 30; ++i) {
        char field[24];
        std::snprintf(field, sizeof field, "%s\"k%07d\":1", i == 0 ? "" : ",", i);
        preview += field;
      }
      EXPECT_EQ(payloadText(result),
                passed(R"({"connectedClients":null,"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                           R"(,"role":null,"usedMemory":null})",
                       "{" + preview + "}"));
    } else {
      EXPECT_EQ(payloadText(result), stepFailed("REDIS_INFO_FAILED", row.reason));
    }
    EXPECT_TRUE(server.waitClientClosed(5s));
  }
}

// A 64 MiB INFO reply is refused after at most the bound has been read: the
// server cannot send it all, and the probe's peak memory stays far below it.
TEST(RedisProbeScriptedTest, SixtyFourMiBInfoIsRefusedBeforeItIsRead) {
  // 64 << 20 is 67108864, the size in the first row's error.
  constexpr size_t kHuge = size_t{64} << 20;
  struct Row {
    std::string name;
    RespStep info;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"announced as a bulk string", {"$" + std::to_string(kHuge) + "\r\n", false, 0ms, "a_field:1\r\n", kHuge, "\r\n"},
       "bulk string size 67108864 exceeds the limit of 1048576 bytes"},
      {"sent as one status line", {"+", false, 0ms, "a_field:1 ", kHuge, "\r\n"},
       "reply line exceeds the limit of 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server({{"+PONG\r\n"}, row.info});
    // resetPeakResident reports whether peak memory can be measured; growth is checked only when
    // it can.
    const bool measured = testsupport::resetPeakResident();
    const long before = testsupport::peakResidentKiB();
    const auto result = probes::executeRedisJob(redisJob({{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}}));
    const long after = testsupport::peakResidentKiB();
    EXPECT_EQ(payloadText(result), stepFailed("REDIS_INFO_FAILED", row.reason));
    EXPECT_TRUE(server.waitClientClosed(10s));
    // The probe stops reading and closes, so the server gets less than half of the reply out.
    EXPECT_LT(server.bytesSent(), kHuge / 2);
    if (measured && before > 0) {
      // The bound is 32 * 1024 KiB, half the reply's size.
      EXPECT_LT(after - before, 32 * 1024) << "peak grew by " << after - before << " KiB";
    }
  }
}

TEST(RedisProbeScriptedTest, SilentServerFailsTheStepInProgressAtTheDeadline) {
  // Every margin is a third of the deadline, so a loaded machine that is
  // late by less than that cannot move a reply across it.
  constexpr auto kDeadline = 1500ms;
  // kInTime is 1000ms. One reply delayed by it arrives in time, but two such delays add up to
  // 2000ms, past the 1500ms deadline.
  constexpr auto kInTime = kDeadline * 2 / 3;
  struct Row {
    std::string name;
    Json config;
    std::vector<RespStep> script;
    std::string tag;
  };
  // An empty script answers nothing, so the probe waits at its first step, which is AUTH when a
  // password is set. In the last row, AUTH's OK comes at 1000ms and PING's PONG at 2000ms, so PING
  // fails, not INFO.
  const std::vector<Row> rows = {
      {"silent at AUTH", {{"authPassword", "secret"}}, {}, "REDIS_AUTH_FAILED"},
      {"silent at PING", Json::object(), {}, "REDIS_PING_FAILED"},
      {"silent at INFO", Json::object(), {{"+PONG\r\n"}}, "REDIS_INFO_FAILED"},
      // One deadline for the whole conversation: AUTH and PING each answer
      // within the timeout, but not both together.
      {"deadline spans the steps",
       {{"authPassword", "secret"}},
       {{"+OK\r\n", false, kInTime}, {"+PONG\r\n", false, kInTime}, {bulk("role:master\r\n")}},
       "REDIS_PING_FAILED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRespServer server(row.script);
    Json config = row.config;
    config["tcpHost"] = "127.0.0.1";
    config["tcpPort"] = server.port();
    // timeoutMs sets the deadline for the whole conversation.
    config["timeoutMs"] = kDeadline.count();
    const auto start = std::chrono::steady_clock::now();
    const auto result = probes::executeRedisJob(redisJob(config));
    const auto took = std::chrono::steady_clock::now() - start;
    // Not before the deadline, and not long after it.
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + 10s);
    // A timeout reads as "i/o timeout" in the read error and is tagged with the step that was
    // waiting.
    EXPECT_EQ(payloadText(result), stepFailed(row.tag, readError(server, "i/o timeout")));
    EXPECT_TRUE(server.waitClientClosed(5s));
  }
}

TEST(RedisProbeScriptedTest, EmptyHostMeansTheLocalHost) {
  ScriptedRespServer server({{"+PONG\r\n"}, {bulk("role:master\r\n")}});
  // With no host and the port as a string, the job still succeeds. Metrics show host "" and the
  // port as a number.
  const auto result = probes::executeRedisJob(redisJob({{"tcpPort", std::to_string(server.port())}}, ""));
  EXPECT_EQ(payloadText(result),
            passed(R"({"connectedClients":null,"host":"","port":)" + std::to_string(server.port()) +
                       R"(,"role":"master","usedMemory":null})",
                   R"({"role":"master"})"));
}

TEST(RedisProbeTest, ConnectFailureCarriesHostAndPort) {
  const testsupport::ClosedPort closedPort;
  const int closed = closedPort.port();
  const std::string pc = closedPort.text();
  struct Row {
    std::string name;
    Json config;
    std::string reason;
    std::string metrics;
  };
  // Each failure keeps host and port in metrics. Port 0 is dialed and refused, while a negative
  // port is rejected with "invalid port". The IPv6 host is bracketed in the address text.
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
                  jsonString(row.reason) + R"(,"metrics":)" + row.metrics + R"(,"details":{},"logExcerpt":null})");
  }
  // Without "tcpPort" the probe goes to 6379 and says so.
  const auto result = probes::executeRedisJob(redisJob(Json::object(), "127.0.0.1"));
  // The endpoint is taken as the host, and the default port is reported whether or not anything
  // answers there.
  EXPECT_EQ(result.Metrics.at("port"), 6379);
  EXPECT_EQ(result.Metrics.at("host"), "127.0.0.1");
}

// A real redis-server on a free loopback port, without persistence.
class RedisServer {
 public:
  // Picks a free port and starts redis-server bound to loopback, with snapshots and the
  // append-only file off. --requirepass is added only for a non-empty password, and ready_ records
  // whether the port opened within 10s.
  explicit RedisServer(const std::string& password = "") : port_(testsupport::freeLoopbackPort()) {
    std::vector<std::string> argv = {"redis-server", "--bind",     "127.0.0.1", "--port", std::to_string(port_),
                                     "--save",       "",           "--appendonly", "no"};
    if (!password.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password);
    }
    testsupport::ChildProcess::Options options;
    options.argv = std::move(argv);
    // The child process lives as long as this object.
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
  // ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(result.Status, "success") << payloadText(result);
  EXPECT_EQ(result.ErrorTag, std::nullopt);
  EXPECT_EQ(result.Summary, "Redis 检测通过");
  EXPECT_EQ(result.FailureReason, std::nullopt);
  EXPECT_EQ(result.LogExcerpt, std::nullopt);
  const Json& m = result.Metrics;
  ASSERT_TRUE(m.is_object());
  // Exactly five metrics: host, port, role, usedMemory and connectedClients.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("host"), "127.0.0.1");
  EXPECT_EQ(m.at("port"), port);
  EXPECT_EQ(m.at("role"), "master");
  EXPECT_TRUE(m.at("usedMemory").is_number_integer()) << jsonText(m);
  EXPECT_GT(m.at("usedMemory").get<int64_t>(), 0);
  EXPECT_TRUE(m.at("connectedClients").is_number_integer()) << jsonText(m);
  // At least 1, because the probe's own connection is counted.
  EXPECT_GE(m.at("connectedClients").get<int64_t>(), 1);
  ASSERT_TRUE(result.Details.is_object());
  EXPECT_EQ(result.Details.size(), 1u);
  const Json& preview = result.Details.at("infoPreview");
  ASSERT_TRUE(preview.is_object());
  // A live INFO must have at least 30 fields for the preview to be full.
  EXPECT_EQ(preview.size(), 30u);
  for (const auto& [key, value] : preview.items()) {
    // Every preview value is text or an integer, the two kinds parseRedisInfo yields.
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
  // AUTH is refused, but its answer is not judged; PING succeeds, so the job does too.
  withPassword["authPassword"] = "unneeded";
  expectLiveSuccess(probes::executeRedisJob(redisJob(withPassword)), server.port());
}

TEST(RedisServerTest, WithPassword) {
  RedisServer server("s3cr€t pass");
  ASSERT_TRUE(server.ready());
  const Json config = {{"tcpHost", "127.0.0.1"}, {"tcpPort", server.port()}};
  Json right = config;
  // The outer blanks are trimmed, which leaves the server's password.
  right["authPassword"] = " s3cr€t pass ";
  expectLiveSuccess(probes::executeRedisJob(redisJob(right)), server.port());

  // A wrong or absent password leaves PING with an error reply, so the failure is tagged at PING,
  // not at AUTH.
  const std::string noPong = stepFailed("REDIS_PING_FAILED", "PING 未返回 PONG");
  Json wrong = config;
  wrong["authPassword"] = "wrong";
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob(wrong))), noPong);
  EXPECT_EQ(payloadText(probes::executeRedisJob(redisJob(config))), noPong);
}

}  // namespace
