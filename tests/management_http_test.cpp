/*
 * Exercises the management HTTP probe helpers against local scripted servers. arrayLen and
 * firstItems trim JSON previews, and fetchJSON joins a path setting to an endpoint base. It sends
 * a GET with optional Basic credentials and follows redirects. It then turns the final answer into
 * either the first JSON value of its decoded body or an error text. readAnswer is the step that
 * reads a body that may have been cut at the size limit. Each case builds its own server and reads
 * back the requests that server recorded, so no state is shared between cases.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/http_client.h"
#include "base/json.h"
#include "probes/management_http.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace {

using base::Json;
using testsupport::HttpServer;
using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;

// Dereferences the parse result without a check, so it is only for literal texts that are valid
// JSON.
Json doc(const char* text) { return *base::parseJSON(text); }

// A non-array counts as length 0 and passes through firstItems unchanged. For arrays the count is
// clamped: asking for 10 items of [1,2,3] gives all three, and asking for 0 gives an empty array.
TEST(PreviewHelpers, ArrayLenAndFirstItems) {
  const Json three = doc("[1,2,3]");
  EXPECT_EQ(probes::arrayLen(three), 3);
  EXPECT_EQ(probes::arrayLen(doc("[]")), 0);
  for (const char* other : {"null", "{\"items\":[1,2]}", "\"abc\"", "7", "true"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(probes::arrayLen(doc(other)), 0);
    EXPECT_EQ(probes::firstItems(doc(other), 1), doc(other));
  }
  EXPECT_EQ(probes::firstItems(three, 2), doc("[1,2]"));
  EXPECT_EQ(probes::firstItems(three, 3), three);
  EXPECT_EQ(probes::firstItems(three, 10), three);
  EXPECT_EQ(probes::firstItems(three, 0), doc("[]"));
}

// A server answering every request with `reply`.
HttpServer serverReplying(ScriptedReply reply) {
  // The lambda captures the reply by value, so the server keeps its own copy after the caller's
  // goes out of scope.
  return HttpServer([reply](const ReceivedRequest&) { return reply; });
}

// The base ends in "/base/", so a relative path such as "doc" resolves to "/base/doc", while a
// path starting with "/" replaces it. The default empty config sends no credentials.
base::Result<Json> fetch(const HttpServer& server, const char* path, const Json& config = Json::object()) {
  const base::HttpClient client(std::chrono::milliseconds(5000));
  return probes::fetchJSON(client, server.url("/base/"), path, config);
}

// Leading white space is skipped, and whatever follows the first complete value is ignored, even
// text that is not JSON. A repeated key keeps its last value. A number beyond the signed 64-bit
// range comes back with its low digits rounded away.
TEST(FetchJSON, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
      {" \r\n{\"a\":1}\n<html>trailing</html>", R"({"a":1})"},
      {"[1,2] [3]", "[1,2]"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"12345678901234567890", "12345678901234567000"},
      {"null", "null"},
      {"\"text\" and more", "\"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpServer server = serverReplying(testsupport::reply(200, c.body));
    auto got = fetch(server, "doc");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*base::writeJSON(*got), c.want);
  }
}

// The JSON reader's words for an answer without JSON in front.
const std::string kNoValue =
    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";

// `text` compressed as a gzip member.
std::string gzipOf(const std::string& text) {
  // Zero-initialised so that deflateInit2 sees null allocator fields and uses zlib's default
  // allocation.
  z_stream z{};
  // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of a bare zlib
  // stream.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case output size, so one deflate call with Z_FINISH can complete
  // the stream; the string is then cut to total_out.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An array of zeros whose text is just over `size` bytes.
std::string zerosOver(size_t size) {
  // Appends "0," until the text reaches size, then closes with "0]". For size 5 the text goes "[",
  // "[0,", "[0,0," and ends as "[0,0,0]", seven bytes.
  std::string text = "[";
  // The text ends at most three bytes past size, so eight spare bytes keep the loop from
  // reallocating.
  text.reserve(size + 8);
  while (text.size() < size) text += "0,";
  return text + "0]";
}

// The limit applies to the bytes after gzip decoding, not to the compressed size on the wire. A
// text that runs past it fails with the transport-style error. An array of many small values fails
// with the JSON reader's budget error instead. A value that closes within the limit is returned
// whatever follows it.
TEST(FetchJSON, AnswersAreReadUpToTheirDecodedLimit) {
  // A text is checked as it is read, so one that runs past the limit fails
  // at the limit.
  const std::string tooLong = "\"" + std::string(probes::kAnswerBodyLimit, 'a') + "\"";
  // The value closes after eleven bytes, so the spaces and "tail" beyond the limit are never
  // needed.
  const std::string valueThenTail = R"({"a":[1,2]})" + std::string(probes::kAnswerBodyLimit, ' ') + "tail";
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    std::string want;  // the document written, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"gzip of a text past the limit", gzipOf(tooLong), true, "answer body exceeds the limit of 33554432 bytes",
       false},
      // An array of small values runs out of budget before it reaches the
      // limit.
      {"gzip of an array near the limit", gzipOf(zerosOver(probes::kAnswerBodyLimit - 16)), true,
       "json: values to keep exceed the limit of 33554432 bytes", false},
      // A value that ends within the limit is the document, whatever follows.
      {"value then a long tail", gzipOf(valueThenTail), true, R"({"a":[1,2]})", true},
      {"gzip of a small value", gzipOf(R"([1,{"b":null}])"), true, R"([1,{"b":null}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = testsupport::reply(200, c.body);
    // Marks the body as gzip so that the client decodes it before the JSON reader sees it.
    if (c.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
    HttpServer server = serverReplying(reply);
    auto got = fetch(server, "doc");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*base::writeJSON(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Budget errors from the JSON reader start with "json:" and come through bare. The other
      // failing case carries the "Get" prefix with the resolved request URL.
      const std::string prefix = c.want.starts_with("json:") ? "" : "Get \"" + server.url("/base/doc") + "\": ";
      EXPECT_EQ(got.error().message, prefix + c.want);
    }
  }
}

// The second argument tells whether the body was cut at the size limit. A cut only matters when
// parsing reaches the end of the text. "[1,2] [3" yields [1,2] because the first value closes
// before the cut. "[1,2" becomes the limit error. The same text uncut, or a syntax error such as
// "[1,x" that appears before the end, keeps the reader's own message.
TEST(ReadAnswer, ACutBodyFailsOnlyWhenTheValueRunsIntoTheCut) {
  // All four calls share one budget; the tiny documents stay far below its 1 << 20 bytes.
  base::JsonBudget budget(1 << 20);
  auto whole = probes::readAnswer("[1,2] [3", true, "http://h/x", base::JsonKeep::Whole, 0, budget);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*base::writeJSON(whole->value), "[1,2]");
  auto cut = probes::readAnswer("[1,2", true, "http://h/x", base::JsonKeep::Whole, 0, budget);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "Get \"http://h/x\": answer body exceeds the limit of 33554432 bytes");
  auto notCut = probes::readAnswer("[1,2", false, "http://h/x", base::JsonKeep::Whole, 0, budget);
  ASSERT_FALSE(notCut.has_value());
  EXPECT_EQ(notCut.error().message, base::parseFirstJSON("[1,2").error().message);
  auto bad = probes::readAnswer("[1,x", true, "http://h/x", base::JsonKeep::Whole, 0, budget);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, base::parseFirstJSON("[1,x").error().message);
}

TEST(FetchJSON, BodiesThatDoNotStartWithJsonFailWithTheReadersText) {
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"", "parse error at line 1, column 1: " + kNoValue},
      {"  \n\t", "parse error at line 2, column 2: " + kNoValue},
      {"<!DOCTYPE html><html><body>Login</body></html>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"{\"a\":", "parse error at line 1, column 6: " + kNoValue},
      {"[1,2", "parse error at line 1, column 5: syntax error while parsing array - unexpected end of input; expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpServer server = serverReplying(testsupport::reply(200, c.body));
    auto got = fetch(server, "doc");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// An error status such as 400, 401, 404 or 503 becomes "HTTP_<status>: " followed by the body.
// White space, including multi-byte Unicode spaces, is trimmed from both ends, and a blank or
// empty body leaves just the prefix.
TEST(FetchJSON, ErrorStatusesCarryTheTrimmedBody) {
  const std::string big = " \n" + std::string(20000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {401, "  \r\n ", "HTTP_401: "},
      {401, "", "HTTP_401: "},
      {404, "\t{\"error\":\"Object Not Found\",\"reason\":\"Not Found\"}\n",
       "HTTP_404: {\"error\":\"Object Not Found\",\"reason\":\"Not Found\"}"},
      {400, "\xe3\x80\x80" "bad request\xc2\xa0", "HTTP_400: bad request"},
      // Only the first 16384 bytes count: the two blanks and 16382 letters.
      {503, big, "HTTP_503: " + std::string(16382, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 40));
    HttpServer server = serverReplying(testsupport::reply(c.status, c.body));
    auto got = fetch(server, "doc");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// An error answer is read only up to the bytes its text uses: a server that
// announces a huge body and then stalls does not hold the probe until the
// time limit.
TEST(FetchJSON, ErrorBodyIsReadOnlyUpToItsLimit) {
  // Content-Length promises far more than the 20000 bytes sent, yet the message keeps exactly
  // 16384 of them. The 15 s bound sits below the 20 s client timeout, so the check fails if the
  // client waited for the rest.
  ScriptedReply stall;
  stall.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000000\r\n\r\n" + std::string(20000, 'e');
  HttpServer server = serverReplying(stall);
  const base::HttpClient client(std::chrono::milliseconds(20000));
  const auto start = std::chrono::steady_clock::now();
  auto got = probes::fetchJSON(client, server.url("/base/"), "doc", Json::object());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "HTTP_500: " + std::string(16384, 'e'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// The 301's relative Location is resolved against the endpoint's server, and the 200 found there
// is what gets parsed.
TEST(FetchJSON, FollowsRedirectsAndJudgesTheFinalAnswer) {
  HttpServer server([](const ReceivedRequest& req) {
    if (req.target == "/base/old") return testsupport::reply(301, "", {{"Location", "/new/doc"}});
    if (req.target == "/new/doc") return testsupport::reply(200, "{\"moved\":true}");
    return testsupport::reply(404, "nothing at " + req.target);
  });
  auto got = fetch(server, "old");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, doc("{\"moved\":true}"));

  // A 304 reaches the reader and has no JSON.
  HttpServer notModified = serverReplying(testsupport::reply(304));
  auto none = fetch(notModified, "doc");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "parse error at line 1, column 1: " + kNoValue);
}

// The Authorization header appears only when authUsername and authPassword are both present and
// not blank. A missing password or one of only spaces sends none. The path "/api/overview"
// replaces "/base/", as the target check shows.
TEST(FetchJSON, SendsBasicAuthorizationOnlyWithBothCredentials) {
  struct Case {
    const char* config;
    const char* want;  // nullptr: no header
  };
  const Case cases[] = {
      {R"({"authUsername":"guest","authPassword":"guest"})", "Basic Z3Vlc3Q6Z3Vlc3Q="},
      {R"({"authUsername":" admin ","authPassword":" s3cr:t "})", "Basic YWRtaW46czNjcjp0"},
      {R"({"authUsername":"guest"})", nullptr},
      {R"({"authUsername":"guest","authPassword":"   "})", nullptr},
      {"{}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    HttpServer server = serverReplying(testsupport::reply(200, "{}"));
    ASSERT_TRUE(fetch(server, "/api/overview", doc(c.config)).has_value());
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/overview");
    const std::string* auth = reqs[0].header("Authorization");
    if (c.want == nullptr) {
      // The streamed text is only evaluated when the check fails, which is when auth is not null.
      EXPECT_EQ(auth, nullptr) << *auth;
    } else {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, c.want);
    }
  }
}

// A path setting that is a whole URL may name any host: the credentials go
// only where redirects would carry them (the endpoint's host or one of its
// subdomains, any port). Names under "localhost" resolve to loopback.
TEST(FetchJSON, CredentialsGoOnlyToTheEndpointsHostAndItsSubdomains) {
  // Host names are compared without regard to case, as the mq.LOCALHOST row shows. A subdomain of
  // the endpoint gets credentials while a parent domain does not. A path starting with "//" is
  // taken as naming a host, not as an absolute path.
  struct Case {
    const char* label;
    const char* endpointHost;
    const char* path;  // "OTHER" stands for the second server's port
    bool credentials;
  };
  const Case cases[] = {
      {"absolute path", "127.0.0.1", "/api/overview", true},
      {"same host, other port", "127.0.0.1", "http://127.0.0.1:OTHER/api/overview", true},
      {"other host", "127.0.0.1", "http://localhost:OTHER/api/overview", false},
      {"other host without scheme", "127.0.0.1", "//localhost:OTHER/api/overview", false},
      {"subdomain", "localhost", "http://mq.LOCALHOST:OTHER/api/overview", true},
      {"parent domain", "mq.localhost", "http://localhost:OTHER/api/overview", false},
  };
  const Json config = doc(R"({"authUsername":"guest","authPassword":"guest"})");
  const base::HttpClient client(std::chrono::milliseconds(5000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServer endpoint = serverReplying(testsupport::reply(200, "{}"));
    HttpServer other = serverReplying(testsupport::reply(200, "{}"));
    std::string path = c.path;
    // Swaps the placeholder for the second server's port, which is only known once that server is
    // listening.
    if (const size_t at = path.find("OTHER"); at != std::string::npos) {
      path.replace(at, 5, std::to_string(other.port()));
    }
    // The base uses the case's host name, so "localhost" names also reach the loopback servers.
    const std::string base = std::string("http://") + c.endpointHost + ":" + std::to_string(endpoint.port()) + "/";
    auto got = probes::fetchJSON(client, base, path, config);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // A path with a single leading slash stays on the endpoint's server. A path with a scheme or a
    // leading "//" names the other server, and the one request must have landed there.
    const std::vector<ReceivedRequest> reqs = path[0] == '/' && path[1] != '/' ? endpoint.requests() : other.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/overview");
    const std::string* auth = reqs[0].header("Authorization");
    if (c.credentials) {
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(*auth, "Basic Z3Vlc3Q6Z3Vlc3Q=");
    } else {
      EXPECT_EQ(auth, nullptr) << *auth;
    }
  }
}

// A closed port makes the connection fail, and the message begins with the "Get" prefix and the
// joined URL. A non-HTTP scheme fails with a fixed text that names the scheme.
TEST(FetchJSON, NoResponseAndUnfetchableUrlsAreErrors) {
  const base::HttpClient client(std::chrono::milliseconds(2000));
  const testsupport::ClosedPort closed;
  const std::string base = "http://127.0.0.1:" + closed.text() + "/";
  auto refused = probes::fetchJSON(client, base, "/api/overview", Json::object());
  ASSERT_FALSE(refused.has_value());
  // rfind starting at position 0 can only match at the start, so comparing its result with 0
  // checks a prefix; the remainder of the message is not compared.
  EXPECT_EQ(refused.error().message.rfind("Get \"" + base + "api/overview\": ", 0), 0u) << refused.error().message;

  auto ftp = probes::fetchJSON(client, base, "ftp://127.0.0.1/x", Json::object());
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().message, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
