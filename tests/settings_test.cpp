/*
 * Pins the behaviour of the jobs settings readers, the result builders as the wire writer
 * serializes them, and probe dispatch by job type. Settings are parsed from JSON text, so every
 * number reaches the readers as a double. The tables show how doubles, strings, booleans, arrays
 * and nulls are each converted or rejected. SCOPED_TRACE makes each failure name the key or type
 * that caused it.
 */
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "agent/dispatch.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "tests/support/results.h"

namespace {

using base::Json;
using std::chrono::milliseconds;

// Settings as they arrive from the control plane: numbers are doubles.
Json settings(const char* text) { return *base::parseJSON(text); }

TEST(Settings, AbsentOrNullObjectGivesFallbacks) {
  // Both a null value and an empty object must give every fallback unchanged, even the padded
  // string, so fallbacks come back untrimmed.
  for (const Json& config : {Json(nullptr), Json::object()}) {
    EXPECT_EQ(jobs::stringValue(config, "k", " fb "), " fb ");
    EXPECT_EQ(jobs::intValue(config, "k", 7), 7);
    EXPECT_EQ(jobs::stringSlice(config, "k", {"a"}), std::vector<std::string>{"a"});
    EXPECT_EQ(jobs::timeoutFor(config, milliseconds(8000)), milliseconds(8000));
  }
}

TEST(Settings, StringValue) {
  const Json c = settings(
      R"({"blank":"   ","text":"  a b ","big":2000000,"n":250,"f":0.5,"t":true,"nul":null,)"
      R"("arr":[" x",1,null],"obj":{"b":1,"a":"z"}})");
  struct Case {
    const char* key;
    std::string want;
  };
  // Strings are trimmed, and a blank one becomes empty rather than the fallback. Numbers print in
  // shortest form, so 2000000 becomes 2e+06 while 250 stays 250. Null and missing keys give the
  // fallback. Arrays and objects become text, with null shown as <nil> and object keys sorted.
  const Case cases[] = {
      {"blank", ""}, {"text", "a b"},      {"big", "2e+06"},          {"n", "250"},
      {"f", "0.5"},  {"t", "true"},        {"nul", "fallback"},       {"missing", "fallback"},
      {"arr", "[ x 1 <nil>]"}, {"obj", "map[a:z b:1]"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.key);
    EXPECT_EQ(jobs::stringValue(c, c2.key, "fallback"), c2.want);
  }
}

TEST(Settings, IntValue) {
  const Json c = settings(
      R"({"a":150.9,"b":-0.5,"c":" 42 ","d":"+7","e":"1.5","f":"1e3","g":"12ab","h":"","i":true,)"
      R"("j":1e19,"k":-1e19,"l":-2.9,"m":"9223372036854775808","n":[1],"o":"-9223372036854775808","p":"0042"})");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* key;
    int64_t want;
  };
  // Doubles truncate toward zero (150.9 to 150, -2.9 to -2, -0.5 to 0). Strings are trimmed and
  // accept a sign and leading zeros, but not fractions, exponents or trailing junk. Out-of-range
  // doubles of either sign give the int64 minimum. An out-of-range string gives the fallback,
  // while the exact minimum parses as a string.
  const Case cases[] = {
      {"a", 150}, {"b", 0},  {"c", 42},    {"d", 7},     {"e", -1}, {"f", -1}, {"g", -1},   {"h", -1},
      {"i", -1},  {"j", kMin}, {"k", kMin}, {"l", -2},   {"m", -1}, {"n", -1}, {"o", kMin}, {"p", 42},
      {"missing", -1},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.key);
    EXPECT_EQ(jobs::intValue(c, c2.key, -1), c2.want);
  }
}

TEST(Settings, StringSlice) {
  const std::vector<std::string> fb{"VM.command_line", "GC.heap_info"};
  const Json c = settings(
      R"({"mixed":[" a ","",3,null,[1,2]],"blank":[""," "],"empty":[],"text":"Thread.print -l",)"
      R"("one":["Thread.print -l"]})");
  // Elements are converted as in stringValue and trimmed, and elements that end up empty are
  // dropped; an array with nothing left, like "blank", falls back.
  EXPECT_EQ(jobs::stringSlice(c, "mixed", fb), (std::vector<std::string>{"a", "3", "<nil>", "[1 2]"}));
  EXPECT_EQ(jobs::stringSlice(c, "blank", fb), fb);
  EXPECT_EQ(jobs::stringSlice(c, "empty", fb), fb);
  // A plain string is not split into a list; it falls back like an empty array.
  EXPECT_EQ(jobs::stringSlice(c, "text", fb), fb);
  EXPECT_EQ(jobs::stringSlice(c, "one", fb), std::vector<std::string>{"Thread.print -l"});
}

TEST(Settings, TimeoutFor) {
  const milliseconds fb(8000);
  struct Case {
    const char* config;
    milliseconds want;
  };
  // Only a value of at least one whole millisecond counts. 0.9 truncates to 0 and falls back, and
  // a numeric string is read as milliseconds.
  const Case cases[] = {
      {R"({})", fb},
      {R"({"timeoutMs":0})", fb},
      {R"({"timeoutMs":-1})", fb},
      {R"({"timeoutMs":0.9})", fb},
      {R"({"timeoutMs":"2s"})", fb},
      {R"({"timeoutMs":true})", fb},
      {R"({"timeoutMs":"250"})", milliseconds(250)},
      {R"({"timeoutMs":1500.7})", milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(jobs::timeoutFor(settings(c.config), fb), c.want);
  }
}

TEST(Results, BuildersFillTheRecord) {
  auto ok = jobs::success("通过");
  // Every field is written in this fixed key order: unset ones as null, empty metrics and details
  // as {}, and non-ASCII text unescaped.
  EXPECT_EQ(*wire::writeResultPayload(ok),
            R"({"status":"success","errorTag":null,"summary":"通过","failureReason":null,"metrics":{},"details":{},"logExcerpt":null})");
  Json m = Json::object();
  m["port"] = int64_t{-1};
  auto bad = jobs::failed("TAG", "失败", "why", m);
  EXPECT_EQ(*wire::writeResultPayload(bad),
            R"({"status":"failed","errorTag":"TAG","summary":"失败","failureReason":"why","metrics":{"port":-1},"details":{},"logExcerpt":null})");
}

// One fake per table entry, so the summary tells which entry ran.
jobs::ResultPayload fakeTcp(const jobs::Job& job) { return jobs::success("tcp probe:" + job.Type); }
jobs::ResultPayload fakeRedis(const jobs::Job& job) { return jobs::success("redis probe:" + job.Type); }
jobs::ResultPayload fakeHttp(const jobs::Job& job) { return jobs::success("http probe:" + job.Type); }
jobs::ResultPayload fakeFallback(const jobs::Job& job) { return jobs::success("fallback:" + job.Type); }

// Types match exactly: different letter case, a trailing space or an empty type all reach the
// fallback.
TEST(Dispatch, ExactTypeMatchElseFallback) {
  const agent::ProbeEntry table[] = {{"tcp", fakeTcp}, {"redis", fakeRedis}, {"http", fakeHttp}};
  struct Case {
    const char* type;
    const char* want;
  };
  const Case cases[] = {
      {"tcp", "tcp probe:tcp"},      {"redis", "redis probe:redis"}, {"http", "http probe:http"},
      {"TCP", "fallback:TCP"},       {"redis ", "fallback:redis "},  {"", "fallback:"},
      {"java-app", "fallback:java-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(agent::executeJobWith(table, fakeFallback, testsupport::makeJob(c.type, "")).Summary, c.want);
  }
}

}  // namespace
