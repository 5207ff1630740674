/*
 * Implements the shared test fixtures: loopback sockets, polling waits, temporary directories,
 * child processes run in their own process group, and readers for peak memory and files.
 * ClosedPort and hostHasIPv6Loopback build on boundSocket and localPort, which handle IPv4 and
 * IPv6 text alike. ChildProcess tracks its child through pid_, reaped_ and status_. wait() is the
 * only place that reaps, and running() and stop() go through it, so the exit status is read once
 * and then kept.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// environ is the POSIX process environment; the ChildProcess constructor copies it as the base of
// the child's environment.
extern char** environ;

namespace testsupport {

// Binding port 0 lets the kernel pick a free port, and getsockname reads it back. Closing the
// socket releases the port again, so another socket may take it before the caller binds it.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

// A socket bound to `ip` (IPv4 or IPv6 text) and `port` (0: any), or -1.
int boundSocket(const char* ip, int port) {
  const bool v6 = std::strchr(ip, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
    // IPV6_V6ONLY keeps the ::1 socket to IPv6, so binding it does not also claim the IPv4 side of
    // the same port.
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The family of the returned address decides which port field is read; on failure the result is
  // 0.
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Checks for IPv6 loopback by binding ::1 on any port and closing the socket at once.
bool hostHasIPv6Loopback() {
  const int fd = boundSocket("::1", 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

ClosedPort::ClosedPort() {
  const bool v6 = hostHasIPv6Loopback();
  // The IPv4 port may be taken on ::1; a few tries find one free on both.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt takes a kernel-chosen IPv4 port, then tries the same number on ::1. When ::1 is
    // busy there, the IPv4 socket is closed and a new port is tried. Neither socket ever listens,
    // which is what makes connects to the port be refused.
    v4_ = boundSocket("127.0.0.1", 0);
    if (v4_ < 0) throw std::runtime_error("cannot bind a loopback socket");
    port_ = localPort(v4_);
    if (!v6) return;
    v6_ = boundSocket("::1", port_);
    if (v6_ >= 0) return;
    ::close(v4_);
    v4_ = -1;
  }
  // Reached only after 50 attempts each found the ::1 side of its port taken.
  throw std::runtime_error("no port free on both 127.0.0.1 and ::1");
}

// Closing the sockets frees the port; -1 means that socket was never kept.
ClosedPort::~ClosedPort() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

// sin_port stays 0 from the zero initialization, so the kernel chooses the port, and getsockname
// after listen reports it.
int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// done() is called once more after the deadline, so a limit of 0 still checks once and a condition
// met during the last sleep is not missed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Each try uses a fresh socket and closes it right away, and a failed try waits 50 ms. Unlike
// waitUntil, no final try is made after the deadline.
bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory, so tmpl
  // then holds the path.
  char tmpl[] = "/tmp/host-agent-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, bool executable) const {
  const std::string full = path_ + "/" + name;
  // Parent directories are created first, so `name` may contain subdirectories such as "bin/tool".
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    // The stream closes at the end of this block, so the content is flushed before the permissions
    // change.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) {
    // Executable files get mode 0755: everything for the owner, read and execute for group and
    // others.
    std::filesystem::permissions(full, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  }
  return full;
}

ChildProcess::ChildProcess(Options o) {
  // Inherited variables go into a sorted map, and o.env entries then overwrite or add keys, so
  // each name appears once in the child's environment.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into envStrings and o.argv, which must stay alive until posix_spawnp has
  // returned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& s : o.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin always reads /dev/null. stdout and stderr are opened for appending and are created with
  // mode 0644 when missing.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = o.stdoutPath.empty() ? "/dev/null" : o.stdoutPath;
  const std::string err = o.stderrPath.empty() ? "/dev/null" : o.stderrPath;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with group 0 makes the child the leader of a new group whose id is its pid, which is
  // why -pid_ reaches the whole group. The empty mask and the default dispositions for SIGPIPE,
  // SIGTERM and SIGINT keep the test process's blocked or ignored signals from carrying over.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // posix_spawnp searches PATH for argv[0]. It returns an error number instead of setting errno,
  // hence strerror(rc).
  const int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + o.argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() { stop(); }

// wait() with a zero limit checks once without blocking; -1 means no exit has been seen yet.
bool ChildProcess::running() { return wait(std::chrono::milliseconds(0)) == -1; }

void ChildProcess::signal(int sig) {
  // A negative pid sends the signal to the whole process group. Nothing is sent before the child
  // started or after it was reaped.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 10 ms until
    // the deadline.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by signal is folded into one number; for example SIGKILL (9) gives 137. The status
      // is kept, so later calls return it without calling waitpid.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    if (wait(grace) == -1) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::milliseconds(10000));
    }
  }
  // Whatever the child left behind in its group goes too.
  ::kill(-pid_, SIGKILL);
  return status_;
}

long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmHWM:    2048 kB", strtol skips the blanks after the 6-character prefix
    // and stops at the space before the unit, giving 2048.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool resetPeakResident() {
  // Success is judged only by the stream state after the flush, so a write the kernel rejects
  // gives false.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HOST_AGENT_SOURCE_DIR and HOST_AGENT_BINARY_DIR must be defined as string macros when this file
// is compiled.
std::string sourcePath(const std::string& relative) { return std::string(HOST_AGENT_SOURCE_DIR) + "/" + relative; }
std::string binaryPath(const std::string& relative) { return std::string(HOST_AGENT_BINARY_DIR) + "/" + relative; }

}  // namespace testsupport
