/*
 * Serves one client connection with scripted RESP replies for tests. The constructor binds an
 * ephemeral port and starts serve() on a thread. serve() accepts one connection and uses
 * respCommandLength() to cut complete commands out of the received bytes. It answers each command
 * with the next RespStep through sendStep() and sendAll(). received_, clientPort_ and closed_ are
 * shared with the test thread under mu_, and cv_ wakes waitClientClosed() when serving ends.
 */
#include "tests/support/scripted_resp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Reads "NUMBER\r\n" at `pos` (after a marker); false when incomplete.
bool readCount(const std::string& b, size_t& pos, long long& value) {
  const size_t lf = b.find("\r\n", pos);
  if (lf == std::string::npos) return false;
  value = std::stoll(b.substr(pos, lf - pos));
  pos = lf + 2;
  return true;
}

}  // namespace

// Returns the byte length of the first complete command in `b`, or 0 when more bytes are needed.
// For example, "*1\r\n$4\r\nPING\r\n" gives 14: 4 for the count line, 4 for "$4\r\n", then 4 data
// bytes and the CRLF. Input that does not start with '*' counts as one inline command up to its
// newline.
size_t respCommandLength(const std::string& b) {
  if (b.empty()) return 0;
  if (b[0] != '*') {
    const size_t lf = b.find('\n');
    return lf == std::string::npos ? 0 : lf + 1;
  }
  size_t pos = 1;
  long long count = 0;
  if (!readCount(b, pos, count)) return 0;
  for (long long i = 0; i < count; ++i) {
    if (pos >= b.size()) return 0;
    // Only bulk-string elements are accepted; anything else throws.
    if (b[pos] != '$') throw std::runtime_error("not a bulk string in command");
    ++pos;
    long long len = 0;
    if (!readCount(b, pos, len)) return 0;
    // The data plus its trailing CRLF must be fully present.
    if (b.size() < pos + static_cast<size_t>(len) + 2) return 0;
    pos += static_cast<size_t>(len) + 2;
  }
  return pos;
}

ScriptedRespServer::ScriptedRespServer(std::vector<RespStep> script, const std::string& bindAddress)
    : script_(std::move(script)) {
  // Any colon marks the address as IPv6.
  const bool v6 = bindAddress.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, bindAddress.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  // The zeroed port in ss makes bind pick a free one, and getsockname reads it back into ss.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + bindAddress);
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The thread is started last, after port_ is set.
  thread_ = std::thread([this] { serve(); });
}

ScriptedRespServer::~ScriptedRespServer() {
  // The loops in serve() and sendAll() check stop_ between 20 ms polls, so join can return once
  // they see it.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

void ScriptedRespServer::serve() {
  int fd = -1;
  // Only one connection is ever accepted; later clients are never accepted.
  while (!stop_ && fd < 0) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mu_);
        clientPort_ = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      }
    }
  }
  if (fd < 0) return;
  std::string pending;
  size_t step = 0;
  bool open = true;
  while (!stop_ && open) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      open = false;
      break;
    }
    {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    pending.append(buf, static_cast<size_t>(n));
    // Each complete command consumes one step. Once the script is used up, further commands stay
    // in pending without replies but still appear in received_.
    while (step < script_.size()) {
      const size_t len = respCommandLength(pending);
      if (len == 0) break;
      pending.erase(0, len);
      const RespStep& s = script_[step++];
      if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
      if (!sendStep(fd, s)) {
        open = false;
        break;
      }
      if (s.closeAfter) {
        open = false;
        break;
      }
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    // closed_ is true only when the peer hung up, a send failed or a step had closeAfter, not when
    // stop_ ended the loop.
    closed_ = !open;
  }
  cv_.notify_all();
}

bool ScriptedRespServer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The non-blocking send with polling lets stop_ interrupt a send to a client that has stopped
    // reading.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedRespServer::sendStep(int fd, const RespStep& s) {
  if (!sendAll(fd, s.reply)) return false;
  if (s.repeatBytes > 0 && !s.repeatUnit.empty()) {
    std::string chunk;
    while (chunk.size() < (64 << 10)) chunk += s.repeatUnit;
    size_t left = s.repeatBytes;
    size_t offset = 0;  // where in the unit the next byte falls
    while (left > 0) {
      // Leaving one unit of slack keeps offset + n within the chunk. For example, unit "abc" with
      // repeatBytes 5 sends "abcab".
      const size_t n = std::min(left, chunk.size() - s.repeatUnit.size());
      if (!sendAll(fd, std::string_view(chunk).substr(offset, n))) return false;
      offset = (offset + n) % s.repeatUnit.size();
      left -= n;
    }
  }
  return sendAll(fd, s.tail);
}

// Returns false when the limit passes before closed_ is set.
bool ScriptedRespServer::waitClientClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

std::string ScriptedRespServer::received() {
  std::lock_guard lock(mu_);
  return received_;
}

int ScriptedRespServer::clientPort() {
  std::lock_guard lock(mu_);
  return clientPort_;
}

}  // namespace testsupport
