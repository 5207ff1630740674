/*
 * Runs a loopback TCP server that hands each accepted connection to the test's script on its own
 * worker thread. acceptLoop and the Peer calls wait in poll with a 20 ms tick and check the shared
 * stopping_ flag between ticks, so all threads notice a stop quickly. The destructor sets that
 * flag and joins the acceptor so no new worker starts. It then shuts down every accepted socket so
 * blocked scripts return, joins the workers, closes the sockets, and closes the listening socket
 * last.
 */
#include "tests/support/tcp_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/support.h"

#include "tests/support/scripted_resp_server.h"

namespace testsupport {

namespace {

// The longest any wait here goes before it looks at the stop flag again.
constexpr int kTickMs = 20;

}  // namespace

bool TcpScriptServer::Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_.load()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial send
    // drops only the bytes taken and loops for the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TcpScriptServer::Peer::readCommands(size_t count) {
  std::string out;
  while (count > 0) {
    // Whole commands already buffered are taken first, and more is read only when none is
    // complete. With count 0 nothing is read and the result is empty.
    const size_t len = respCommandLength(pending_);
    if (len > 0) {
      out.append(pending_, 0, len);
      pending_.erase(0, len);
      --count;
      continue;
    }
    if (stopping_.load()) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A recv of 0 means the client closed its end. The commands gathered so far are returned, and
    // any partial command stays in pending_.
    if (n <= 0) return out;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool TcpScriptServer::Peer::sleep(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_.load()) return false;
    // Sleeps in slices of at most 20 ms, the last one cut to the time left, so a stop ends the
    // sleep early.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(kTickMs),
                                                                              end - std::chrono::steady_clock::now()));
  }
  return !stopping_.load();
}

void TcpScriptServer::Peer::waitUntilDone(bool drain) {
  while (!stopping_.load()) {
    // With no events requested, poll still reports POLLHUP and POLLERR, so a silent wait still
    // sees the connection end.
    pollfd p{fd_, static_cast<short>(drain ? POLLIN : 0), 0};
    const int r = ::poll(&p, 1, kTickMs);
    if (r <= 0) continue;
    // A hangup with data still readable does not end the wait; with `drain` set, that data is read
    // and dropped first.
    if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) return;
    if (!drain) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

TcpScriptServer::TcpScriptServer(Script script) : script_(std::move(script)) {
  // Listening starts before the acceptor thread, so port() is valid once the constructor returns;
  // the backlog is 64.
  listenFd_ = listenOnLoopback(64, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpScriptServer::~TcpScriptServer() {
  // Joining the acceptor first means workers_ and openFds_ no longer grow. The shutdown then makes
  // the scripts' blocked poll and recv calls return.
  stopping_.store(true);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  for (int fd : openFds_) ::close(fd);
  ::close(listenFd_);
}

std::string TcpScriptServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpScriptServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    // The lock guards openFds_ and workers_ against the destructor's shutdown loop. Each worker
    // wraps its fd in a Peer that shares stopping_.
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      Peer peer(fd, stopping_);
      script_(peer);
    });
  }
}

}  // namespace testsupport
