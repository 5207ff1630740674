// The agent's HTTP client, on libcurl.
//
// Every client of the process shares one pool of kept-alive connections,
// DNS answers and TLS sessions (one curl share, made on first use and kept
// for the life of the process). Each client has its own overall limit that
// covers name resolution, connecting, TLS, sending, every redirect hop and
// reading the body. Redirects are followed by the client itself, at most 10;
// "Authorization" and "x-monitoring-agent-token" go along only while every
// hop stays on the first URL's host or one of its subdomains (port ignored).
// gzip is offered and decoded (sizes count decoded bytes); proxies come from
// the usual environment variables; HTTP/2 is used where a TLS server offers
// it; certificates are verified against the system trust store, or against
// SSL_CERT_FILE / SSL_CERT_DIR when those are set. Only http and https URLs
// are fetched. No User-Agent is sent. Nothing is ever written to stdout.
//
// Error texts name the method and the URL: `Get "http://127.0.0.1:9/": <cause>`.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// One request, not yet sent.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  // Sent with its length declared in advance; none means no body.
  std::optional<std::string> body;
  // In the order set; names compare ignoring letter case.
  std::vector<std::pair<std::string, std::string>> headers;

  // Sets `name`, replacing any earlier value.
  void setHeader(std::string_view name, std::string value);
  // The value of `name`, or nullptr.
  const std::string* header(std::string_view name) const;
};

// True when `host` is `first` or one of its subdomains ("api.example.com"
// under "example.com"), letter case ignored; both are host names without a
// port. The rule by which credentials follow redirects, and by which the
// management probes send them to a resolved path.
bool sameOrSubdomain(std::string_view host, std::string_view first);

// Builds a request for `url`; fails with the client's text when the URL
// cannot be parsed or its scheme is not http or https.
[[nodiscard]] Result<HttpRequest> newRequest(std::string method, std::string url,
                                             std::optional<std::string> body = std::nullopt);

struct HttpResponse {
  long status = 0;
  // The decoded body bytes read, at most the limit given to send().
  std::string body;
  // Reading stopped at the limit; the rest was neither read nor counted.
  bool truncated = false;
  // Set when reading the body failed after the status arrived (connection
  // cut, overall limit reached); `body` holds the bytes read until then.
  std::optional<Error> bodyError;
  // The URL of the final hop.
  std::string url;
};

// "HTTP_<status>: <body with white space trimmed from both ends>", the error
// text of an answer with a status of 400 or more.
std::string statusErrorText(long status, std::string_view body);

inline constexpr size_t kNoBodyLimit = std::numeric_limits<size_t>::max();

class HttpClient {
 public:
  // `timeout` is the overall limit of one send(); a limit of 0 or less lets
  // nothing through, one beyond about 31 years is cut to that.
  explicit HttpClient(std::chrono::milliseconds timeout);

  // Sends `req`. An error means no response came back (resolution, refused
  // or reset connection, TLS, the overall limit before a response, more than
  // 10 redirects, an unsupported scheme). Otherwise the final response.
  // A final answer with a status of 400 or more is read up to
  // `errorBodyLimit` bytes instead of `bodyLimit`.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& req, size_t bodyLimit = kNoBodyLimit,
                                          size_t errorBodyLimit = kNoBodyLimit) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace base
