// A loopback TCP listener whose accept queue is full, so that a further
// connect to it neither succeeds nor fails until its timeout: the way to
// provoke a connect timeout without leaving the machine.
#pragma once

#include <vector>

namespace testsupport {

class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testsupport
