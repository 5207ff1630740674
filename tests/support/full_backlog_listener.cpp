/*
 * Builds a loopback listener with a backlog of zero that nothing ever accepts from. It then fills
 * the accept queue with non-blocking connects until one stays pending, so later connects to port()
 * hang until their own timeout. The constructor throws if setup fails or the queue never fills.
 * The destructor closes every filler and the listener.
 */
#include "tests/support/full_backlog_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

FullBacklogListener::FullBacklogListener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 0) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Connect (and never accept) until a connect stays pending: from then on
  // the queue is full.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // No writability within 300 ms means the handshake is stuck, so the queue is full.
    if (::poll(&p, 1, 300) == 0) return;
  }
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
  throw std::runtime_error("accept queue never filled");
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace testsupport
