// host-agentctl: checks the agent's settings and runs single jobs by hand.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "agent/ctl.h"
#include "base/http_client.h"

namespace {

void writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Process-wide state, set up once: a peer that goes away mid-write must
  // never end the process, and libcurl with its shared pool lives as long as
  // the command.
  std::signal(SIGPIPE, SIG_IGN);
  const base::CurlGlobal curl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  agent::CtlStreams io;
  const int status = agent::runCtl(args, io);
  writeAll(STDOUT_FILENO, io.out);
  writeAll(STDERR_FILENO, io.err);
  return status;
}
