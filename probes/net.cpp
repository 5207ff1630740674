/*
 * Opens TCP connections for the probes and wraps each one in a Connection that has a single
 * deadline for reads and writes. dialTCP turns a timeout into a deadline. dial then splits the
 * address and resolves it: IP literals are parsed directly, and names go through getaddrinfo on a
 * detached helper thread. It tries the addresses in order with a non-blocking connect, giving each
 * attempt a share of the time that remains. Errors keep the "dial tcp ADDRESS: CAUSE" and
 * "read/write tcp L->R: CAUSE" shapes. Timings are gathered only while a thread-local observer
 * scope is active.
 */
#include "probes/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace probes {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;


// "dial tcp ADDRESS: CAUSE", the text of every failed dial.
base::Error dialError(std::string_view address, std::string_view cause) {
  std::string text = "dial tcp ";
  text += address;
  text += ": ";
  text += cause;
  return base::Error{std::move(text)};
}

// Milliseconds from now until `deadline`, rounded up so that a wait never
// ends just before it; 0 once it has passed.
int millisUntil(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  const auto left = deadline - now;
  auto ms = duration_cast<milliseconds>(left);
  // duration_cast truncates, so 1.2 ms left would become 1 ms; rounding up to 2 keeps a poll with
  // this timeout from returning while time still remains.
  if (ms < left) ++ms;
  // Clamped because poll takes an int; a very distant deadline would not fit.
  return ms.count() > INT_MAX ? INT_MAX : static_cast<int>(ms.count());
}

// Deleter so that a getaddrinfo list is freed on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Keeps only IPv4 and IPv6 entries, in resolver order, and skips entries longer than
// sockaddr_storage so that the memcpy stays in bounds.
std::vector<SocketAddress> streamAddresses(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress sa;
    std::memcpy(&sa.addr, ai->ai_addr, ai->ai_addrlen);
    sa.len = ai->ai_addrlen;
    out.push_back(sa);
  }
  return out;
}

// The address of an IP literal ("10.0.0.1", "::1", "fe80::1%eth0") with
// `port`; none when `host` is no literal.
std::optional<SocketAddress> literalAddress(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes getaddrinfo accept only literals and never query the resolver, so a name
  // fails here and goes on to lookupHost.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return std::nullopt;
  const AddrInfoList owned(list);
  std::vector<SocketAddress> found = streamAddresses(list);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Result of splitHostPort; host is empty for an address like ":80", which resolve treats as the
// local host.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port" / "[host]:port" and checks the port. The reason text
// on failure is appended to "dial tcp ADDRESS: ".
base::Result<HostPort> splitHostPort(std::string_view address) {
  // The port always follows the last colon, so "[::1]:80" and "db1:6379" both split there; an
  // unbracketed host that still holds a colon is refused below.
  const size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return base::fail("missing port in address");
  HostPort out;
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in address");
    // For "[::1]:80", close is 4 and host becomes "::1", without the brackets.
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return base::fail("unexpected '[' in address");
    if (close + 1 == address.size()) return base::fail("missing port in address");
    // Text between ']' and the last colon, as in "[::1]x:80", is refused.
    if (close + 1 != lastColon) return base::fail("unexpected text after ']' in address");
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return base::fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return base::fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return base::fail("unexpected ']' in address");
  }
  const std::string_view port = address.substr(lastColon + 1);
  if (port.empty()) return base::fail("missing port in address");
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return base::fail("invalid port " + std::string(port));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the accumulator small for long inputs: "65536" fails at its
    // last digit, while "0080" gives 80.
    if (value > 65535) return base::fail("invalid port " + std::string(port));
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return out;
}

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at
// most 253 bytes in all (a final dot allowed). Other names are never handed
// to the resolver.
bool isHostName(std::string_view name) {
  // One trailing dot is dropped before the checks, so "db1." is checked as "db1".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t labelLen = 0;
  char prev = '.';
  for (const char c : name) {
    if (c == '.') {
      // An empty label (a leading dot or "..") or a label that ends in '-' is refused when its dot
      // is reached.
      if (labelLen == 0 || prev == '-') return false;
      labelLen = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      ++labelLen;
    } else if (c == '-') {
      if (labelLen == 0) return false;
      ++labelLen;
    } else {
      return false;
    }
    if (labelLen > 63) return false;
    prev = c;
  }
  // The last label gets the same trailing-hyphen check that the labels before a dot get.
  return prev != '-';
}

// The resolver's words for a failed lookup, after "lookup HOST: ".
std::string lookupErrorText(int rc, int sysErr) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return "no such host";
    case EAI_SYSTEM:
      // EAI_SYSTEM puts the cause in errno, which runLookup captured right after the call.
      return base::errnoText(sysErr);
    default: {
      std::string text = ::gai_strerror(rc);
      // Other codes use the libc message with its first letter lowered, so that it reads on after
      // "lookup HOST: " like the other causes.
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return text;
    }
  }
}

// One lookup on its helper thread. The thread owns a share of it, so an
// answer that comes after the caller gave up lands here and is dropped.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable answered;
  // Written under mu together with the other fields; lookupHost reads rc, sysErr and addresses
  // only after it sees done set to true.
  bool done = false;
  int rc = 0;
  int sysErr = 0;
  std::vector<SocketAddress> addresses;
};

void runLookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // errno is saved at once, before other calls can change it; it is used only for EAI_SYSTEM.
  const int sysErr = errno;
  const AddrInfoList owned(list);
  std::vector<SocketAddress> found = rc == 0 ? streamAddresses(list) : std::vector<SocketAddress>{};
  // Results are published under the lock; if the caller has already timed out, the thread's
  // shared_ptr keeps the record alive until the thread returns.
  const std::lock_guard<std::mutex> lock(pending->mu);
  pending->rc = rc;
  pending->sysErr = sysErr;
  pending->addresses = std::move(found);
  pending->done = true;
  pending->answered.notify_all();
}

// Resolves a host name through the system resolver, waiting at most until
// `deadline`. Reason texts follow "dial tcp ADDRESS: ".
base::Result<std::vector<SocketAddress>> lookupHost(const std::string& host, uint16_t port,
                                                    Clock::time_point deadline) {
  const std::string prefix = "lookup " + host + ": ";
  // Names that fail isHostName get "no such host" without any lookup.
  if (!isHostName(host)) return base::fail(prefix + "no such host");
  auto pending = std::make_shared<PendingLookup>();
  try {
    // std::thread copies its arguments, so the detached thread holds its own share of pending and
    // its own host and service texts even after this function returns.
    std::thread(runLookup, pending, host, std::to_string(port)).detach();
  } catch (const std::system_error& e) {
    return base::fail(prefix + "cannot start the resolver: " + base::errnoText(e.code().value()));
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  const auto answered = [&] { return pending->done; };
  // A deadline of time_point::max means no limit, so the untimed wait is used.
  if (deadline == Clock::time_point::max()) {
    pending->answered.wait(lock, answered);
  } else if (!pending->answered.wait_until(lock, deadline, answered)) {
    // The helper thread keeps running; its later answer lands in the shared record and is dropped.
    return base::fail(prefix + "i/o timeout");
  }
  if (pending->rc != 0) return base::fail(prefix + lookupErrorText(pending->rc, pending->sysErr));
  // A successful lookup with no IPv4 or IPv6 stream address counts as no such host.
  if (pending->addresses.empty()) return base::fail(prefix + "no such host");
  return std::move(pending->addresses);
}

base::Result<std::vector<SocketAddress>> resolve(const HostPort& hp, Clock::time_point deadline) {
  if (hp.host.empty()) {
    // The local host: IPv4 loopback first, then IPv6.
    std::vector<SocketAddress> local;
    for (const char* literal : {"127.0.0.1", "::1"}) {
      if (auto sa = literalAddress(literal, hp.port)) local.push_back(*sa);
    }
    // A literal that does not convert is left out; an empty list reaches dial's "no address to
    // connect to" check.
    return local;
  }
  if (auto sa = literalAddress(hp.host, hp.port)) return std::vector<SocketAddress>{*sa};
  // Only a bracketed host can contain a colon here, so this is a bracketed text that is no valid
  // IPv6 literal, such as "[zz::1]:80"; it is never sent to the resolver.
  if (hp.host.find(':') != std::string::npos) return base::fail("invalid IPv6 address " + hp.host);
  return lookupHost(hp.host, hp.port, deadline);
}

// One connect attempt that gives up at `deadline`. The address text is made
// only for an error.
base::Result<Connection> connectOne(const SocketAddress& sa, Clock::time_point deadline) {
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa.addr);
  const auto failed = [&](std::string_view cause) { return std::unexpected(dialError(sa.text(), cause)); };
  // Non-blocking so that poll can bound the connect; CLOEXEC keeps the descriptor out of child
  // processes.
  base::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("socket: " + base::errnoText(errno));
  if (::connect(fd.get(), addr, sa.len) != 0) {
    // EINPROGRESS is the normal non-blocking result, and after EINTR the connect also continues,
    // so both cases wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) return failed("connect: " + base::errnoText(errno));
    while (true) {
      const int left = millisUntil(deadline);
      // millisUntil gives 0 only after the deadline, so this check is the timeout test on each
      // pass.
      if (left == 0) return failed("i/o timeout");
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return failed("poll: " + base::errnoText(errno));
      }
      // After a poll timeout the loop recomputes the time left, which is 0 by then, and ends at
      // the check above.
      if (ready == 0) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // Writability alone does not mean the connect worked; SO_ERROR holds its outcome, such as a
      // refused connection.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) return failed("connect: " + base::errnoText(soErr));
      break;
    }
  }
  return Connection(std::move(fd), sa);
}

// Tries each address of a non-empty list in turn, each with a fair share of the time left (at
// least two seconds when that much remains, so one silent address cannot
// use up the rest). The error is that of the first address tried.
base::Result<Connection> connectAny(const std::vector<SocketAddress>& addresses, Clock::time_point deadline,
                                    DialTimings* timings) {
  std::optional<base::Error> firstError;
  const size_t count = addresses.size();
  for (size_t i = 0; i < count; ++i) {
    const auto now = Clock::now();
    Clock::time_point attemptDeadline = deadline;
    // Past the deadline, or with no deadline, the attempt keeps the overall deadline: connectOne
    // then fails at its first wait or waits without a limit.
    if (now < deadline && deadline != Clock::time_point::max()) {
      const auto left = deadline - now;
      // Example: 9 s left over 3 addresses gives the first attempt 3 s. Over 10 addresses the 0.9
      // s share is raised to 2 s, and with only 1.5 s left the attempt gets all 1.5 s.
      auto share = left / static_cast<int64_t>(count - i);
      const auto saneMinimum = std::chrono::seconds(2);
      if (share < saneMinimum) share = left < saneMinimum ? left : decltype(left)(saneMinimum);
      attemptDeadline = now + share;
    }
    if (timings != nullptr) ++timings->attempts;
    auto conn = connectOne(addresses[i], attemptDeadline);
    if (conn) return conn;
    // Only the first failure is kept, so the reported cause belongs to the first address.
    if (!firstError) firstError = conn.error();
    // Stops once the overall deadline has passed, instead of giving later addresses attempts that
    // have no time.
    if (Clock::now() >= deadline) break;
  }
  // firstError is set here because dial passes only non-empty lists, so the loop ran at least
  // once.
  return std::unexpected(*firstError);
}

base::Result<Connection> dial(std::string_view address, Clock::time_point deadline, DialTimings* timings) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(dialError(address, hostPort.error().message));
  const auto lookupStart = Clock::now();
  auto addresses = resolve(*hostPort, deadline);
  const auto connectStart = Clock::now();
  // Recorded even when resolution fails, so the observer sees the time spent before the error.
  if (timings != nullptr) timings->lookup = duration_cast<microseconds>(connectStart - lookupStart);
  if (!addresses) return std::unexpected(dialError(address, addresses.error().message));
  if (addresses->empty()) return std::unexpected(dialError(address, "no address to connect to"));
  auto conn = connectAny(*addresses, deadline, timings);
  if (timings != nullptr) timings->connect = duration_cast<microseconds>(Clock::now() - connectStart);
  return conn;
}

}  // namespace

std::string SocketAddress::text() const {
  char host[NI_MAXHOST] = {0};
  char service[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // An address that getnameinfo cannot render is shown as "?" rather than failing.
    return "?";
  }
  if (addr.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
  return std::string(host) + ":" + service;
}

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  // A zero or negative timeout yields a deadline that has already passed, so waits end
  // immediately.
  if (timeout <= milliseconds::zero()) return now;
  // Compared with the room left before time_point::max, so a larger timeout saturates there
  // instead of overflowing now + timeout.
  if (timeout >= duration_cast<milliseconds>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + timeout;
}

Connection::Connection(base::UniqueFd fd, SocketAddress remote) : fd_(std::move(fd)), remote_(remote) {}

void Connection::close() { fd_.reset(); }

const std::string& Connection::localAddress() const {
  if (!local_) {
    SocketAddress local;
    local.len = sizeof local.addr;
    const bool known =
        fd_.valid() && ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local.addr), &local.len) == 0;
    // An unknown local end is cached as "?" as well, so getsockname is not tried again.
    if (!known) return *(local_ = "?");
    local_ = local.text();
  }
  return *local_;
}

int Connection::waitMillis() const { return deadline_ ? millisUntil(*deadline_) : -1; }

base::Error Connection::opError(std::string_view op, std::string_view what) const {
  std::string text(op);
  text += " tcp ";
  text += localAddress();
  text += "->";
  text += remoteAddress();
  text += ": ";
  text += what;
  return base::Error{std::move(text)};
}

base::Result<size_t> Connection::readSome(std::span<char> buf) {
  while (true) {
    if (!fd_.valid()) return std::unexpected(opError("read", "use of closed network connection"));
    // The deadline is checked before each recv, so data already buffered is not returned once the
    // deadline has passed.
    if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(opError("read", "i/o timeout"));
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // A recv result of 0 is the peer's orderly shutdown, reported as "EOF".
    if (n == 0) return std::unexpected(opError("read", "EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("read", base::errnoText(errno)));
    const int wait = waitMillis();
    if (wait == 0) return std::unexpected(opError("read", "i/o timeout"));
    pollfd p{fd_.get(), POLLIN, 0};
    // Whatever poll returns, the loop checks the deadline again and retries recv; a poll timeout
    // is caught by that check.
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return std::unexpected(opError("read", base::errnoText(errno)));
  }
}

base::Status Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!fd_.valid()) return std::unexpected(opError("write", "use of closed network connection"));
    if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(opError("write", "i/o timeout"));
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial send advances the view, and the loop runs until every byte has gone out.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("write", base::errnoText(errno)));
    const int wait = waitMillis();
    if (wait == 0) return std::unexpected(opError("write", "i/o timeout"));
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return std::unexpected(opError("write", base::errnoText(errno)));
  }
  return {};
}

base::Result<Connection> dialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = deadlineAfter(timeout);
  // Without an observer in scope on this thread, no timings are gathered at all.
  const DialObserver* observer = ScopedDialObserver::current();
  if (observer == nullptr) return dial(address, deadline, nullptr);
  DialTimings timings;
  timings.address = std::string(address);
  auto conn = dial(address, deadline, &timings);
  if (conn) {
    // The address that accepted, which can differ from the given text when a name resolves to
    // several addresses.
    timings.remote = conn->remoteAddress();
  } else {
    timings.error = conn.error().message;
  }
  (*observer)(timings);
  return conn;
}

void reportStep(std::string_view name, Clock::time_point started, std::string_view error) {
  const StepObserver* observer = ScopedStepObserver::current();
  if (observer == nullptr) return;
  StepTimings timings;
  timings.name = std::string(name);
  // took runs from the caller's start time to this call, so the caller decides what the step
  // covers.
  timings.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  timings.error = std::string(error);
  (*observer)(timings);
}

}  // namespace probes
