#include "base/http_client.h"

#include <curl/curl.h>

#include "base/text.h"
#include "base/url.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kMaxTimeout{1'000'000'000'000};

// Headers that carry credentials: sent only while every hop stays on the
// first URL's host or one of its subdomains.
constexpr std::array<std::string_view, 2> kCredentialHeaders = {"Authorization", "x-monitoring-agent-token"};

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

// The process-wide libcurl state: global initialisation and the one share
// (connections, DNS answers, TLS sessions) that every transfer uses. Made on
// first use and kept until the process exits. The process runs transfers on
// one thread only, so the share needs no lock callbacks.
class CurlRuntime {
 public:
  CurlRuntime() {
    initialised_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised_) return;
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlRuntime() {
    if (share_ != nullptr) curl_share_cleanup(share_);
    if (initialised_) curl_global_cleanup();
  }
  CurlRuntime(const CurlRuntime&) = delete;
  CurlRuntime& operator=(const CurlRuntime&) = delete;

  bool ready() const { return initialised_ && share_ != nullptr; }
  CURLSH* share() const { return share_; }

 private:
  bool initialised_ = false;
  CURLSH* share_ = nullptr;
};

// A write to a peer that went away must not end the process. Transfers run
// with CURLOPT_NOSIGNAL, and libcurl's TLS writes go through the socket
// without MSG_NOSIGNAL, so SIGPIPE is ignored unless a handler is installed.
void ignoreSigpipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

CurlRuntime& runtime() {
  static CurlRuntime instance;
  return instance;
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

// Every client error is built here: `Get "http://host/": cause`.
Error requestError(std::string_view method, std::string_view url, std::string_view cause) {
  std::string text = methodWord(method);
  text += " \"";
  text += url;
  text += "\": ";
  text += cause;
  return Error{std::move(text)};
}

// Parses `text` into `url` and checks that it is an http or https URL.
Status parseHttpUrl(std::string_view method, const std::string& text, Url& url) {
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
  const std::string scheme = lowerCopy(url.part(CURLUPART_SCHEME));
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

// One hop: an easy handle with everything libcurl points into (error buffer,
// header list, body). libcurl keeps pointers to these members, so a Transfer
// is never moved or copied.
class Transfer {
 public:
  Transfer(size_t bodyLimit, size_t errorBodyLimit)
      : handle_(curl_easy_init()), limit_(bodyLimit), errorLimit_(errorBodyLimit) {
    errorBuffer_[0] = '\0';
  }
  ~Transfer() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }
  HeaderList& headers() { return headers_; }

  CURLcode perform() { return curl_easy_perform(handle_); }

  void setCallbacks() {
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  }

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
  bool truncated() const { return truncated_; }
  std::string takeBody() { return std::move(body_); }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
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

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * count;
    const std::string_view line(data, len);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim 1xx block or the final one.
      t->headersDone_ = false;
      t->hasLocation_ = false;
      t->status_ = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        t->status_ = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
    } else if (trimLine(line).empty()) {
      if (t->status_ >= 200) {
        t->headersDone_ = true;
        t->discard_ = isFollowedRedirect(t->status_) && t->hasLocation_;
        if (t->status_ >= 400) t->limit_ = std::min(t->limit_, t->errorLimit_);
      }
    } else if (line.size() > 9 && equalsIgnoreCase(line.substr(0, 9), "location:")) {
      t->hasLocation_ = !trimLine(line.substr(9)).empty();
    }
    return len;
  }

  CURL* handle_;
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
  HeaderList headers_;
  std::string body_;
  size_t limit_;
  size_t errorLimit_;
  bool truncated_ = false;
  bool headersDone_ = false;
  bool hasLocation_ = false;
  bool discard_ = false;
  long status_ = 0;
};

// The settings of every hop, whatever its method.
void setCommonOptions(CURL* h, CURLSH* share, long timeoutMs) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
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

}  // namespace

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

std::string statusErrorText(long status, std::string_view body) {
  char head[32];
  std::snprintf(head, sizeof head, "HTTP_%ld: ", status);
  return head + std::string(trimSpace(body));
}

Result<HttpRequest> newRequest(std::string method, std::string url, std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  Url parsed;
  if (Status s = parseHttpUrl(method, url, parsed); !s) return std::unexpected(s.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

// Limits beyond about 31 years are cut to that, so the deadline on the
// steady clock (nanoseconds in 64 bits) cannot overflow.
HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(std::min(timeout, kMaxTimeout)) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& req, size_t bodyLimit, size_t errorBodyLimit) const {
  const Clock::time_point deadline = Clock::now() + timeout_;
  const std::string firstMethod = req.method.empty() ? std::string("GET") : req.method;

  ignoreSigpipe();
  CurlRuntime& rt = runtime();
  if (!rt.ready()) return std::unexpected(requestError(firstMethod, req.url, "HTTP client could not be initialised"));

  std::string method = firstMethod;
  std::optional<std::string> body = req.body;
  std::string url = req.url;
  std::string firstHost;
  bool credentialsAllowed = true;
  bool contentHeadersDropped = false;

  for (int redirects = 0;; ++redirects) {
    Url parsed;
    if (Status s = parseHttpUrl(firstMethod, url, parsed); !s) return std::unexpected(s.error());
    const std::string host = parsed.part(CURLUPART_HOST);
    if (redirects == 0) firstHost = host;
    // Once a hop leaves the first host and its subdomains, credentials stay
    // behind for the rest of the chain.
    credentialsAllowed = credentialsAllowed && sameOrSubdomain(host, firstHost);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          requestError(firstMethod, url, "overall time limit of " + std::to_string(timeout_.count()) + " ms exceeded"));
    }

    Transfer t(bodyLimit, errorBodyLimit);
    if (t.handle() == nullptr) return std::unexpected(requestError(firstMethod, url, "out of memory"));
    t.setCallbacks();
    setCommonOptions(t.handle(), rt.share(), static_cast<long>(left.count()));
    curl_easy_setopt(t.handle(), CURLOPT_CURLU, parsed.get());
    setMethodAndBody(t.handle(), method, body);

    for (const auto& [name, value] : req.headers) {
      if (isCredentialHeader(name) && !credentialsAllowed) continue;
      if (contentHeadersDropped &&
          (equalsIgnoreCase(name, "Content-Type") || equalsIgnoreCase(name, "Content-Length"))) {
        continue;
      }
      if (!t.headers().append(headerLine(name, value))) {
        return std::unexpected(requestError(firstMethod, url, "out of memory"));
      }
    }
    // A body goes out at once, without waiting for "100 Continue".
    if (body && !t.headers().append("Expect:")) return std::unexpected(requestError(firstMethod, url, "out of memory"));
    curl_easy_setopt(t.handle(), CURLOPT_HTTPHEADER, t.headers().get());

    const CURLcode rc = t.perform();
    const bool stoppedAtLimit = rc == CURLE_WRITE_ERROR && t.truncated();
    // A redirect counts as a response only once it was read whole: only then
    // does libcurl hand over the next URL.
    const bool redirecting = t.responseArrived() && isFollowedRedirect(t.status()) && t.hasLocation();
    if (rc != CURLE_OK && !stoppedAtLimit && (!t.responseArrived() || redirecting)) {
      std::string cause = t.cause(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        cause = "overall time limit of " + std::to_string(timeout_.count()) + " ms exceeded (" + cause + ")";
      }
      return std::unexpected(requestError(firstMethod, url, cause));
    }
    if (!t.responseArrived()) {
      return std::unexpected(
          requestError(firstMethod, url, "connection closed before the response header was complete"));
    }

    long status = 0;
    curl_easy_getinfo(t.handle(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = t.status();

    if (redirecting) {
      char* next = nullptr;
      curl_easy_getinfo(t.handle(), CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) return std::unexpected(requestError(firstMethod, url, "invalid Location in redirect"));
      std::string nextUrl(next);
      if (redirects == kMaxRedirects) {
        return std::unexpected(requestError(firstMethod, nextUrl, "stopped after 10 redirects"));
      }
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
        contentHeadersDropped = true;
      }
      url = std::move(nextUrl);
      continue;
    }

    HttpResponse resp;
    resp.status = status;
    resp.truncated = t.truncated();
    resp.body = t.takeBody();
    resp.url = url;
    if (rc != CURLE_OK && !stoppedAtLimit) {
      std::string cause = t.cause(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        cause = "overall time limit of " + std::to_string(timeout_.count()) + " ms exceeded while reading the body (" +
                cause + ")";
      }
      resp.bodyError = requestError(firstMethod, url, cause);
    }
    return resp;
  }
}

}  // namespace base
