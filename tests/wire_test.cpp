#include <string>

#include <gtest/gtest.h>

#include "agent/wire.h"

namespace {

using wire::ClaimResponse;
using wire::HeartbeatResponse;

// Keys come out in alphabetical order, < and > in the key are escaped, and the arch value is taken
// from buildArch so the expectation holds on any build machine.
TEST(WireWriter, HeartbeatAndClaimBodies) {
  EXPECT_EQ(*base::writeJSON(wire::heartbeatBody("k<1>", "web-01")), R"({"agentKey":"k\u003c1\u003e","host":"web-01","meta":{"arch":")" + std::string(wire::buildArch()) + R"("},"platform":"linux","version":"host-agent-go-0.1"})");
  EXPECT_EQ(*base::writeJSON(wire::claimBody("agent-1")), R"({"agentKey":"agent-1"})");
}

// Result fields follow declaration order (status, errorTag, summary, ...) rather than alphabetical
// order; unset optional texts are written as null, and non-ASCII summary text is written raw with
// only < and > escaped.
TEST(WireWriter, ResultPayloadInFieldOrder) {
  jobs::ResultPayload r;
  r.Status = "success";
  r.Summary = "HTTP 目标检测通过 <ok>";
  r.Metrics = base::Json::object();
  r.Details = base::Json::object();
  EXPECT_EQ(*wire::writeResultPayload(r),
            R"({"status":"success","errorTag":null,"summary":"HTTP 目标检测通过 \u003cok\u003e","failureReason":null,)"
            R"("metrics":{},"details":{},"logExcerpt":null})");

  // The second pass reuses r: an empty FailureReason stays "" rather than null, Metrics set to
  // nullptr writes null, and the newline in LogExcerpt is escaped as \n.
  r.Status = "failed";
  r.ErrorTag = "X";
  r.FailureReason = "";
  r.LogExcerpt = "line\n";
  r.Metrics = nullptr;
  EXPECT_EQ(*wire::writeResultPayload(r),
            R"({"status":"failed","errorTag":"X","summary":"HTTP 目标检测通过 \u003cok\u003e","failureReason":"",)"
            R"("metrics":null,"details":{},"logExcerpt":"line\n"})");
}

TEST(WireReader, HeartbeatAnswers) {
  struct Case {
    const char* body;
    bool read;  // the answer is readable; the fields below are checked only then
    bool ok;
    bool enabled;
    bool monitoring;
    int64_t interval;
  };
  // Keys match regardless of case, and when two keys fold to the same field the later one wins:
  // enabled then Enabled gives false, while Enabled then enabled gives true. A JSON null leaves a
  // field at its default, and negative or maximal int64 intervals are taken as given. Readable
  // bodies are one object or null; wrong value types, fractional or exponent numbers, and integers
  // past int64 fail.
  const Case cases[] = {
      {"null", true, false, false, false, 0},
      {"{}", true, false, false, false, 0},
      {R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":750}})", true, true, true,
       true, 750},
      {R"({"OK":true,"control":{"Enabled":true,"MONITORINGENABLED":true}})", true, true, true, true, 0},
      {R"({"control":{"enabled":true,"Enabled":false}})", true, false, false, false, 0},
      {R"({"control":{"Enabled":false,"enabled":true}})", true, false, true, false, 0},
      {R"({"control":{"enabled":null,"unknown":[1,{"x":2}],"heartbeatIntervalMs":-5}})", true, false, false, false, -5},
      {R"({"control":null,"extra":"x"})", true, false, false, false, 0},
      {R"({"control":{"heartbeatIntervalMs":9223372036854775807}})", true, false, false, false, 9223372036854775807},
      // The Kelvin sign folds to k and the long s to s; other letters outside
      // ASCII match nothing.
      {"{\"o\xe2\x84\xaa\":true}", true, true, false, false, 0},
      {"{\"control\":{\"heartbeatIntervalM\xc5\xbf\":250}}", true, false, false, false, 250},
      {"{\"\xc3\xb6k\":true,\"control\":{\"\xc3\xa9nabled\":true}}", true, false, false, false, 0},
      {"[]", false, false, false, false, 0},
      {"OK", false, false, false, false, 0},
      {"   ", false, false, false, false, 0},
      {"{} {}", false, false, false, false, 0},
      {R"({"control":{"enabled":"true"}})", false, false, false, false, 0},
      {R"({"ok":1})", false, false, false, false, 0},
      {R"({"control":{"heartbeatIntervalMs":500.0}})", false, false, false, false, 0},
      {R"({"control":{"heartbeatIntervalMs":5e2}})", false, false, false, false, 0},
      {R"({"control":{"heartbeatIntervalMs":9223372036854775808}})", false, false, false, false, 0},
      {R"({"control":[]})", false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh r for each row, so fields the reader leaves untouched show their defaults.
    HeartbeatResponse r;
    const auto s = wire::readHeartbeatResponse(c.body, r);
    ASSERT_EQ(s.has_value(), c.read) << (s ? "" : s.error().message);
    if (!c.read) continue;
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Control.Enabled, c.enabled);
    EXPECT_EQ(r.Control.MonitoringEnabled, c.monitoring);
    EXPECT_EQ(r.Control.HeartbeatIntervalMs, c.interval);
  }
}

// Messages name the JSON kind that was read, the dotted path of the field and its expected type,
// or the target type when the top level is wrong.
TEST(WireReader, TypeErrorsNameTheField) {
  HeartbeatResponse r;
  auto s = wire::readHeartbeatResponse(R"({"control":{"enabled":"true"}})", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "json: cannot read string into field control.enabled of type boolean");
  s = wire::readHeartbeatResponse("[]", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "json: cannot read array into HeartbeatResponse");
}

// A null or missing job leaves Job empty; an empty job object yields a Job with empty strings and
// a null Config.
TEST(WireReader, ClaimAnswers) {
  {
    ClaimResponse r;
    ASSERT_TRUE(wire::readClaimResponse(R"({"job":null})", r).has_value());
    EXPECT_FALSE(r.Job.has_value());
    ASSERT_TRUE(wire::readClaimResponse(R"({"other":1})", r).has_value());
    EXPECT_FALSE(r.Job.has_value());
  }
  {
    ClaimResponse r;
    ASSERT_TRUE(wire::readClaimResponse(R"({"job":{}})", r).has_value());
    ASSERT_TRUE(r.Job.has_value());
    EXPECT_EQ(r.Job->RunID, "");
    EXPECT_EQ(r.Job->Type, "");
    EXPECT_TRUE(r.Job->Config.is_null());
  }
  {
    // Config keeps the later of the duplicate tcpPort keys (6381) along with nested values,
    // ENDPOINT fills Endpoint regardless of case, and numbers in config are stored as floating
    // point.
    ClaimResponse r;
    ASSERT_TRUE(wire::readClaimResponse(
                    R"({"job":{"runId":"r1","traceId":"t","targetId":"g","targetName":"n","serviceKey":"s",)"
                    R"("type":"redis","ENDPOINT":"10.0.0.1","config":{"tcpPort":6380,"x":{"b":[1,"2"]},"tcpPort":6381}}})",
                    r)
                    .has_value());
    ASSERT_TRUE(r.Job.has_value());
    EXPECT_EQ(r.Job->RunID, "r1");
    EXPECT_EQ(r.Job->Type, "redis");
    EXPECT_EQ(r.Job->Endpoint, "10.0.0.1");
    EXPECT_EQ(*base::writeJSON(r.Job->Config), R"({"tcpPort":6381,"x":{"b":[1,"2"]}})");
    EXPECT_TRUE(r.Job->Config["tcpPort"].is_number_float());
  }
  // Each body gives job, a text field or config the wrong type, so the whole read fails.
  for (const char* bad : {R"({"job":[]})", R"({"job":{"runId":5}})", R"({"job":{"config":[1]}})",
                          R"({"job":{"traceId":true}})", R"({"job":{"config":"x"}})"}) {
    SCOPED_TRACE(bad);
    ClaimResponse r;
    EXPECT_FALSE(wire::readClaimResponse(bad, r).has_value());
  }
}

// Values under unknown keys and inside fields that fail their type check are parsed for syntax but
// not built, so the error names only the outer kind, array, with the field path.
TEST(WireReader, UnknownKeysAndMisfitContainersAreCheckedButNotBuilt) {
  struct Case {
    const char* body;
    const char* error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {R"({"extra":{"deep":[1,{"x":[[[]]]}]},"job":{"runId":"r","more":[1,2],"config":{"a":-0}}})", ""},
      {R"({"job":{"runId":[1,[2],{"3":4}]}})", "json: cannot read array into field job.runId of type string"},
      {R"({"job":{"config":[{"a":1}]}})", "json: cannot read array into field job.config of type object"},
      {R"({"job":[{"runId":"r"}]})", "json: cannot read array into field job of type object"},
      // Syntax is checked in skipped parts too.
      {R"({"extra":[1,2,tru],"job":{}})", "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: "
       "'2,tru]'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ClaimResponse r;
    const auto s = wire::readClaimResponse(c.body, r);
    // An empty error marks a row that must succeed; the -0 in config is written back as -0.
    if (*c.error == '\0') {
      ASSERT_TRUE(s.has_value()) << s.error().message;
      ASSERT_TRUE(r.Job.has_value());
      EXPECT_EQ(r.Job->RunID, "r");
      EXPECT_EQ(*base::writeJSON(r.Job->Config), R"({"a":-0})");
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
  // Unknown keys at both levels of a heartbeat answer are skipped the same way, and Enabled still
  // matches enabled.
  HeartbeatResponse h;
  ASSERT_TRUE(wire::readHeartbeatResponse(R"({"meta":{"a":[1,2]},"control":{"x":[{}],"Enabled":true}})", h));
  EXPECT_TRUE(h.Control.Enabled);
}

TEST(WireReader, WhatIsBuiltIsBounded) {
  // The job settings and the texts are built, within the answer limit.
  // Five texts, each shorter than the longest string the reader takes.
  const std::string big(wire::kKeptAnswerLimit / 5 + 1, 'x');
  const std::string settings = R"({"a":")" + big + R"(","b":")" + big + R"(","c":")" + big + R"(","d":")" + big +
                               R"(","e":")" + big + R"("})";
  for (const std::string& body :
       {R"({"job":{"config":)" + settings + "}}",
        R"({"job":{"runId":")" + big + R"(","type":")" + big + R"(","endpoint":")" + big + R"(","config":{"a":")" +
            big + R"(","b":")" + big + R"("}}})"}) {
    ClaimResponse r;
    const auto s = wire::readClaimResponse(body, r);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "json: values to keep exceed the limit of 16777216 bytes");
  }
  // An unknown key may hold any amount.
  std::string skipped = R"({"unknown":[)";
  // Repeated small objects push the skipped array about 1000 bytes past the limit; nothing under
  // the unknown key is kept, so the read succeeds and the job after it is still read.
  for (size_t i = 0; skipped.size() < wire::kKeptAnswerLimit + 1000; ++i) skipped += R"({"k":"some text"},)";
  skipped += R"(0],"job":{"runId":"r"}})";
  ClaimResponse r;
  const auto s = wire::readClaimResponse(skipped, r);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(r.Job->RunID, "r");
}

}  // namespace
