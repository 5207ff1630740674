#include "base/http_client.h"
#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::HttpServer;
using testsupport::ReceivedRequest;
using testsupport::reply;
using testsupport::ScriptedReply;

constexpr auto kLimit = 5000ms;

// Requests go straight to the loopback servers, whatever the environment of
// the test run says about proxies.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::clearProxyVariables(env_);
    // A CGI-like environment would make the client ignore HTTP_PROXY.
    env_.unset("REQUEST_METHOD");
  }

  base::Result<base::HttpResponse> get(const std::string& url, size_t limit = base::kNoBodyLimit,
                                       std::chrono::milliseconds timeout = kLimit) {
    base::Result<base::HttpRequest> req = base::newRequest("GET", url);
    if (!req) return std::unexpected(req.error());
    return base::HttpClient(timeout).send(*req, limit);
  }

  testsupport::ScopedEnv env_;
};

// "/chain/K/N" redirects to "/chain/K/N+1" until N reaches K.
ScriptedReply chain(const ReceivedRequest& req) {
  int total = 0;
  int n = 0;
  if (std::sscanf(req.target.c_str(), "/chain/%d/%d", &total, &n) != 2) return reply(404);
  if (n >= total) return reply(200, "end");
  return reply(302, "moved", {{"Location", "/chain/" + std::to_string(total) + "/" + std::to_string(n + 1)}});
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  HttpServer server(chain);

  base::Result<base::HttpResponse> ten = get(server.url("/chain/10/0"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->url, server.url("/chain/10/10"));
  EXPECT_FALSE(ten->bodyError.has_value());

  base::Result<base::HttpResponse> eleven = get(server.url("/chain/11/0"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message, "Get \"" + server.url("/chain/11/11") + "\": stopped after 10 redirects");
  // 11 + 11 requests: the target of the eleventh redirect is never fetched.
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBodyOfTheNextHop) {
  struct Case {
    int status;
    std::string method;  // of the second hop
    std::string body;
  };
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const ReceivedRequest& req) {
      return req.target == "/from" ? reply(c.status, "", {{"Location", "/to"}}) : reply(200, "landed");
    });
    base::Result<base::HttpRequest> req = base::newRequest("POST", server.url("/from"), "payload");
    ASSERT_TRUE(req.has_value());
    req->setHeader("Content-Type", "application/json");
    base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "landed");

    const std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
    EXPECT_EQ(seen[1].header("Content-Type") != nullptr, c.method == "POST");
    if (c.method == "POST") {
      EXPECT_EQ(*seen[1].header("Content-Length"), "7");
    }
  }
}

TEST_F(HttpClientTest, RedirectStatusesNotFollowedAreTheFinalResponse) {
  const std::vector<ScriptedReply> cases = {reply(301, "no location"),
                                            reply(302, "no location"),
                                            reply(302, "empty", {{"Location", ""}}),
                                            reply(304, "", {{"Location", "/elsewhere"}}),
                                            reply(300, "choices", {{"Location", "/elsewhere"}}),
                                            reply(399, "odd", {{"Location", "/elsewhere"}})};
  for (const ScriptedReply& c : cases) {
    SCOPED_TRACE(c.status);
    HttpServer server([&](const ReceivedRequest&) { return c; });
    base::Result<base::HttpResponse> resp = get(server.url("/"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The chain localhost -> sub.localhost -> localhost on another port ->
// 127.0.0.1 -> localhost: credentials go along while the hops stay on the
// first host or its subdomains, whatever the port, and stay behind once a
// hop has left.
TEST_F(HttpClientTest, CredentialHeadersStayOnTheFirstHostAndItsSubdomains) {
  std::atomic<int> mainPort{0};
  HttpServer other([&](const ReceivedRequest&) {
    return reply(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(mainPort.load()) + "/d"}});
  });
  HttpServer server([&](const ReceivedRequest& req) {
    const std::string port = std::to_string(mainPort.load());
    if (req.target == "/a") return reply(302, "", {{"Location", "http://sub.LOCALHOST:" + port + "/b"}});
    if (req.target == "/b")
      return reply(302, "", {{"Location", "http://localhost:" + std::to_string(other.port()) + "/c"}});
    if (req.target == "/d") return reply(302, "", {{"Location", "http://localhost:" + port + "/e"}});
    return reply(200, "done");
  });
  mainPort = server.port();

  base::Result<base::HttpRequest> req =
      base::newRequest("GET", "http://LocalHost:" + std::to_string(server.port()) + "/a");
  ASSERT_TRUE(req.has_value());
  req->setHeader("Authorization", "Basic dTpw");
  req->setHeader("x-monitoring-agent-token", "secret");
  req->setHeader("X-Other", "kept");
  base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "done");

  std::vector<ReceivedRequest> seen = server.requests();
  const std::vector<ReceivedRequest> seenOther = other.requests();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(seenOther.size(), 1u);
  seen.insert(seen.begin() + 2, seenOther[0]);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/a", true}, {"/b", true}, {"/c", true}, {"/d", false}, {"/e", false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(seen[i].target, expected[i].first);
    const std::string* auth = seen[i].header("Authorization");
    const std::string* token = seen[i].header("x-monitoring-agent-token");
    if (expected[i].second) {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, "Basic dTpw");
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(*token, "secret");
    } else {
      EXPECT_EQ(auth, nullptr);
      EXPECT_EQ(token, nullptr);
    }
    ASSERT_NE(seen[i].header("X-Other"), nullptr);
    EXPECT_EQ(*seen[i].header("X-Other"), "kept");
  }
}

// Through a proxy no name is resolved here, so any host can be the target of
// a redirect.
TEST_F(HttpClientTest, CredentialHostComparisonIgnoresCaseAndPortOnly) {
  struct Case {
    std::string location;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"http://EXAMPLE.test:8080/next", true},
      {"http://a.b.example.test/next", true},
      {"/relative", true},
      {"http://badexample.test/next", false},
      {"http://example.test.evil/next", false},
      {"http://example.test@evil.test/next", false},
      {"http://test/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    HttpServer proxy([&](const ReceivedRequest& req) {
      return req.target == "http://example.test/start" ? reply(302, "", {{"Location", c.location}}) : reply(200, "ok");
    });
    testsupport::ScopedEnv env;
    env.set("http_proxy", proxy.url(""));
    base::Result<base::HttpRequest> req = base::newRequest("GET", "http://example.test/start");
    ASSERT_TRUE(req.has_value());
    req->setHeader("Authorization", "Basic dTpw");
    base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    const std::vector<ReceivedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_NE(seen[0].header("Authorization"), nullptr);
    const std::string* next = seen[1].header("Authorization");
    EXPECT_EQ(next != nullptr && *next == "Basic dTpw", c.kept) << (next != nullptr ? *next : "(none)");
  }
}

TEST_F(HttpClientTest, AuthorizationDroppedWhenRedirectLeavesForAnotherHost) {
  std::atomic<int> port{0};
  HttpServer server([&](const ReceivedRequest& req) {
    if (req.target == "/start")
      return reply(301, "", {{"Location", "http://localhost:" + std::to_string(port.load()) + "/next"}});
    return reply(200, "ok");
  });
  port = server.port();
  base::Result<base::HttpRequest> req = base::newRequest("GET", server.url("/start"));
  ASSERT_TRUE(req.has_value());
  req->setHeader("Authorization", "Basic dTpw");
  ASSERT_TRUE(base::HttpClient(kLimit).send(*req).has_value());
  const std::vector<ReceivedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(seen[1].header("Authorization"), nullptr);
}

TEST_F(HttpClientTest, OverallLimitCoversAllHopsTogether) {
  // Each hop alone is well within the limit; three of them together are not.
  HttpServer server([](const ReceivedRequest& req) {
    ScriptedReply r = req.target == "/slow/3"
                          ? reply(200, "late")
                          : reply(302, "", {{"Location", "/slow/" + std::to_string(req.target.back() - '0' + 1)}});
    r.delay = 450ms;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  base::Result<base::HttpResponse> resp = get(server.url("/slow/1"), base::kNoBodyLimit, 1000ms);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message, StartsWith("Get \"" + server.url("/slow/")));
  EXPECT_THAT(resp.error().message, HasSubstr("\": overall time limit of 1000 ms exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no hang
}

TEST_F(HttpClientTest, BodyLimitKeepsThePrefixWithoutError) {
  const std::vector<size_t> sizes = {0, 99, 100, 101, 1000000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string body;
    for (size_t i = 0; i < size; ++i) body += static_cast<char>('a' + i % 26);
    HttpServer server([&](const ReceivedRequest&) { return reply(200, body); });
    base::Result<base::HttpResponse> resp = get(server.url("/"), 100);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, body.substr(0, 100));
    EXPECT_EQ(resp->truncated, size > 100);
    EXPECT_FALSE(resp->bodyError.has_value());
  }
}

TEST_F(HttpClientTest, ReadingStopsAtTheLimit) {
  // 200 bytes at once, then a stall far beyond the time limit: the client
  // has what it wants and must not wait for the rest.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
  HttpServer server([&](const ReceivedRequest& req) {
    if (req.target == "/redirect") return reply(302, std::string(100000, 'r'), {{"Location", "/stall"}});
    ScriptedReply r;
    r.raw = head + std::string(5000, 'x');
    r.trickleBytes = head.size() + 200;
    r.trickleInterval = 10s;
    return r;
  });
  // The body of a redirect does not count against the limit.
  base::Result<base::HttpResponse> resp = get(server.url("/redirect"), 100, 3000ms);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(100, 'x'));
  EXPECT_TRUE(resp->truncated);
  EXPECT_FALSE(resp->bodyError.has_value()) << resp->bodyError->message;
}

TEST_F(HttpClientTest, BodyFailureAfterTheStatusKeepsTheResponse) {
  HttpServer server([](const ReceivedRequest& req) {
    ScriptedReply r;
    if (req.target == "/cut") {
      r.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n0123456789";
      r.close = true;
    } else {
      r = reply(200, std::string(1000, 'x'));
      r.trickleBytes = 10;
      r.trickleInterval = 100ms;
    }
    return r;
  });

  base::Result<base::HttpResponse> cut = get(server.url("/cut"));
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->status, 503);
  EXPECT_EQ(cut->body, "0123456789");
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_EQ(cut->bodyError->message,
            "Get \"" + server.url("/cut") + "\": transfer closed with 90 bytes remaining to read");

  base::Result<base::HttpResponse> slow = get(server.url("/slow"), base::kNoBodyLimit, 700ms);
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(slow->status, 200);
  EXPECT_GT(slow->body.size(), 0u);
  EXPECT_LT(slow->body.size(), 1000u);
  ASSERT_TRUE(slow->bodyError.has_value());
  EXPECT_THAT(
      slow->bodyError->message,
      StartsWith("Get \"" + server.url("/slow") +
                 "\": overall time limit of 700 ms exceeded while reading the body (Operation timed out after "));
}

TEST_F(HttpClientTest, NoResponseIsAnErrorNamingMethodAndUrl) {
  HttpServer server([](const ReceivedRequest& req) {
    ScriptedReply r;
    r.close = true;
    if (req.target == "/empty") r.raw = "";
    if (req.target == "/garbage") r.raw = "hello there\r\n\r\n";
    if (req.target == "/headless") r.raw = "HTTP/1.1 200 OK\r\nContent-Le";
    return r;
  });
  const testsupport::ClosedPort refusedPort;
  const std::string refused = "http://127.0.0.1:" + refusedPort.text() + "/";
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {server.url("/empty"), "Get \"" + server.url("/empty") + "\": Empty reply from server"},
      {server.url("/garbage"), "Get \"" + server.url("/garbage") + "\": Received HTTP/0.9 when not allowed"},
      {server.url("/headless"),
       "Get \"" + server.url("/headless") + "\": connection closed before the response header was complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<base::HttpResponse> resp = get(c.url);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, c.expected);
  }

  base::Result<base::HttpRequest> post = base::newRequest("POST", refused, "{}");
  ASSERT_TRUE(post.has_value());
  base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*post);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message,
              MatchesRegex("Post \"http://127\\.0\\.0\\.1:[0-9]+/\": Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ "
                           "after [0-9]+ ms: Couldn't connect to server"));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAreFetched) {
  struct Case {
    std::string method;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", "example.com/path", "Get \"example.com/path\": unsupported protocol scheme \"\""},
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"POST", "example.com", "Post \"example.com\": unsupported protocol scheme \"\""},
      {"GET", "file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"GET", "ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"GET", "http://[::1", "Get \"http://[::1\": Bad IPv6 address"},
      {"GET", "http://127.0.0.1:99999/",
       "Get \"http://127.0.0.1:99999/\": Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<base::HttpRequest> req = base::newRequest(c.method, c.url);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().message, c.expected);
    // A request assembled by hand is checked again when sent.
    base::HttpRequest raw;
    raw.method = c.method;
    raw.url = c.url;
    base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(raw);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, c.expected);
  }

  // Nor does a redirect lead anywhere else.
  HttpServer server([](const ReceivedRequest&) { return reply(302, "", {{"Location", "file:///etc/passwd"}}); });
  base::Result<base::HttpResponse> resp = get(server.url("/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
  HttpServer server([](const ReceivedRequest&) { return reply(201, "created"); });
  base::Result<base::HttpRequest> req = base::newRequest("POST", server.url("/api/x?y=1"), "{\"a\":1}");
  ASSERT_TRUE(req.has_value());
  req->setHeader("Content-Type", "text/plain");
  req->setHeader("content-type", "application/json");  // replaces the earlier value
  req->setHeader("X-Empty", "");
  base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");

  const std::vector<ReceivedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const ReceivedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x?y=1");
  EXPECT_EQ(r.body, "{\"a\":1}");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Accept", "Accept-Encoding", "content-type", "X-Empty",
                                                     "Content-Length"));
  EXPECT_EQ(*r.header("Host"), server.hostPort());
  EXPECT_EQ(*r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(*r.header("X-Empty"), "");
  EXPECT_EQ(*r.header("Content-Length"), "7");
}

TEST_F(HttpClientTest, ClientsShareOneKeptAliveConnection) {
  HttpServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
  for (int i = 0; i < 3; ++i) {
    base::HttpClient client(kLimit);
    for (int j = 0; j < 2; ++j) {
      base::Result<base::HttpRequest> req =
          j == 0 ? base::newRequest("GET", server.url("/")) : base::newRequest("POST", server.url("/"), "x");
      ASSERT_TRUE(req.has_value());
      ASSERT_TRUE(client.send(*req).has_value());
    }
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  HttpServer proxy([](const ReceivedRequest&) { return reply(200, "via proxy"); });
  env_.set("http_proxy", proxy.url(""));
  // The name is never resolved here: the proxy receives the absolute URL.
  base::Result<base::HttpResponse> resp = get("http://monitored.example/status?x=1");
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "via proxy");
  const std::vector<ReceivedRequest> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://monitored.example/status?x=1");
  EXPECT_EQ(*seen[0].header("Host"), "monitored.example");
}

// libcurl reads only lower-case http_proxy for http URLs; the client also
// honours HTTP_PROXY, except in a CGI-like environment (REQUEST_METHOD set),
// where a request header can set that variable.
TEST_F(HttpClientTest, ProxyVariablesAndTheirPrecedence) {
  HttpServer direct([](const ReceivedRequest&) { return reply(200, "direct"); });
  HttpServer lower([](const ReceivedRequest&) { return reply(200, "lower"); });
  HttpServer upper([](const ReceivedRequest&) { return reply(200, "upper"); });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string via;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "direct"},
      {"HTTP_PROXY", {{"HTTP_PROXY", upper.url("")}}, "upper"},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", upper.url("")}, {"REQUEST_METHOD", "GET"}}, "direct"},
      {"http_proxy under CGI", {{"http_proxy", lower.url("")}, {"REQUEST_METHOD", "GET"}}, "lower"},
      {"both cases, lower wins", {{"http_proxy", lower.url("")}, {"HTTP_PROXY", upper.url("")}}, "lower"},
      {"HTTP_PROXY before ALL_PROXY", {{"ALL_PROXY", lower.url("")}, {"HTTP_PROXY", upper.url("")}}, "upper"},
      {"HTTP_PROXY empty", {{"HTTP_PROXY", ""}}, "direct"},
      {"HTTP_PROXY with no_proxy", {{"HTTP_PROXY", upper.url("")}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {"HTTP_PROXY with NO_PROXY", {{"HTTP_PROXY", upper.url("")}, {"NO_PROXY", "*"}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    base::Result<base::HttpResponse> resp = get(direct.url("/x"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->body, c.via);
  }
}

// A Location over 64 KiB fails the hop; one over libcurl's own limit for a
// header line never reaches the client, which says so instead of "Out of
// memory".
TEST_F(HttpClientTest, OverLongRedirectLocationFailsTheHop) {
  const std::string ours = "redirect Location of 65537 bytes exceeds the limit of 65536 bytes";
  const std::string libcurls = "response header line longer than 102400 bytes";
  struct Case {
    size_t size;
    std::string cause;  // empty: followed
  };
  const std::vector<Case> cases = {{base::kMaxLocationBytes, ""},
                                   {base::kMaxLocationBytes + 1, ours},
                                   {100 * 1024, libcurls},
                                   {1024 * 1024, libcurls}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // "/" and padding in the query up to the size wanted.
    const std::string location = "/end?" + std::string(c.size - 5, 'a');
    HttpServer server([&](const ReceivedRequest& req) {
      return req.target == "/start" ? reply(302, "", {{"Location", location}}) : reply(200, "end");
    });
    base::Result<base::HttpResponse> resp = get(server.url("/start"));
    if (c.cause.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message;
      EXPECT_EQ(resp->body, "end");
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, "Get \"" + server.url("/start") + "\": " + c.cause);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A long Location on an answer that is not followed is no concern.
  const std::string location(90 * 1024, 'b');
  HttpServer ok([&](const ReceivedRequest&) { return reply(200, "fine", {{"Location", location}}); });
  base::Result<base::HttpResponse> resp = get(ok.url("/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "fine");
}

// Every error text that names a URL shows its password as "xxxxx".
TEST_F(HttpClientTest, ErrorTextsNeverShowAUrlPassword) {
  HttpServer server([](const ReceivedRequest& req) {
    if (req.target == "/cut") {
      ScriptedReply r;
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123";
      r.close = true;
      return r;
    }
    if (req.target == "/slow") {
      ScriptedReply r = reply(200, "late");
      r.delay = 2000ms;
      return r;
    }
    if (req.target == "/long") return reply(302, "", {{"Location", "/x?" + std::string(70000, 'a')}});
    if (req.target == "/away") return reply(302, "", {{"Location", "ftp://v:hidden@127.0.0.1/"}});
    int total = 0;
    int n = 0;
    if (std::sscanf(req.target.c_str(), "/chain/%d/%d", &total, &n) == 2) {
      return reply(302, "", {{"Location", "/chain/" + std::to_string(total) + "/" + std::to_string(n + 1)}});
    }
    return reply(404);
  });
  const std::string at = "u:s3cret@" + server.hostPort();
  const std::string shown = "u:xxxxx@" + server.hostPort();
  const int closed = testsupport::freeLoopbackPort();
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds limit;
    std::string expected;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"unsupported scheme", "ftp://u:s3cret@127.0.0.1/", kLimit,
       R"(Get "ftp://u:xxxxx@127\.0\.0\.1/": unsupported protocol scheme "ftp")"},
      {"no scheme", "u:s3cret@example.com/x", kLimit,
       R"(Get "u:xxxxx@example\.com/x": Unsupported number of slashes following scheme)"},
      {"bad port", "http://u:s3cret@127.0.0.1:99999/", kLimit,
       R"(Get "http://u:xxxxx@127\.0\.0\.1:99999/": Port number was not a decimal number between 0 and 65535)"},
      {"refused", "http://u:s3cret@127.0.0.1:" + std::to_string(closed) + "/", kLimit,
       R"(Get "http://u:xxxxx@127\.0\.0\.1:[0-9]+/": Failed to connect to 127\.0\.0\.1 port [0-9]+ after [0-9]+ ms: )"
       R"(Couldn't connect to server)"},
      {"time limit", "http://" + at + "/slow", 300ms,
       R"(Get "http://)" + shown + R"(/slow": overall time limit of 300 ms exceeded \(Operation timed out after .*\))"},
      {"redirect limit", "http://" + at + "/chain/20/0", kLimit,
       R"(Get "http://)" + shown + R"(/chain/20/11": stopped after 10 redirects)"},
      {"long Location", "http://" + at + "/long", kLimit,
       R"(Get "http://)" + shown + R"(/long": redirect Location of 70003 bytes exceeds the limit of 65536 bytes)"},
      {"redirect to a password elsewhere", "http://" + server.hostPort() + "/away", kLimit,
       R"(Get "ftp://v:xxxxx@127\.0\.0\.1/": unsupported protocol scheme "ftp")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpRequest req;
    req.method = "GET";
    req.url = c.url;
    base::Result<base::HttpResponse> resp = base::HttpClient(c.limit).send(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().message, MatchesRegex(c.expected));
    EXPECT_EQ(resp.error().message.find("s3cret"), std::string::npos);
    EXPECT_EQ(resp.error().message.find("hidden"), std::string::npos);
    base::Result<base::HttpRequest> built = base::newRequest("GET", c.url);
    if (!built) {
      EXPECT_EQ(built.error().message, resp.error().message);
    }
  }

  // So do the texts of references that cannot be resolved.
  base::Result<std::string> badBase = base::resolveReference("http://u:s3cret@[::1/", "x");
  ASSERT_FALSE(badBase.has_value());
  EXPECT_EQ(badBase.error().message, "parse \"http://u:xxxxx@[::1/\": Bad IPv6 address");
  base::Result<std::string> badRef = base::resolveReference("http://h/", "http://u:s3cret@h:99999/");
  ASSERT_FALSE(badRef.has_value());
  EXPECT_EQ(badRef.error().message,
            "parse \"http://u:xxxxx@h:99999/\": Port number was not a decimal number between 0 and 65535");

  // A body that fails after the status names the URL the same way.
  base::Result<base::HttpResponse> cut = get("http://" + at + "/cut");
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_EQ(cut->bodyError->message, "Get \"http://" + shown + "/cut\": transfer closed with 96 bytes remaining to read");
}

TEST(RedactUrlTest, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h/", "http://u:xxxxx@h/"},
      {"https://user:pa:ss@host:8443/a?b#c", "https://user:xxxxx@host:8443/a?b#c"},
      {"http://u:@h", "http://u:xxxxx@h"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/p@q:r", "http://h/p@q:r"},
      {"http://h/?u:p@q", "http://h/?u:p@q"},
      {"http://a:b@c:d@h/", "http://a:xxxxx@h/"},
      {"u:p@h/x", "u:xxxxx@h/x"},
      {"", ""},
      {"http://h:80/", "http://h:80/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(base::redactUrl(in), want);
  }
}

// An observer sees every hop; what the caller gets is the same with or
// without one.
TEST_F(HttpClientTest, ObserverSeesEachHopAndChangesNothing) {
  HttpServer server([](const ReceivedRequest& req) {
    return req.target == "/a" ? reply(302, "moved", {{"Location", "/b"}}) : reply(200, "body of b");
  });
  std::vector<base::HopTimings> hops;
  base::HttpClient observed(kLimit);
  observed.setObserver([&](const base::HopTimings& t) { hops.push_back(t); });
  base::Result<base::HttpRequest> req = base::newRequest("GET", server.url("/a"));
  ASSERT_TRUE(req.has_value());
  base::Result<base::HttpResponse> seen = observed.send(*req);
  base::Result<base::HttpResponse> plain = base::HttpClient(kLimit).send(*req);
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(seen->status, plain->status);
  EXPECT_EQ(seen->body, plain->body);
  EXPECT_EQ(seen->url, plain->url);

  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].url, server.url("/a"));
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[1].url, server.url("/b"));
  EXPECT_EQ(hops[1].status, 200);
  EXPECT_TRUE(hops[1].reusedConnection);
  for (const base::HopTimings& t : hops) {
    EXPECT_EQ(t.method, "GET");
    EXPECT_GE(t.total, t.firstByte);
    EXPECT_EQ(t.tlsHandshake.count(), 0);
    EXPECT_EQ(t.tlsProtocol, "");
    EXPECT_EQ(t.error, "");
  }

  // A scoped observer stands in for clients without their own; a failed
  // hop reports its error text.
  std::vector<base::HopTimings> scoped;
  {
    base::ScopedHopObserver scope([&](const base::HopTimings& t) { scoped.push_back(t); });
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/";
    base::Result<base::HttpResponse> failed = get(refused);
    ASSERT_FALSE(failed.has_value());
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].error, failed.error().message);
    EXPECT_EQ(scoped[0].status, 0);
  }
  ASSERT_TRUE(get(server.url("/b")).has_value());
  EXPECT_EQ(scoped.size(), 1u);
}

std::string waitForLines(const testsupport::NginxServer& nginx, size_t lines) {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = nginx.accessLog();
    if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(50ms);
  }
  return log;
}

class HttpClientNginxTest : public HttpClientTest {
 protected:
  static constexpr const char* kLocations = R"(
    location = /proto { return 200 "$server_protocol"; }
    location = /to-tls { return 302 https://localhost:{HTTPS_PORT}/proto; }
    location /files/ { gzip on; gzip_types text/plain; gzip_min_length 1; }
  )";
};

TEST_F(HttpClientNginxTest, TlsIsVerifiedAgainstTheConfiguredTrustAndSpeaksHttp2) {
  testsupport::NginxServer nginx(kLocations);
  testsupport::TempDir hashed;
  testsupport::TempDir empty;
  hashed.write("ca.pem", testsupport::readFile(nginx.caFile()));
  testsupport::ChildProcess rehash({{"openssl", "rehash", hashed.path()}, {}, "", "", ""});
  ASSERT_EQ(rehash.wait(30s), 0);

  struct Case {
    std::string name;
    std::string certFile;  // empty: unset
    std::string certDir;   // empty: unset
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"system store only", "", "", false},
      {"system bundle named", "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", false},
      {"own CA file", nginx.caFile(), "", true},
      {"own CA directory", "", hashed.path(), true},
      {"own CA file with an empty directory", nginx.caFile(), empty.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    if (c.certFile.empty())
      env.unset("SSL_CERT_FILE");
    else
      env.set("SSL_CERT_FILE", c.certFile);
    if (c.certDir.empty())
      env.unset("SSL_CERT_DIR");
    else
      env.set("SSL_CERT_DIR", c.certDir);
    base::Result<base::HttpResponse> resp = get(nginx.httpsUrl("/proto"));
    if (c.trusted) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message;
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "HTTP/2.0");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message, "Get \"" + nginx.httpsUrl("/proto") +
                                          "\": SSL certificate problem: unable to get local issuer certificate");
    }
  }

  // Plain HTTP stays HTTP/1.1; a redirect from it to TLS lands on HTTP/2.
  env_.set("SSL_CERT_FILE", nginx.caFile());
  base::Result<base::HttpResponse> plain = get(nginx.httpUrl("/proto"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->body, "HTTP/1.1");
  base::Result<base::HttpResponse> upgraded = get(nginx.httpUrl("/to-tls"));
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message;
  EXPECT_EQ(upgraded->body, "HTTP/2.0");
  EXPECT_EQ(upgraded->url, "https://localhost:" + std::to_string(nginx.httpsPort()) + "/proto");
}

// Which credential headers reach the last hop of a chain, by what the
// hops change: scheme, port, host.
TEST_F(HttpClientNginxTest, CredentialsOnRedirectsBySchemePortAndHost) {
  testsupport::NginxServer nginx(R"(
    location = /echo { return 200 "auth=$http_authorization token=$http_x_monitoring_agent_token"; }
    location = /same { return 302 /echo; }
    location = /to-https { return 302 https://127.0.0.1:{HTTPS_PORT}/echo; }
    location = /to-http { return 302 http://127.0.0.1:{HTTP_PORT}/echo; }
    location = /to-http-and-back { return 302 http://127.0.0.1:{HTTP_PORT}/to-https; }
    location = /to-localhost { return 302 http://localhost:{HTTP_PORT}/echo; }
    location = /to-localhost-tls { return 302 https://localhost:{HTTPS_PORT}/echo; }
  )");
  env_.set("SSL_CERT_FILE", nginx.caFile());
  const std::string both = "auth=Basic dTpw token=t0ken";
  const std::string none = "auth= token=";
  struct Case {
    std::string name;
    std::string url;
    std::string arrived;
  };
  const std::vector<Case> cases = {
      {"http, nothing changes", nginx.httpUrl("/same"), both},
      {"https, nothing changes", nginx.httpsUrl("/same"), both},
      {"http to https, port changes", nginx.httpUrl("/to-https"), both},
      {"https to https on the same port", nginx.httpsUrl("/to-https"), both},
      {"https to http, port changes", nginx.httpsUrl("/to-http"), none},
      {"https to http to https", nginx.httpsUrl("/to-http-and-back"), none},
      {"http, host changes", nginx.httpUrl("/to-localhost"), none},
      {"https, host changes", nginx.httpsUrl("/to-localhost-tls"), none},
      {"http to http on the same port", nginx.httpUrl("/to-http"), both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::HttpRequest> req = base::newRequest("GET", c.url);
    ASSERT_TRUE(req.has_value());
    req->setHeader("Authorization", "Basic dTpw");
    req->setHeader("x-monitoring-agent-token", "t0ken");
    base::Result<base::HttpResponse> resp = base::HttpClient(kLimit).send(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.arrived);
  }
}

TEST_F(HttpClientNginxTest, ObserverReportsTlsAndTheServerCertificate) {
  testsupport::NginxServer nginx(kLocations);
  env_.set("SSL_CERT_FILE", nginx.caFile());
  std::vector<base::HopTimings> hops;
  base::HttpClient client(kLimit);
  client.setObserver([&](const base::HopTimings& t) { hops.push_back(t); });
  for (int i = 0; i < 2; ++i) {
    base::Result<base::HttpRequest> req = base::newRequest("GET", nginx.httpsUrl("/proto"));
    ASSERT_TRUE(req.has_value());
    base::Result<base::HttpResponse> resp = client.send(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->body, "HTTP/2.0");
  }
  ASSERT_EQ(hops.size(), 2u);
  const base::HopTimings& first = hops[0];
  EXPECT_FALSE(first.reusedConnection);
  EXPECT_THAT(first.tlsProtocol, MatchesRegex("TLSv1\\.[23]"));
  EXPECT_GT(first.tlsHandshake.count(), 0);
  EXPECT_THAT(first.certSubject, HasSubstr("CN = 127.0.0.1"));
  EXPECT_THAT(first.certIssuer, HasSubstr("CN = Host Agent Test CA"));
  ASSERT_TRUE(first.certNotAfter.has_value()) << first.certExpiry;
  EXPECT_GT(*first.certNotAfter, std::chrono::system_clock::now());
  // The second request rides the kept connection: no handshake, no
  // certificate, the same protocol.
  EXPECT_TRUE(hops[1].reusedConnection);
  EXPECT_EQ(hops[1].tlsProtocol, first.tlsProtocol);
  EXPECT_EQ(hops[1].tlsHandshake.count(), 0);
}

TEST_F(HttpClientNginxTest, GzipIsOfferedAndDecoded) {
  testsupport::NginxServer nginx(kLocations);
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  nginx.writeFile("files/big.txt", text);
  env_.set("SSL_CERT_FILE", nginx.caFile());

  for (const std::string& url : {nginx.httpUrl("/files/big.txt"), nginx.httpsUrl("/files/big.txt")}) {
    SCOPED_TRACE(url);
    base::Result<base::HttpResponse> whole = get(url);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->body, text);
    EXPECT_FALSE(whole->truncated);
    // The limit counts decoded bytes.
    base::Result<base::HttpResponse> part = get(url, 65536);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_EQ(part->body, text.substr(0, 65536));
    EXPECT_TRUE(part->truncated);
    EXPECT_FALSE(part->bodyError.has_value());
  }
  // nginx logs a request once its stream is closed, which may be a moment
  // after the client has its answer.
  const std::string log = waitForLines(nginx, 4);
  EXPECT_EQ(log,
            "GET /files/big.txt HTTP/1.1 200 gzip\nGET /files/big.txt HTTP/1.1 200 gzip\n"
            "GET /files/big.txt HTTP/2.0 200 gzip\nGET /files/big.txt HTTP/2.0 200 gzip\n");
}

}  // namespace
