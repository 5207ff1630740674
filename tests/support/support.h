// Shared test fixtures: loopback ports, temporary directories and child
// processes that are always stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago. Only for servers that
// must be told a port to listen on; a port that must refuse connects is a
// ClosedPort.
int freeLoopbackPort();

// A loopback port that refuses every connect for the life of the object: it
// holds a socket bound to 127.0.0.1 (and to ::1 on the same port where the
// host has IPv6) that never listens. Unlike a port picked as free and then
// released, nobody else can take it meanwhile, and a connect to it cannot
// become a connection to itself.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // The port as text, for addresses and expected messages.
  std::string text() const { return std::to_string(port_); }

 private:
  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
};

// A socket listening on 127.0.0.1 on a free port (SO_REUSEADDR set) with
// `backlog`; `port` receives the port. Throws std::runtime_error when it
// cannot listen.
int listenOnLoopback(int backlog, int& port);

// Calls `done` every 10 ms until it says true; false after `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The agent API's paths of the calls a scripted control plane answers.
inline constexpr const char* kHeartbeat = "/api/monitoring/agent/heartbeat";
inline constexpr const char* kClaim = "/api/monitoring/agent/jobs/claim";

// Waits until 127.0.0.1:port accepts a connection; false after `limit`.
bool waitForPort(int port, std::chrono::milliseconds limit);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& content, bool executable = false) const;

 private:
  std::string path_;
};

// A child process in its own process group. The destructor ends the whole
// group (SIGTERM, then SIGKILL after a grace period) and reaps the child.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Added to (or replacing entries of) the inherited environment.
    std::map<std::string, std::string> env;
    std::string workDir;     // empty: inherit
    std::string stdoutPath;  // empty: /dev/null
    std::string stderrPath;  // empty: /dev/null
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` to the process group.
  void signal(int sig);
  // Waits for the child to end; its exit status (or 128+signal), or -1 when
  // it is still running after `limit`.
  int wait(std::chrono::milliseconds limit);
  // Ends the group and reaps the child now; returns as wait().
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// The peak resident memory of this process in KiB (VmHWM), since it started
// or since the last resetPeakResident(); -1 when unknown.
long peakResidentKiB();

// Starts a new peak from the present resident size; false when the kernel
// does not allow it.
bool resetPeakResident();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Absolute path of a built program or source file.
std::string sourcePath(const std::string& relative);
std::string binaryPath(const std::string& relative);

}  // namespace testsupport
