// The pieces of host-agentctl that need no process of their own: reading a
// job, --set values, the plugin line, indentation and the settings warnings.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/ctl_config.h"
#include "agent/ctl_run_job.h"
#include "agent/wire.h"
#include "base/json.h"
#include "jobs/result.h"
#include "tests/support/results.h"

namespace {

using namespace std::chrono_literals;

// Every field of a job, as text, for whole comparisons.
std::string jobText(const jobs::Job& j) {
  return j.RunID + "|" + j.TraceID + "|" + j.TargetID + "|" + j.TargetName + "|" + j.ServiceKey + "|" + j.Type + "|" +
         j.Endpoint + "|" + (j.Config.is_null() ? std::string("null") : *base::writeJSON(j.Config));
}

TEST(CtlJobReader, ReadsAJobAsTheClaimAnswerCarriesIt) {
  const char* bodies[] = {
      R"({"runId":"r1","traceId":"t","targetId":"g","targetName":"n","serviceKey":"s","type":"tcp","endpoint":"127.0.0.1","config":{"tcpPort":6379,"timeoutMs":"250"}})",
      R"({})",
      R"({"TYPE":"redis","type":"tcp","Endpoint":"h","config":null,"unknown":[1,2]})",
      R"({"config":{"a":1},"config":{"b":2.5,"a":"x"}})",
      R"({"runId":null,"config":{"nested":{"k":[null,true]}}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    jobs::Job direct;
    ASSERT_TRUE(wire::readJob(body, direct).has_value());
    wire::ClaimResponse claim;
    ASSERT_TRUE(wire::readClaimResponse(std::string(R"({"job":)") + body + "}", claim).has_value());
    ASSERT_TRUE(claim.Job.has_value());
    EXPECT_EQ(jobText(direct), jobText(*claim.Job));
  }
}

TEST(CtlJobReader, RefusesWhatIsNotAJobObject) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"null", "json: cannot read null into Job"},
      {"[]", "json: cannot read array into Job"},
      {R"("tcp")", "json: cannot read string into Job"},
      {R"({"runId":5})", "json: cannot read number into field runId of type string"},
      {R"({"config":[]})", "json: cannot read array into field config of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    jobs::Job job;
    const auto s = wire::readJob(c.body, job);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
  jobs::Job job;
  EXPECT_FALSE(wire::readJob("", job).has_value());
  EXPECT_FALSE(wire::readJob(R"({"type":"tcp"} x)", job).has_value());
}

TEST(CtlSetOption, ValuesAreJsonWhenTheyReadAsJsonElseText) {
  struct Case {
    const char* assignment;
    const char* config;  // the settings written as the agent writes JSON
  };
  const Case cases[] = {
      {"timeoutMs=3000", R"({"timeoutMs":3000})"},
      {"timeoutMs=\"3000\"", R"({"timeoutMs":"3000"})"},
      {"tcpHost=127.0.0.1", R"({"tcpHost":"127.0.0.1"})"},
      {"flag=true", R"({"flag":true})"},
      {"list=[1, \"a\", null]", R"({"list":[1,"a",null]})"},
      {"obj={\"k\":0.5}", R"({"obj":{"k":0.5}})"},
      {"n=null", R"({"n":null})"},
      {"padded= 42 ", R"({"padded":42})"},
      {"empty=", R"({"empty":""})"},
      {"eq=a=b==", R"({"eq":"a=b=="})"},
      {"word=hello world", R"({"word":"hello world"})"},
      {"half={\"k\":", R"({"half":"{\"k\":"})"},
      {"two=1 2", R"({"two":"1 2"})"},
      {"big=1e3", R"({"big":1000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    base::Json config;
    ASSERT_TRUE(agent::applySetting(config, c.assignment).has_value());
    EXPECT_EQ(*base::writeJSON(config), c.config);
  }
  // Numbers are doubles, as in a job from the control plane.
  EXPECT_TRUE(agent::settingValue("3000").is_number_float());

  base::Json config;
  ASSERT_TRUE(agent::applySetting(config, "a=1").has_value());
  ASSERT_TRUE(agent::applySetting(config, "b=x").has_value());
  ASSERT_TRUE(agent::applySetting(config, "a=2").has_value());
  EXPECT_EQ(*base::writeJSON(config), R"({"a":2,"b":"x"})");

  for (const char* bad : {"novalue", "=v", ""}) {
    SCOPED_TRACE(bad);
    base::Json c;
    EXPECT_FALSE(agent::applySetting(c, bad).has_value());
  }
  base::Json c;
  EXPECT_EQ(agent::applySetting(c, "novalue").error().message, "--set needs KEY=VALUE, not \"novalue\"");
}

TEST(CtlPluginFormat, StatusLineAndPerformanceData) {
  struct Case {
    jobs::ResultPayload result;
    std::chrono::nanoseconds elapsed;
    const char* line;
  };
  const Case cases[] = {
      {jobs::success("HTTP 目标检测通过", {{"statusCode", 200}, {"responseBytes", 1234}}), 12345678ns,
       "OK - HTTP 目标检测通过 | time=0.012346s;;; size=1234B;;;\n"},
      {jobs::success("TCP 端口连通", {{"host", "h"}, {"port", 1}}), 1500us, "OK - TCP 端口连通 | time=0.001500s;;;\n"},
      {jobs::failed("HTTP_CHECK_FAILED", "HTTP 目标检测失败", "HTTP_503", {{"statusCode", 503}}), 2s,
       "CRITICAL - HTTP 目标检测失败 (HTTP_CHECK_FAILED): HTTP_503 | time=2.000000s;;;\n"},
      {jobs::failed("X_FAILED", "a|b", "line one\nline two|three\r\n"), 0ns,
       "CRITICAL - a\xC2\xA6" "b (X_FAILED): line one line two\xC2\xA6three   | time=0.000000s;;;\n"},
      {jobs::failed("X_FAILED", "s", ""), 0ns, "CRITICAL - s (X_FAILED) | time=0.000000s;;;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(agent::pluginLine(c.result, c.elapsed), c.line);
  }
}

TEST(CtlPretty, IndentsWithoutTouchingStrings) {
  const std::string compact =
      R"({"status":"failed","errorTag":"T","summary":"a, \"b\": {c} [d]\\","failureReason":null,)"
      R"("metrics":{},"details":{"list":[1,{"k":[]},"x\u003c"],"o":{"p":true}},"logExcerpt":null})";
  const std::string want = R"({
  "status": "failed",
  "errorTag": "T",
  "summary": "a, \"b\": {c} [d]\\",
  "failureReason": null,
  "metrics": {},
  "details": {
    "list": [
      1,
      {
        "k": []
      },
      "x\u003c"
    ],
    "o": {
      "p": true
    }
  },
  "logExcerpt": null
}
)";
  EXPECT_EQ(agent::indentJSON(compact), want);
  // The indented text reads back to the same value.
  EXPECT_EQ(*base::writeJSON(*base::parseJSON(want)), *base::writeJSON(*base::parseJSON(compact)));
}

TEST(CtlCheckConfig, BaseURLWarnings) {
  struct Case {
    const char* base;
    const char* warning;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3001", ""},
      {"http://127.10.0.3", ""},
      {"http://localhost:3001/agent", ""},
      {"HTTP://LOCALHOST", ""},
      {"http://cp.localhost:8080", ""},
      {"http://[::1]:3001", ""},
      {"http://[::ffff:127.0.0.1]:3001", ""},
      {"https://cp.example.com", ""},
      {"http://cp.example.com:3001",
       "the control plane http://cp.example.com:3001 is plain http:// to another host: the agent token travels "
       "unencrypted; use https://"},
      {"Http://10.0.0.7",
       "the control plane Http://10.0.0.7 is plain http:// to another host: the agent token travels unencrypted; use "
       "https://"},
      {"http://[2001:db8::1]",
       "the control plane http://[2001:db8::1] is plain http:// to another host: the agent token travels unencrypted; "
       "use https://"},
      {"http://localhost.example.com",
       "the control plane http://localhost.example.com is plain http:// to another host: the agent token travels "
       "unencrypted; use https://"},
      {"", "the control-plane URL cannot carry a request: Post \"/api/monitoring/agent/heartbeat\": Bad scheme"},
      {"ftp://127.0.0.1", "the control-plane URL cannot carry a request: Post "
                          "\"ftp://127.0.0.1/api/monitoring/agent/heartbeat\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(agent::baseURLWarning(c.base), c.warning);
  }
}

TEST(CtlCheckConfig, SettingsFileWarnings) {
  agent::EnvFileReport report;
  report.read = true;
  report.lines = {
      {1, "MONITORING_AGENT_KEY", "agent-1", true},
      {2, "MONITORING_AGENT_TOKEN", "\"s3cret\"", true},
      {3, "export MONITORING_AGENT_POLL_MS", "500", true},
      {4, "MONITORING_AGENT_TOKN", "x", true},
      {5, "monitoring_agent_key", "y", true},
      {6, "MONITORING_API_BASE_URL", "http://127.0.0.1:3001 # the local one", true},
      {7, "HTTPS_PROXY", "'http://proxy:3128'", true},
      {8, "MONITORING_AGENT_KEY", "#not-a-comment", false},
      {9, "OTHER", "a#b", true},
      {10, "MONITORING_X", "", true},
  };
  const std::vector<std::string> want = {
      "f line 2: the value of MONITORING_AGENT_TOKEN is in quotes; the file has no quoting, so the quotes are part of "
      "the value",
      "f line 3: \"export MONITORING_AGENT_POLL_MS\" sets a variable of that whole name, not "
      "MONITORING_AGENT_POLL_MS; the file takes NAME=VALUE without \"export\"",
      "f line 4: MONITORING_AGENT_TOKN is not a setting of the agent",
      "f line 5: monitoring_agent_key is not a setting of the agent",
      "f line 6: the value of MONITORING_API_BASE_URL holds \"#\"; only a line that starts with \"#\" is a comment, "
      "so it is part of the value",
      "f line 7: the value of HTTPS_PROXY is in quotes; the file has no quoting, so the quotes are part of the value",
      "f line 8: the value of MONITORING_AGENT_KEY holds \"#\"; only a line that starts with \"#\" is a comment, so "
      "it is part of the value",
      "f line 10: MONITORING_X is not a setting of the agent",
  };
  EXPECT_EQ(agent::settingsFileWarnings(report, "f"), want);
}

}  // namespace
