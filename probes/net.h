// TCP connections for the network probes: a connect to a "host:port"
// address within one timeout that covers name resolution and the connect,
// and an open connection with one read/write deadline.
//
// Error texts name the operation, the network and the place:
//   dial tcp 127.0.0.1:1: connect: connection refused
//   dial tcp 127.0.0.1:7001: i/o timeout
//   dial tcp 127.0.0.1:-1: invalid port -1
//   dial tcp db1:6379: lookup db1: no such host
//   dial tcp db1:6379: lookup db1: i/o timeout
//   read tcp 127.0.0.1:54321->127.0.0.1:6379: i/o timeout
//   read tcp 127.0.0.1:54321->127.0.0.1:6379: EOF
//   write tcp 127.0.0.1:54321->127.0.0.1:6379: broken pipe
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/scoped_observer.h"
#include "base/unique_fd.h"

namespace probes {

using Clock = std::chrono::steady_clock;

// now + timeout, saturating at the clock's end instead of overflowing.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout);

// One socket address; its text is "1.2.3.4:80" or "[::1]:80" (with
// "%zone" for a scoped IPv6 address).
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;

  std::string text() const;
};

// An open TCP connection; the socket is closed by the destructor or close().
// Move-only. Sends never raise SIGPIPE.
class Connection {
 public:
  Connection(base::UniqueFd fd, SocketAddress remote);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One deadline for every later read and write; past it they fail with
  // "i/o timeout". Without a deadline they wait as long as it takes.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Reads at least one byte and at most buf.size() (which must not be 0).
  // The end of the stream is the error "read tcp L->R: EOF".
  [[nodiscard]] base::Result<size_t> readSome(std::span<char> buf);

  // Writes every byte of `bytes`, in one send when the socket takes them.
  [[nodiscard]] base::Status writeAll(std::string_view bytes);

  // Closes the socket now; later reads and writes fail. Idempotent.
  void close();

  // "ip:port" texts of both ends, IPv6 in brackets. The local end is asked
  // of the socket on first use (error texts need it, a plain connect does
  // not); once the socket is closed it is the text read before, or "?".
  const std::string& localAddress() const;
  std::string remoteAddress() const { return remote_.text(); }

 private:
  // Milliseconds to wait for readiness: -1 without deadline, 0 when past it.
  int waitMillis() const;
  base::Error opError(std::string_view op, std::string_view what) const;

  base::UniqueFd fd_;
  SocketAddress remote_;
  mutable std::optional<std::string> local_;
  std::optional<Clock::time_point> deadline_;
};

// Connects to `address` ("host:port", "[ipv6]:port"; an empty host is the
// local host) within `timeout`, which covers name resolution and the connect
// attempts on every resolved address in turn. Host names are resolved by the
// system resolver (getaddrinfo, so /etc/hosts and the name-service switch
// apply) on a helper thread under the same deadline; a late answer is
// dropped. IP literals need no resolver. A port must be decimal and within
// 0..65535. The error of a failed connect is that of the first address
// tried.
[[nodiscard]] base::Result<Connection> dialTCP(std::string_view address, std::chrono::milliseconds timeout);

// What one dialTCP took, for an observer.
struct DialTimings {
  std::string address;                   // as given to dialTCP
  std::chrono::microseconds lookup{0};   // name resolution (only a parse for IP literals)
  std::chrono::microseconds connect{0};  // every connect attempt together
  int attempts = 0;                      // addresses tried
  std::string remote;                    // the address that accepted; empty on failure
  std::string error;                     // the dial's error text; empty on success
};

// Called after each dialTCP on the same thread. An observer only watches:
// connections, results and error texts are the same with or without one.
using DialObserver = std::function<void(const DialTimings&)>;

// While it lives, every dialTCP on this thread reports to the scope's
// observer.
using ScopedDialObserver = base::ScopedObserver<DialTimings>;

// What one step of a conversation on a connection took (a Redis command
// and its reply), for an observer.
struct StepTimings {
  std::string name;                   // "PING"
  std::chrono::microseconds took{0};  // request written -> reply read
  std::string error;                  // the step's error text; empty on success
};

using StepObserver = std::function<void(const StepTimings&)>;

// While it lives, every step reported on this thread goes to the scope's
// observer.
using ScopedStepObserver = base::ScopedObserver<StepTimings>;

// Tells this thread's step observer, if any, that step `name` begun at
// `started` has ended (with `error`, or "" when it succeeded).
void reportStep(std::string_view name, Clock::time_point started, std::string_view error);

}  // namespace probes
