/*
 * Checks the HTTP probe against a scripted local HttpServer, whose requests() records what
 * arrived, or an nginx instance that serves files and TLS. Each test builds a job with httpJob and
 * runs probes::executeHTTPJob, or agent::executeJob to pass through dispatch. Most tests compare
 * payloadText of the result with text from successText, statusFailureText or noResponseText, which
 * pins key order and escaping exactly. The fixture's ScopedEnv clears proxy variables in SetUp,
 * and the TLS test also uses it to set SSL_CERT_FILE.
 */
#include "probes/http_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/wire.h"
#include "base/json.h"
#include "jobs/basic_auth.h"
#include "agent/dispatch.h"
#include "tests/support/http_server.h"
#include "tests/support/results.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::StartsWith;
using testsupport::HttpServer;
using testsupport::ReceivedRequest;
using testsupport::reply;
using testsupport::ScriptedReply;

// A null config is a job with no settings at all, as in the "no settings" authorization row.
jobs::Job httpJob(std::string endpoint, Json config = nullptr) {
  return testsupport::makeJob("http", std::move(endpoint), std::move(config));
}

using testsupport::jsonString;
using testsupport::payloadText;

// Expected text of a passing check. Metrics list responseBytes before statusCode, and details list
// bodyPreview before endpoint, with both strings escaped by jsonString; successText(200, 2, url,
// "ok") expects responseBytes 2 and statusCode 200.
std::string successText(int status, size_t bytes, std::string_view endpoint, std::string_view preview) {
  return R"({"status":"success","errorTag":null,"summary":"HTTP 目标检测通过","failureReason":null,)"
         R"("metrics":{"responseBytes":)" +
         std::to_string(bytes) + R"(,"statusCode":)" + std::to_string(status) + R"(},"details":{"bodyPreview":)" +
         jsonString(preview) + R"(,"endpoint":)" + jsonString(endpoint) + R"(},"logExcerpt":null})";
}

// Expected text for a status of 400 or above: failureReason is "HTTP_" plus the code, such as
// "HTTP_404", and metrics carry statusCode but no responseBytes, while the preview is still
// reported.
std::string statusFailureText(int status, std::string_view endpoint, std::string_view preview) {
  return R"({"status":"failed","errorTag":"HTTP_CHECK_FAILED","summary":"HTTP 目标检测失败","failureReason":"HTTP_)" +
         std::to_string(status) + R"(","metrics":{"statusCode":)" + std::to_string(status) +
         R"(},"details":{"bodyPreview":)" + jsonString(preview) + R"(,"endpoint":)" + jsonString(endpoint) +
         R"(},"logExcerpt":null})";
}

// Expected text when no status could be judged: empty metrics, only the endpoint in details, and
// the request error as failureReason, under a shorter summary.
std::string noResponseText(std::string_view endpoint, std::string_view reason) {
  return R"({"status":"failed","errorTag":"HTTP_CHECK_FAILED","summary":"HTTP 检测失败","failureReason":)" +
         jsonString(reason) + R"(,"metrics":{},"details":{"endpoint":)" + jsonString(endpoint) + R"(},"logExcerpt":null})";
}

class HttpProbeTest : public ::testing::Test {
 protected:
  // Otherwise a proxy set in the environment could receive requests meant for the local servers.
  void SetUp() override {
    testsupport::clearProxyVariables(env_);
  }
  testsupport::ScopedEnv env_;
};

TEST_F(HttpProbeTest, FinalStatusDecidesTheOutcome) {
  // Success ends at 399 and failure starts at 400. A 301 without Location is judged by its own
  // status, and the body reaches the preview byte for byte, so "  boom \n" keeps its blanks and
  // newline.
  const std::vector<ScriptedReply> cases = {reply(200, "ok"),
                                            reply(204, ""),
                                            reply(301, "moved, no location"),
                                            reply(304, ""),
                                            reply(399, "odd but fine"),
                                            reply(400, "bad request"),
                                            reply(404, "not here"),
                                            reply(500, "  boom \n"),
                                            reply(503, "{\"error\":\"<down>\"}")};
  for (const ScriptedReply& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const ReceivedRequest&) { return c; });
    const std::string endpoint = server.url("/health?full=1");
    const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(endpoint));
    // The 399 row, for example, expects responseBytes 12, the length of "odd but fine".
    const std::string expected = c.status < 400 ? successText(c.status, c.body.size(), endpoint, c.body)
                                                : statusFailureText(c.status, endpoint, c.body);
    EXPECT_EQ(payloadText(r), expected);
    // One GET per job, with the query kept in the target and no request body.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/health?full=1");
    EXPECT_EQ(server.requests()[0].body, "");
  }
}

// A 301 and then a 302 are followed to a 502, which decides the outcome; the reported endpoint
// stays the configured /old URL, not the last one reached.
TEST_F(HttpProbeTest, RedirectsAreFollowedAndTheLastStatusJudged) {
  HttpServer server([](const ReceivedRequest& req) {
    if (req.target == "/old") return reply(301, "gone", {{"Location", "/new"}});
    if (req.target == "/new") return reply(302, "", {{"Location", "/broken"}});
    return reply(502, "upstream");
  });
  const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(server.url("/old")));
  EXPECT_EQ(payloadText(r), statusFailureText(502, server.url("/old"), "upstream"));
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].method, "GET");
}

// Reading stops at 65536 bytes. The 200000-byte file and the file of exactly 65536 bytes give the
// same preview and responseBytes, which counts the bytes read, not the file size. The empty file
// passes with responseBytes 0.
TEST_F(HttpProbeTest, BodyIsReadUpTo64KiB) {
  testsupport::NginxServer nginx("");
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + ",";
  nginx.writeFile("big.txt", big);
  nginx.writeFile("exact.txt", big.substr(0, 65536));
  nginx.writeFile("empty.txt", "");
  struct Case {
    std::string file;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"big.txt", big.substr(0, 65536)}, {"exact.txt", big.substr(0, 65536)}, {"empty.txt", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string endpoint = nginx.httpUrl("/" + c.file);
    const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(endpoint));
    EXPECT_EQ(payloadText(r), successText(200, c.preview.size(), endpoint, c.preview));
  }
}

TEST_F(HttpProbeTest, PreviewKeepsTheRawBytesAndJsonReplacesInvalidUtf8) {
  const std::string body = "ok \xff\xfe<\xe4\xb8\xad\n";
  HttpServer server([&](const ReceivedRequest&) { return reply(200, body); });
  const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(server.url("/")));
  EXPECT_EQ(r.Details["bodyPreview"].get<std::string>(), body);
  // 3 for "ok ", 2 for the invalid bytes, 1 for '<', 3 for the CJK character and 1 for the
  // newline.
  EXPECT_EQ(r.Metrics["responseBytes"].get<int64_t>(), 10);
  EXPECT_EQ(payloadText(r),
            R"({"status":"success","errorTag":null,"summary":"HTTP 目标检测通过","failureReason":null,)"
            R"("metrics":{"responseBytes":10,"statusCode":200},"details":{"bodyPreview":"ok \ufffd\ufffd\u003c中\n",)"
            R"("endpoint":")" +
                server.url("/") + R"("},"logExcerpt":null})");
}

TEST_F(HttpProbeTest, NoResponseOutcomes) {
  HttpServer server([](const ReceivedRequest& req) {
    int n = 0;
    std::sscanf(req.target.c_str(), "/loop/%d", &n);
    // Each /loop/N redirects to /loop/N+1. From /loop/0 the probe follows ten redirects, up to
    // /loop/10, and stops at the eleventh, so the reason names /loop/11.
    return reply(302, "", {{"Location", "/loop/" + std::to_string(n + 1)}});
  });
  struct Case {
    std::string endpoint;
    std::string reason;
  };
  // No row ever gets a status, so each expects noResponseText. The endpoint with a leading blank
  // is reported untrimmed and fails with "Bad scheme".
  const std::vector<Case> cases = {
      {"example.com/health", R"(Get "example.com/health": unsupported protocol scheme "")"},
      {"", R"(Get "": unsupported protocol scheme "")"},
      {"http://[::1", R"(Get "http://[::1": Bad IPv6 address)"},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {" " + server.url("/"), "Get \" " + server.url("/") + "\": Bad scheme"},
      {server.url("/loop/0"), "Get \"" + server.url("/loop/11") + "\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(payloadText(probes::executeHTTPJob(httpJob(c.endpoint))), noResponseText(c.endpoint, c.reason));
  }
}

// The reply is held back for 5 s while timeoutMs " 300 " is trimmed to a 300 ms limit. Finishing
// under 4 s shows that the limit covers the wait for the response. Only the start of the reason is
// fixed, because the rest holds measured time.
TEST_F(HttpProbeTest, TimeoutComesFromTheSettingsAndCoversTheWait) {
  HttpServer server([](const ReceivedRequest&) {
    ScriptedReply r = reply(200, "too late");
    r.delay = 5s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(server.url("/"), Json{{"timeoutMs", " 300 "}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // no hang
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Summary, "HTTP 检测失败");
  EXPECT_THAT(
      r.FailureReason.value_or(""),
      StartsWith("Get \"" + server.url("/") + "\": overall time limit of 300 ms exceeded (Operation timed out after "));
  EXPECT_EQ(r.Metrics, Json::object());
  EXPECT_EQ(r.Details, (Json{{"endpoint", server.url("/")}}));
}

// A limit at the top of int64 given as text, or 1e15 given as a double, must still give an
// ordinary pass.
TEST_F(HttpProbeTest, HugeTimeoutStillWorks) {
  HttpServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
  for (const Json& timeout : {Json("9223372036854775807"), Json(1e15)}) {
    SCOPED_TRACE(timeout.dump());
    const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(server.url("/"), Json{{"timeoutMs", timeout}}));
    EXPECT_EQ(payloadText(r), successText(200, 2, server.url("/"), "ok"));
  }
}

// The limit strikes while the body trickles in: the status still decides,
// and the bytes read until then are reported.
TEST_F(HttpProbeTest, SlowBodyCutByTheLimitKeepsTheStatusAndTheBytesRead) {
  // 2000 bytes sent in pieces of 10 every 100 ms take about 20 s, far beyond the 700 ms limit.
  // Only part of the body arrives, so the size bounds stay loose.
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    HttpServer server([&](const ReceivedRequest&) {
      ScriptedReply r = reply(status, std::string(2000, 'z'));
      r.trickleBytes = 10;
      r.trickleInterval = 100ms;
      return r;
    });
    const jobs::ResultPayload r = probes::executeHTTPJob(httpJob(server.url("/"), Json{{"timeoutMs", 700}}));
    ASSERT_TRUE(r.Details.contains("bodyPreview"));
    const std::string preview = r.Details["bodyPreview"].get<std::string>();
    EXPECT_GT(preview.size(), 0u);
    EXPECT_LT(preview.size(), 2000u);
    EXPECT_EQ(preview, std::string(preview.size(), 'z'));
    if (status == 200) {
      EXPECT_EQ(payloadText(r), successText(200, preview.size(), server.url("/"), preview));
    } else {
      EXPECT_EQ(payloadText(r), statusFailureText(404, server.url("/"), preview));
    }
  }
}

// Both values are trimmed, U+3000 included. A colon in the password is kept, and a number is sent
// as its digits. If either value is missing, null or blank after trimming, no header is sent and
// the check still passes.
TEST_F(HttpProbeTest, BasicAuthorizationFromTheSettings) {
  struct Case {
    std::string name;
    Json config;
    const char* header;  // nullptr: none sent
  };
  const std::vector<Case> cases = {
      {"both set", Json{{"authUsername", "user"}, {"authPassword", "pass"}}, "Basic dXNlcjpwYXNz"},
      {"trimmed, colon in password", Json{{"authUsername", " admin\t"}, {"authPassword", "\u3000p:w "}},
       "Basic YWRtaW46cDp3"},
      {"number as password", Json{{"authUsername", "admin"}, {"authPassword", 1234}}, "Basic YWRtaW46MTIzNA=="},
      {"UTF-8 name", Json{{"authUsername", "用户"}, {"authPassword", "pw"}}, "Basic 55So5oi3OnB3"},
      {"password missing", Json{{"authUsername", "user"}}, nullptr},
      {"password blank", Json{{"authUsername", "user"}, {"authPassword", "   "}}, nullptr},
      {"user empty", Json{{"authUsername", ""}, {"authPassword", "pass"}}, nullptr},
      {"user null", Json{{"authUsername", nullptr}, {"authPassword", "pass"}}, nullptr},
      {"no settings", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
    EXPECT_EQ(probes::executeHTTPJob(httpJob(server.url("/"), c.config)).Status, "success");
    const std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string* auth = seen[0].header("Authorization");
    if (c.header == nullptr) {
      EXPECT_EQ(auth, nullptr);
    } else {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, c.header);
    }
  }
}

// The lower-case name set here is found again as "Authorization", and applyBasicAuth replaces that
// header rather than adding a second one.
TEST(BasicAuthTest, ReplacesAnEarlierAuthorization) {
  base::Result<base::HttpRequest> req = base::newRequest("GET", "http://127.0.0.1/");
  ASSERT_TRUE(req.has_value());
  req->setHeader("authorization", "Bearer old");
  jobs::applyBasicAuth(*req, Json{{"authUsername", "u"}, {"authPassword", "p"}});
  ASSERT_EQ(req->headers.size(), 1u);
  EXPECT_EQ(*req->header("Authorization"), "Basic dTpw");
  // With one of the two missing the request is left as it was.
  jobs::applyBasicAuth(*req, Json{{"authUsername", "x"}});
  EXPECT_EQ(*req->header("Authorization"), "Basic dTpw");
}

// One leftover input byte pads with "==", two pad with "=", and three need no padding; the last
// row holds a zero byte and high bytes.
TEST(BasicAuthTest, Base64MatchesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(jobs::base64Encode(in), out);
  }
}

// The test server's certificate fails verification against the system bundle and passes against
// the server's own CA file. The body is nginx's $server_protocol, so "HTTP/2.0", 8 bytes, shows
// that HTTP/2 was negotiated.
TEST_F(HttpProbeTest, TlsTargetIsVerifiedAndSpeaksHttp2) {
  testsupport::NginxServer nginx(R"(location = /proto { return 200 "$server_protocol"; })");
  const std::string endpoint = nginx.httpsUrl("/proto");

  env_.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(payloadText(probes::executeHTTPJob(httpJob(endpoint))),
            noResponseText(
                endpoint, "Get \"" + endpoint + "\": SSL certificate problem: unable to get local issuer certificate"));

  env_.set("SSL_CERT_FILE", nginx.caFile());
  EXPECT_EQ(payloadText(probes::executeHTTPJob(httpJob(endpoint))), successText(200, 8, endpoint, "HTTP/2.0"));
}

// Three jobs use one accepted connection, so a kept-alive connection outlives each executeHTTPJob
// call.
TEST_F(HttpProbeTest, JobsShareOneKeptAliveConnection) {
  HttpServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(probes::executeHTTPJob(httpJob(server.url("/n" + std::to_string(i)))).Status, "success");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// Type strings reach dispatch unchanged, so "redis " with its trailing blank and "Java-App" in
// mixed case also fall through to the HTTP probe.
TEST_F(HttpProbeTest, TypesWithoutAProbeOfTheirOwnReachTheHttpProbe) {
  HttpServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
  for (const std::string type : {"http", "", "TCP", "redis ", "Java-App"}) {
    SCOPED_TRACE(type);
    jobs::Job job = httpJob(server.url("/"));
    job.Type = type;
    EXPECT_EQ(payloadText(agent::executeJob(job)), successText(200, 2, server.url("/"), "ok"));
  }
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
