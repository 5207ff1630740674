#include "base/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "base/text.h"
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// libcurl refuses a response header line longer than this (its
// CURL_MAX_HTTP_HEADER) before the line reaches the client, and reports it
// only as running out of memory.
constexpr size_t kCurlHeaderLineLimit = 100 * 1024;
constexpr std::chrono::milliseconds kMaxTimeout{1'000'000'000'000};

// Headers that carry credentials: sent only while every hop stays on the
// first URL's host or one of its subdomains and no hop went from https to
// plain http.
constexpr std::array<std::string_view, 2> kCredentialHeaders = {"Authorization", "x-monitoring-agent-token"};

// The share of the live CurlGlobal; the process sends on one thread at a
// time, so the share needs no lock callbacks.
CURLSH* gShare = nullptr;

// The multi handle of the live CurlGlobal, which runs every transfer.
// curl_easy_perform() would give each easy handle a multi handle of its own
// on its first transfer (a socket pair and its flags, then their teardown
// with the handle), which a probe making a client per job would pay on
// every job. A second thread sending while one transfer runs here uses
// curl_easy_perform() instead.
CURLM* gMulti = nullptr;
std::mutex gMultiMutex;

// Runs the transfer of `h` to its end, as curl_easy_perform() does.
CURLcode performTransfer(CURL* h) {
  std::unique_lock<std::mutex> lock(gMultiMutex, std::try_to_lock);
  if (!lock.owns_lock() || gMulti == nullptr) return curl_easy_perform(h);
  CURLMcode mc = curl_multi_add_handle(gMulti, h);
  if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  int running = 1;
  while (true) {
    mc = curl_multi_perform(gMulti, &running);
    if (mc != CURLM_OK || running == 0) break;
    // Waits for the transfer's sockets or libcurl's next timer, whichever
    // comes first; the transfer's own time limit ends it.
    mc = curl_multi_poll(gMulti, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(gMulti, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  curl_multi_remove_handle(gMulti, h);
  return rc;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool isCredentialHeader(std::string_view name) {
  return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                     [&](std::string_view h) { return equalsIgnoreCase(h, name); });
}

// Owner of a libcurl header list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  void clear() {
    curl_slist_free_all(list_);
    list_ = nullptr;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// "GET" -> "Get", as error texts name the method.
std::string methodWord(std::string_view method) {
  std::string out = lowerCopy(method.empty() ? std::string_view("GET") : method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Every client error is built here: `Get "http://host/": cause`, the URL
// without its password.
Error requestError(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text = methodWord(method);
  text += " \"";
  text += redactUrl(url);
  text += "\": ";
  text += cause;
  return Error{std::move(text)};
}

// "overall time limit of N ms exceeded", followed by `detail` when given:
// " (libcurl's words)" or " while reading the body (...)".
std::string timeLimitText(std::chrono::milliseconds limit, std::string_view detail = {}) {
  char head[96];
  std::snprintf(head, sizeof head, "overall time limit of %lld ms exceeded", static_cast<long long>(limit.count()));
  return head + std::string(detail);
}

// Parses `text` into `url` and checks that it is an http or https URL;
// `scheme` receives its scheme in lower case.
Status parseHttpUrl(std::string_view method, const std::string& text, Url& url, std::string& scheme) {
  const CURLUcode rc = url.set(text, CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME) {
    // Tell a URL without any scheme ("example.com/path") from a malformed
    // one: the former parses once a default scheme is allowed.
    Url probe;
    if (text.empty() || probe.set(text, CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) == CURLUE_OK) {
      return std::unexpected(requestError(method, text, "unsupported protocol scheme \"\""));
    }
  }
  if (rc != CURLUE_OK) return std::unexpected(requestError(method, text, curl_url_strerror(rc)));
  scheme = lowerCopy(url.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(requestError(method, text, "unsupported protocol scheme \"" + scheme + "\""));
  }
  return {};
}

}  // namespace

bool sameOrSubdomain(std::string_view host, std::string_view first) {
  const std::string h = lowerCopy(host);
  const std::string f = lowerCopy(first);
  if (f.empty()) return false;
  if (h == f) return true;
  return h.size() > f.size() + 1 && h.compare(h.size() - f.size(), f.size(), f) == 0 &&
         h[h.size() - f.size() - 1] == '.';
}

namespace {

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl ignores upper-case HTTP_PROXY on purpose: in a CGI program a
// request header "Proxy:" arrives as that variable. The agent is no CGI
// program, so it honours HTTP_PROXY for http URLs when http_proxy is not
// set, unless REQUEST_METHOD says it runs as one after all.
const char* upperCaseHttpProxy() {
  if (std::getenv("http_proxy") != nullptr) return nullptr;
  const char* method = std::getenv("REQUEST_METHOD");
  if (method != nullptr && *method != '\0') return nullptr;
  const char* proxy = std::getenv("HTTP_PROXY");
  return proxy != nullptr && *proxy != '\0' ? proxy : nullptr;
}

// The settings of every hop, whatever its method.
void setCommonOptions(CURL* h, long timeoutMs) {
  curl_easy_setopt(h, CURLOPT_SHARE, gShare);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Like other programs on the host, honour an explicit trust bundle or
  // directory; otherwise libcurl's system store applies.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

// Method and body of one hop.
void setMethodAndBody(CURL* h, const std::string& method, const std::optional<std::string>& body) {
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    return;
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // A POST without body still declares its length: Content-Length: 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// "Name: value"; libcurl sends an empty value only in the form "Name;".
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

std::chrono::microseconds infoMicros(CURL* h, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(h, what, &us);
  return std::chrono::microseconds(us);
}

// "Jan  1 00:00:00 2030 GMT" as a time; none when it does not read so.
std::optional<std::chrono::system_clock::time_point> parseCertTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The redirect state carried from one hop to the next.
struct Chain {
  std::string method;
  std::optional<std::string> body;
  std::string url;
  std::string firstHost;
  std::string scheme;  // of the previous hop
  bool credentialsAllowed = true;
  bool contentHeadersDropped = false;
};

}  // namespace

namespace detail {

// The client's kept easy handle with everything libcurl points into (error
// buffer, header list, body). libcurl keeps pointers to these members, so a
// Transfer lives on the heap and is never moved or copied.
class HttpTransfer {
 public:
  HttpTransfer() : handle_(curl_easy_init()) { errorBuffer_[0] = '\0'; }
  ~HttpTransfer() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  CURL* handle() const { return handle_; }
  HeaderList& headers() { return headers_; }

  // Readies the handle for a new hop: every option back to its default (the
  // connection pool and caches stay), this hop's state cleared.
  void startHop(size_t bodyLimit, size_t errorBodyLimit, bool observed) {
    curl_easy_reset(handle_);
    headers_.clear();
    body_.clear();
    errorBuffer_[0] = '\0';
    limit_ = bodyLimit;
    errorLimit_ = errorBodyLimit;
    observed_ = observed;
    truncated_ = false;
    headersDone_ = false;
    hasLocation_ = false;
    discard_ = false;
    locationTooLong_ = 0;
    status_ = 0;
    tlsProtocol_.clear();
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    if (observed) curl_easy_setopt(handle_, CURLOPT_CERTINFO, 1L);
  }

  CURLcode perform() { return performTransfer(handle_); }

  // libcurl's text for `rc`: the error buffer, or the generic text.
  std::string cause(CURLcode rc) const {
    std::string_view text(errorBuffer_.data());
    text = trimLine(text);
    return text.empty() ? std::string(curl_easy_strerror(rc)) : std::string(text);
  }

  // The header block of a final (non-1xx) response has arrived.
  bool responseArrived() const { return headersDone_; }
  long status() const { return status_; }
  bool hasLocation() const { return hasLocation_; }
  // The size of a redirect Location refused for its length, else 0.
  size_t locationTooLong() const { return locationTooLong_; }
  bool truncated() const { return truncated_; }
  std::string takeBody() { return std::move(body_); }

  // The timings and TLS details of the hop just performed.
  HopTimings timings(const std::string& method, const std::string& url) const {
    HopTimings t;
    t.method = method;
    t.url = redactUrl(url);
    t.status = headersDone_ ? status_ : 0;
    long connects = 0;
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects);
    t.reusedConnection = connects == 0;
    const auto lookup = infoMicros(handle_, CURLINFO_NAMELOOKUP_TIME_T);
    const auto connected = infoMicros(handle_, CURLINFO_CONNECT_TIME_T);
    const auto tls = infoMicros(handle_, CURLINFO_APPCONNECT_TIME_T);
    const auto first = infoMicros(handle_, CURLINFO_STARTTRANSFER_TIME_T);
    const auto zero = std::chrono::microseconds(0);
    t.nameLookup = lookup;
    t.connect = std::max(zero, connected - lookup);
    t.tlsHandshake = tls > zero ? std::max(zero, tls - connected) : zero;
    t.firstByte = first > zero ? std::max(zero, first - std::max(connected, tls)) : zero;
    t.total = infoMicros(handle_, CURLINFO_TOTAL_TIME_T);
    t.tlsProtocol = tlsProtocol_;
    curl_certinfo* certs = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_CERTINFO, &certs) == CURLE_OK && certs != nullptr &&
        certs->num_of_certs > 0) {
      for (const curl_slist* s = certs->certinfo[0]; s != nullptr; s = s->next) {
        const std::string_view field(s->data);
        const auto take = [&](std::string_view name, std::string& out) {
          if (field.substr(0, name.size()) == name) out = std::string(field.substr(name.size()));
        };
        take("Subject:", t.certSubject);
        take("Issuer:", t.certIssuer);
        take("Expire date:", t.certExpiry);
      }
      if (!t.certExpiry.empty()) t.certNotAfter = parseCertTime(t.certExpiry);
    }
    return t;
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t len = size * count;
    // The body of a redirect that will be followed is read and dropped, so
    // its connection can carry the next hop.
    if (t->discard_) return len;
    const size_t room = t->limit_ - t->body_.size();
    if (len <= room) {
      t->body_.append(data, len);
      return len;
    }
    // Past the limit: keep what fits and stop the transfer (a short count).
    t->body_.append(data, room);
    t->truncated_ = true;
    return room;
  }

  // libcurl parses the status and the header fields; this only notes, at
  // the blank line that ends a block, what the final block says.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t len = size * count;
    if (!trimLine(std::string_view(data, len)).empty()) return len;
    long code = 0;
    curl_easy_getinfo(t->handle_, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // the end of an interim 1xx block
    t->status_ = code;
    t->headersDone_ = true;
    curl_header* location = nullptr;
    size_t locationSize = 0;
    if (curl_easy_header(t->handle_, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
      locationSize = trimLine(location->value).size();
    }
    t->hasLocation_ = locationSize > 0;
    const bool redirect = isFollowedRedirect(code) && t->hasLocation_;
    if (redirect && locationSize > kMaxLocationBytes) {
      t->locationTooLong_ = locationSize;
      return 0;  // ends the transfer
    }
    t->discard_ = redirect;
    if (code >= 400) t->limit_ = std::min(t->limit_, t->errorLimit_);
    if (t->observed_) t->noteTlsProtocol();
    return len;
  }

  // The connection's TLS protocol, asked while the transfer runs (the only
  // time libcurl promises the TLS object is there).
  void noteTlsProtocol() {
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return;
    if (info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) return;
    tlsProtocol_ = ::SSL_get_version(static_cast<const SSL*>(info->internals));
  }

  CURL* handle_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
  HeaderList headers_;
  std::string body_;
  size_t limit_ = kNoBodyLimit;
  size_t errorLimit_ = kNoBodyLimit;
  bool observed_ = false;
  bool truncated_ = false;
  bool headersDone_ = false;
  bool hasLocation_ = false;
  bool discard_ = false;
  size_t locationTooLong_ = 0;
  long status_ = 0;
  std::string tlsProtocol_;
};

}  // namespace detail

using detail::HttpTransfer;

CurlGlobal::CurlGlobal() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  initialised_ = true;
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
  gShare = share;
  multi_ = curl_multi_init();
  {
    std::lock_guard<std::mutex> lock(gMultiMutex);
    gMulti = static_cast<CURLM*>(multi_);
  }
}

CurlGlobal::~CurlGlobal() {
  if (multi_ != nullptr) {
    {
      std::lock_guard<std::mutex> lock(gMultiMutex);
      if (gMulti == multi_) gMulti = nullptr;
    }
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
  }
  if (share_ != nullptr) {
    if (gShare == share_) gShare = nullptr;
    curl_share_cleanup(static_cast<CURLSH*>(share_));
  }
  if (initialised_) curl_global_cleanup();
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
  headers.erase(
      std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); }),
      headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

Result<HttpRequest> newRequest(std::string method, std::string url, std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  Url parsed;
  std::string scheme;
  if (Status s = parseHttpUrl(method, url, parsed, scheme); !s) return std::unexpected(s.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

// Limits beyond about 31 years are cut to that, so the deadline on the
// steady clock (nanoseconds in 64 bits) cannot overflow.
HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(std::min(timeout, kMaxTimeout)) {}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

void HttpClient::setObserver(HopObserver observer) { observer_ = std::move(observer); }

namespace {

// What became of one hop.
enum class HopEnd { kFailed, kRedirect, kFinal };

// Sets up the transfer for the hop to `parsed` (the URL `chain.url`): the
// common options, the time left, method, body and the headers the chain
// still allows.
Status setUpHop(HttpTransfer& t, const HttpRequest& req, const Chain& chain, const Url& parsed,
                std::chrono::milliseconds left, const std::string& firstMethod) {
  CURL* h = t.handle();
  setCommonOptions(h, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  if (chain.scheme == "http") {
    if (const char* proxy = upperCaseHttpProxy()) curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  }
  setMethodAndBody(h, chain.method, chain.body);
  for (const auto& [name, value] : req.headers) {
    if (isCredentialHeader(name) && !chain.credentialsAllowed) continue;
    if (chain.contentHeadersDropped &&
        (equalsIgnoreCase(name, "Content-Type") || equalsIgnoreCase(name, "Content-Length"))) {
      continue;
    }
    if (!t.headers().append(headerLine(name, value))) {
      return std::unexpected(requestError(firstMethod, chain.url, "out of memory"));
    }
  }
  // A body goes out at once, without waiting for "100 Continue".
  if (chain.body && !t.headers().append("Expect:")) {
    return std::unexpected(requestError(firstMethod, chain.url, "out of memory"));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers().get());
  return {};
}

// Decides what the hop performed with result `rc` amounts to; `error` gets
// the text of a failed one.
HopEnd judgeHop(const HttpTransfer& t, CURLcode rc, std::chrono::milliseconds limit,
                const std::string& firstMethod, const std::string& url, Error& error) {
  if (const size_t size = t.locationTooLong(); size > 0) {
    char cause[128];
    std::snprintf(cause, sizeof cause, "redirect Location of %zu bytes exceeds the limit of %zu bytes", size,
                  kMaxLocationBytes);
    error = requestError(firstMethod, url, cause);
    return HopEnd::kFailed;
  }
  const bool stoppedAtLimit = rc == CURLE_WRITE_ERROR && t.truncated();
  // A redirect counts as a response only once it was read whole: only then
  // does libcurl hand over the next URL.
  const bool redirecting = t.responseArrived() && isFollowedRedirect(t.status()) && t.hasLocation();
  if (rc != CURLE_OK && !stoppedAtLimit && (!t.responseArrived() || redirecting)) {
    std::string cause = t.cause(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) cause = timeLimitText(limit, " (" + cause + ")");
    if (rc == CURLE_OUT_OF_MEMORY && !t.responseArrived()) {
      char text[96];
      std::snprintf(text, sizeof text, "response header line longer than %zu bytes", kCurlHeaderLineLimit);
      cause = text;
    }
    error = requestError(firstMethod, url, cause);
    return HopEnd::kFailed;
  }
  if (!t.responseArrived()) {
    error = requestError(firstMethod, url, "connection closed before the response header was complete");
    return HopEnd::kFailed;
  }
  return redirecting ? HopEnd::kRedirect : HopEnd::kFinal;
}

// Moves the chain on to the redirect target of the hop just read; fails
// past the tenth redirect.
Status nextHop(Chain& chain, const HttpTransfer& t, int redirects, const std::string& firstMethod) {
  char* next = nullptr;
  curl_easy_getinfo(t.handle(), CURLINFO_REDIRECT_URL, &next);
  if (next == nullptr) return std::unexpected(requestError(firstMethod, chain.url, "invalid Location in redirect"));
  std::string nextUrl(next);
  if (redirects == kMaxRedirects) {
    return std::unexpected(requestError(firstMethod, nextUrl, "stopped after 10 redirects"));
  }
  const long status = t.status();
  if ((status == 301 || status == 302 || status == 303) && chain.method != "GET" && chain.method != "HEAD") {
    chain.method = "GET";
    chain.body.reset();
    chain.contentHeadersDropped = true;
  }
  chain.url = std::move(nextUrl);
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& req, size_t bodyLimit, size_t errorBodyLimit) const {
  const Clock::time_point deadline = Clock::now() + timeout_;
  const std::string firstMethod = req.method.empty() ? std::string("GET") : req.method;
  const HopObserver* observer = observer_ ? &observer_ : ScopedHopObserver::current();

  if (gShare == nullptr) {
    return std::unexpected(requestError(firstMethod, req.url, "HTTP client could not be initialised"));
  }
  if (!transfer_) transfer_ = std::make_unique<HttpTransfer>();
  HttpTransfer& t = *transfer_;
  if (t.handle() == nullptr) return std::unexpected(requestError(firstMethod, req.url, "out of memory"));

  Chain chain;
  chain.method = firstMethod;
  chain.body = req.body;
  chain.url = req.url;

  for (int redirects = 0;; ++redirects) {
    Url parsed;
    std::string scheme;
    if (Status s = parseHttpUrl(firstMethod, chain.url, parsed, scheme); !s) return std::unexpected(s.error());
    const std::string host = parsed.part(CURLUPART_HOST);
    if (redirects == 0) chain.firstHost = host;
    // Once a hop leaves the first host and its subdomains, or goes from
    // https to plain http, credentials stay behind for the rest of the chain.
    const bool downgraded = chain.scheme == "https" && scheme == "http";
    chain.credentialsAllowed = chain.credentialsAllowed && !downgraded && sameOrSubdomain(host, chain.firstHost);
    chain.scheme = scheme;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(requestError(firstMethod, chain.url, timeLimitText(timeout_)));

    t.startHop(bodyLimit, errorBodyLimit, observer != nullptr);
    if (Status s = setUpHop(t, req, chain, parsed, left, firstMethod); !s) return std::unexpected(s.error());
    const CURLcode rc = t.perform();

    Error error;
    const HopEnd end = judgeHop(t, rc, timeout_, firstMethod, chain.url, error);
    if (observer != nullptr) {
      HopTimings timings = t.timings(chain.method, chain.url);
      if (end == HopEnd::kFailed) timings.error = error.message;
      (*observer)(timings);
    }
    if (end == HopEnd::kFailed) return std::unexpected(std::move(error));
    if (end == HopEnd::kRedirect) {
      if (Status s = nextHop(chain, t, redirects, firstMethod); !s) return std::unexpected(s.error());
      continue;
    }

    HttpResponse resp;
    resp.status = t.status();
    resp.truncated = t.truncated();
    resp.body = t.takeBody();
    resp.url = chain.url;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated())) {
      std::string cause = t.cause(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) cause = timeLimitText(timeout_, " while reading the body (" + cause + ")");
      resp.bodyError = requestError(firstMethod, chain.url, cause);
    }
    return resp;
  }
}

}  // namespace base
