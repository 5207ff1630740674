/*
 * Implements the scripted test server. One accepting thread gives each connection its own worker
 * thread. The worker reads requests through a buffered Reader, records them under mu_, asks the
 * handler for a ScriptedReply and writes it. It stops when the peer closes, a reply asks to close
 * or reset, or the server stops. Every blocking step polls or sleeps in kTick slices and checks
 * stopping_.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/support.h"

namespace testsupport {
namespace {

// Caps each poll or sleep step, and so how long a stop goes unnoticed.
constexpr std::chrono::milliseconds kTick{20};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Unknown codes get the generic phrase "Status".
    default:
      return "Status";
  }
}

// Reads from one connection with a buffer, giving up when the server stops.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // One line without its CRLF; nullopt when the peer closed or we stop.
  std::optional<std::string> line() {
    for (;;) {
      // A complete line already buffered is returned before reading more, so pipelined requests
      // arriving in one recv are all found.
      const size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string out = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Blocks until n bytes are buffered and returns exactly those, leaving any surplus for the next
  // request.
  std::optional<std::string> bytes(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  bool fill() {
    for (;;) {
      // Checked before every poll so a stop is seen within one kTick, even on an idle connection.
      if (stopping_.load()) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kTick.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed and negative a receive error; both end the connection.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    // Short writes resume where they stopped.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps `d` in small steps; false when the server stops meanwhile.
bool pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  // Sleeps in slices of at most kTick. A zero duration skips the loop and only reports whether a
  // stop is pending.
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping.load()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kTick, end - std::chrono::steady_clock::now()));
  }
  return !stopping.load();
}

std::optional<ReceivedRequest> readRequest(Reader& in) {
  ReceivedRequest req;
  std::optional<std::string> first = in.line();
  while (first && first->empty()) first = in.line();  // tolerate stray CRLFs between requests
  if (!first) return std::nullopt;
  // The method ends at the first space and the version starts after the last, so a target
  // containing spaces stays whole. A line with fewer than two spaces ends the connection.
  const size_t sp1 = first->find(' ');
  const size_t sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first->substr(sp2 + 1);
  for (;;) {
    std::optional<std::string> l = in.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    const size_t colon = l->find(':');
    // Lines without a colon are skipped; names keep their case and values lose surrounding blanks.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(l->substr(0, colon), std::string(trimBlanks(std::string_view(*l).substr(colon + 1))));
  }
  const std::string* te = req.header("Transfer-Encoding");
  if (te != nullptr && equalsIgnoreCase(*te, "chunked")) {
    for (;;) {
      std::optional<std::string> sizeLine = in.line();
      if (!sizeLine) return std::nullopt;
      // The size is hex and parsing stops at the first non-hex character, so chunk extensions are
      // ignored.
      const size_t n = std::strtoul(sizeLine->c_str(), nullptr, 16);
      if (n == 0) {
        while (true) {  // trailers up to the empty line
          std::optional<std::string> t = in.line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      // Reads the chunk plus its trailing CRLF and keeps only the data: a size line "a" reads 12
      // bytes and appends the first 10.
      std::optional<std::string> data = in.bytes(n + 2);
      if (!data) return std::nullopt;
      req.body.append(*data, 0, n);
    }
  } else if (const std::string* cl = req.header("Content-Length"); cl != nullptr) {
    // Chunked coding wins over Content-Length; with neither header the body stays empty.
    std::optional<std::string> data = in.bytes(std::strtoul(cl->c_str(), nullptr, 10));
    if (!data) return std::nullopt;
    req.body = std::move(*data);
  }
  return req;
}

bool hasHeader(const ScriptedReply& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Writes `data`, in pieces with pauses when the reply asks for a trickle.
bool writeBody(int fd, std::string_view data, const ScriptedReply& r, const std::atomic<bool>& stopping) {
  // Each piece follows a pause, so 10 bytes with trickleBytes 4 go out as 4, 4 and 2 after three
  // pauses.
  if (r.trickleBytes == 0) return sendAll(fd, data);
  while (!data.empty()) {
    if (!pause(r.trickleInterval, stopping)) return false;
    const size_t n = std::min(r.trickleBytes, data.size());
    if (!sendAll(fd, data.substr(0, n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Sends the pieces of r.stream until it ends, as chunks when `chunked`.
bool writeStream(int fd, const ScriptedReply& r, bool chunked, const std::atomic<bool>& stopping) {
  for (;;) {
    if (stopping.load()) return false;
    std::string piece = r.stream();
    // An empty piece ends the stream. In chunked mode the zero-size last chunk is sent then.
    if (piece.empty()) return !chunked || sendAll(fd, "0\r\n\r\n");
    if (chunked) {
      char size[32];
      // A 300-byte piece gets the prefix "12c\r\n" and a trailing CRLF. The whole frame goes
      // through writeBody, so trickling splits frames rather than bare data.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece.insert(0, size);
      piece += "\r\n";
    }
    if (!writeBody(fd, piece, r, stopping)) return false;
  }
}

bool writeReply(int fd, const ScriptedReply& r, const std::atomic<bool>& stopping) {
  if (!pause(r.delay, stopping)) return false;
  if (r.raw) {
    const std::string_view raw = *r.raw;
    // The first trickleBytes raw bytes go out at once and only the rest is trickled. A stream
    // after raw bytes is sent unchunked.
    const size_t head = r.trickleBytes == 0 ? raw.size() : std::min(r.trickleBytes, raw.size());
    if (!sendAll(fd, raw.substr(0, head)) || !writeBody(fd, raw.substr(head), r, stopping)) return false;
    return !r.stream || writeStream(fd, r, false, stopping);
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? reasonPhrase(r.status) : r.reason) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // A stream's length is unknown beforehand, so no Content-Length is added for it.
  if (!hasHeader(r, "Content-Length") && !hasHeader(r, "Transfer-Encoding") && !r.stream) {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (r.close && !hasHeader(r, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  if (r.stream) {
    const auto te = std::find_if(r.headers.begin(), r.headers.end(),
                                 [](const auto& h) { return equalsIgnoreCase(h.first, "Transfer-Encoding"); });
    const bool chunked = te != r.headers.end() && equalsIgnoreCase(te->second, "chunked");
    return sendAll(fd, head) && writeStream(fd, r, chunked, stopping);
  }
  if (r.trickleBytes == 0) return sendAll(fd, head + r.body);
  return sendAll(fd, head) && writeBody(fd, r.body, r, stopping);
}

}  // namespace

const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

ScriptedReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenOnLoopback(64, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_.store(true);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down the sockets makes any send blocked on a slow client fail, so every worker can
    // reach its exit before the joins below.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
}

std::string HttpServer::url(std::string_view path) const { return "http://" + hostPort() + std::string(path); }

std::string HttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout lets the loop re-check stopping_ each tick; failed accepts are skipped.
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int connection = ++accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    // The fd is registered before its worker starts, so the destructor can shut it down; the
    // worker removes it before closing it.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HttpServer::serve(int fd, int connection) {
  Reader in(fd, stopping_);
  for (;;) {
    std::optional<ReceivedRequest> req = readRequest(in);
    if (!req) break;
    req->connection = connection;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before the handler runs, so even a reset leaves it visible in
      // requests().
      requests_.push_back(*req);
    }
    const ScriptedReply r = handler_(*req);
    if (r.reset) {
      // A zero linger timeout makes the close below send a TCP reset instead of a normal end.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    if (!writeReply(fd, r, stopping_) || r.close) break;
    const std::string* conn = req->header("Connection");
    if (conn != nullptr && equalsIgnoreCase(*conn, "close")) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

HttpServer routeServer(Routes routes) {
  return HttpServer([routes = std::move(routes)](const ReceivedRequest& req) {
    auto it = routes.find(req.target);
    // Targets match exactly, query included; any other target gets a 404 whose body names it.
    return it != routes.end() ? it->second : reply(404, "no route " + req.target);
  });
}

std::vector<std::string> targets(const HttpServer& server) {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : server.requests()) out.push_back(r.target);
  return out;
}

}  // namespace testsupport
