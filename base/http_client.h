// The agent's HTTP client, on libcurl.
//
// Every client of the process shares one pool of kept-alive connections,
// DNS answers and TLS sessions (the curl share held by CurlGlobal, which the
// program's main makes before any client sends). Each client keeps one
// transfer handle for all its requests and has its own overall limit that
// covers name resolution, connecting, TLS, sending, every redirect hop and
// reading the body. Redirects are followed by the client itself, at most 10;
// "Authorization" and "x-monitoring-agent-token" go along only while every
// hop stays on the first URL's host or one of its subdomains (port ignored)
// and no hop has gone from https to http. gzip is offered and decoded (sizes
// count decoded bytes); proxies come from the usual environment variables,
// upper-case HTTP_PROXY included unless REQUEST_METHOD is set; HTTP/2 is used
// where a TLS server offers it; certificates are verified against the system
// trust store, or against SSL_CERT_FILE / SSL_CERT_DIR when those are set.
// Only http and https URLs are fetched. No User-Agent is sent. Nothing is
// ever written to stdout.
//
// Error texts name the method and the URL, with a password in the URL shown
// as "xxxxx": `Get "http://127.0.0.1:9/": <cause>`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/scoped_observer.h"

namespace base {

namespace detail {
class HttpTransfer;
}  // namespace detail

// The process-wide libcurl state: global initialisation, the one share
// (connections, DNS answers, TLS sessions) every client uses and the one
// multi handle that runs their transfers. Exactly one
// lives at a time, made by main before the first request and kept until the
// end; a client that sends while none lives fails with "HTTP client could not
// be initialised". Not copyable or movable.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  // False when libcurl could not be initialised.
  bool ready() const { return share_ != nullptr; }

 private:
  bool initialised_ = false;
  void* share_ = nullptr;  // CURLSH*
  void* multi_ = nullptr;  // CURLM*: runs every transfer (none: each runs alone)
};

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

// What one hop of a request took, for an observer (see setObserver). Phase
// durations are measured by libcurl from the start of the hop; a phase that
// did not happen (no TLS on http, nothing to connect on a reused connection)
// is 0.
struct HopTimings {
  std::string method;  // of this hop: "GET"
  std::string url;     // of this hop, with a password shown as "xxxxx"
  long status = 0;     // 0 when no response header arrived
  bool reusedConnection = false;
  std::chrono::microseconds nameLookup{0};    // start -> name resolved
  std::chrono::microseconds connect{0};       // name resolved -> TCP connected
  std::chrono::microseconds tlsHandshake{0};  // TCP connected -> TLS done
  std::chrono::microseconds firstByte{0};     // connected (TLS done) -> first answer byte
  std::chrono::microseconds total{0};         // start -> hop finished
  // TLS hops only: the protocol ("TLSv1.3") and, when the hop made a new
  // connection, the server certificate's subject, issuer and end of
  // validity as libcurl words them ("Jan  1 00:00:00 2030 GMT"), the end
  // also as a time when it can be read.
  std::string tlsProtocol;
  std::string certSubject;
  std::string certIssuer;
  std::string certExpiry;
  std::optional<std::chrono::system_clock::time_point> certNotAfter;
  // The hop's error text when it brought no usable response, else empty.
  std::string error;
};

// Called after each hop of a request, on the sending thread. An observer
// only watches: the request, its response and its error texts are the same
// with or without one.
using HopObserver = std::function<void(const HopTimings&)>;

// While it lives, every client on this thread that has no observer of its
// own reports its hops to the scope's observer.
using ScopedHopObserver = ScopedObserver<HopTimings>;

inline constexpr size_t kNoBodyLimit = std::numeric_limits<size_t>::max();

// The longest redirect Location followed; a longer one fails the hop.
inline constexpr size_t kMaxLocationBytes = 64 * 1024;

class HttpClient {
 public:
  // `timeout` is the overall limit of one send(); a limit of 0 or less lets
  // nothing through, one beyond about 31 years is cut to that.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Reports every hop of this client's requests to `observer` (none: the
  // thread's ScopedHopObserver, if any). Setting one makes libcurl collect
  // certificate details, which it does not otherwise.
  void setObserver(HopObserver observer);

  // Sends `req`. An error means no response came back (resolution, refused
  // or reset connection, TLS, the overall limit before a response, more than
  // 10 redirects, a redirect Location over kMaxLocationBytes, an unsupported
  // scheme). Otherwise the final response. A final answer with a status of
  // 400 or more is read up to `errorBodyLimit` bytes instead of `bodyLimit`.
  // One client sends one request at a time.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& req, size_t bodyLimit = kNoBodyLimit,
                                          size_t errorBodyLimit = kNoBodyLimit) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  HopObserver observer_;
  // The kept transfer handle, made on the first send. send() is const for
  // its callers; the handle is working state, not part of the client's
  // value.
  mutable std::unique_ptr<detail::HttpTransfer> transfer_;
};

}  // namespace base
