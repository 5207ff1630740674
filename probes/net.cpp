#include "probes/net.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace probes {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The description of an errno value, starting in lower case:
// "connection refused".
std::string errnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Milliseconds from now until `deadline`, rounded up so that a wait never
// ends just before it; 0 once it has passed.
int millisUntil(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  const auto left = deadline - now;
  auto ms = duration_cast<milliseconds>(left);
  if (ms < left) ++ms;
  return ms.count() > INT_MAX ? INT_MAX : static_cast<int>(ms.count());
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "1.2.3.4:80" or "[::1]:80" (with "%zone" when scoped).
std::string endpointText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string text = "[" + std::string(ip);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {0};
      text += "%";
      text += ::if_indextoname(in6->sin6_scope_id, name) != nullptr ? std::string(name)
                                                                     : std::to_string(in6->sin6_scope_id);
    }
    return text + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string socketText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return endpointText(reinterpret_cast<const sockaddr*>(&ss));
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port" / "[host]:port" and checks the port. The reason text
// on failure is appended to "dial tcp ADDRESS: ".
base::Result<HostPort> splitHostPort(std::string_view address) {
  const size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return base::fail("missing port in address");
  HostPort out;
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return base::fail("unexpected '[' in address");
    if (close + 1 == address.size()) return base::fail("missing port in address");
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
    if (value > 65535) return base::fail("invalid port " + std::string(port));
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return out;
}

Endpoint ipv4Endpoint(const in_addr& ip, uint16_t port) {
  Endpoint ep;
  auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr = ip;
  ep.len = sizeof(sockaddr_in);
  return ep;
}

Endpoint ipv6Endpoint(const in6_addr& ip, uint32_t scope, uint16_t port) {
  Endpoint ep;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = ip;
  in6->sin6_scope_id = scope;
  ep.len = sizeof(sockaddr_in6);
  return ep;
}

// "fe80::1%eth0" or "fe80::1%2"; false when it is no IPv6 literal.
bool parseIPv6(const std::string& host, uint16_t port, Endpoint& out) {
  const size_t pct = host.find('%');
  const std::string ip = host.substr(0, pct);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return false;
  uint32_t scope = 0;
  if (pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    if (zone.empty()) return false;
    if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 9) {
      scope = static_cast<uint32_t>(std::stoul(zone));
    } else {
      scope = ::if_nametoindex(zone.c_str());
      if (scope == 0) return false;
    }
  }
  out = ipv6Endpoint(addr, scope, port);
  return true;
}

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at
// most 253 bytes in all (a final dot allowed). Other names are never sent to
// a name server.
bool isHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t labelLen = 0;
  char prev = '.';
  for (const char c : name) {
    if (c == '.') {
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
  return prev != '-';
}

int aresLibraryStatus() {
  static const int status = ::ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

struct Lookup {
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<Endpoint> endpoints;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  if (status == ARES_SUCCESS) {
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
      if (node->ai_addr == nullptr) continue;
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      if (node->ai_addrlen > static_cast<ares_socklen_t>(sizeof(sockaddr_storage))) continue;
      Endpoint ep;
      std::memcpy(&ep.addr, node->ai_addr, node->ai_addrlen);
      ep.len = static_cast<socklen_t>(node->ai_addrlen);
      lookup->endpoints.push_back(ep);
    }
  }
  ::ares_freeaddrinfo(result);
}

// Owns a resolver channel; destroying it cancels what is still pending.
class AresChannel {
 public:
  AresChannel() = default;
  ~AresChannel() {
    if (channel_ != nullptr) ::ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;
  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// Resolves a host name with c-ares, driving its sockets with poll until the
// answer or the deadline. Reason texts follow "dial tcp ADDRESS: ".
base::Result<std::vector<Endpoint>> lookupHost(const std::string& host, uint16_t port, Clock::time_point deadline) {
  const std::string prefix = "lookup " + host + ": ";
  if (!isHostName(host)) return base::fail(prefix + "no such host");
  if (const int st = aresLibraryStatus(); st != ARES_SUCCESS) return base::fail(prefix + ::ares_strerror(st));

  // The lookup outlives the channel: destroying the channel calls back into it.
  Lookup lookup;
  AresChannel channel;
  ares_options options{};
  if (const int st = ::ares_init_options(channel.out(), &options, 0); st != ARES_SUCCESS) {
    return base::fail(prefix + ::ares_strerror(st));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ::ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAddrInfo, &lookup);

  while (!lookup.done) {
    const int left = millisUntil(deadline);
    if (left == 0) return base::fail(prefix + "i/o timeout");
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ::ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval maxWait{left / 1000, (left % 1000) * 1000};
    timeval wait{};
    const timeval* next = ::ares_timeout(channel.get(), &maxWait, &wait);
    int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (waitMs > left) waitMs = left;
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) return base::fail(prefix + "poll: " + errnoText(errno));
    bool processed = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ::ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      processed = true;
    }
    // Lets the resolver notice its own retry timeouts.
    if (!processed) ::ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
      (lookup.status == ARES_SUCCESS && lookup.endpoints.empty())) {
    return base::fail(prefix + "no such host");
  }
  if (lookup.status != ARES_SUCCESS) return base::fail(prefix + ::ares_strerror(lookup.status));
  for (Endpoint& ep : lookup.endpoints) {
    if (ep.addr.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(port);
    }
  }
  return lookup.endpoints;
}

base::Result<std::vector<Endpoint>> resolve(const HostPort& hp, Clock::time_point deadline) {
  if (hp.host.empty()) {
    // The local host: IPv4 loopback first, then IPv6.
    in_addr v4{};
    v4.s_addr = htonl(INADDR_LOOPBACK);
    return std::vector<Endpoint>{ipv4Endpoint(v4, hp.port), ipv6Endpoint(in6addr_loopback, 0, hp.port)};
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, hp.host.c_str(), &v4) == 1) return std::vector<Endpoint>{ipv4Endpoint(v4, hp.port)};
  if (hp.host.find(':') != std::string::npos) {
    Endpoint ep;
    if (!parseIPv6(hp.host, hp.port, ep)) return base::fail("invalid IPv6 address " + hp.host);
    return std::vector<Endpoint>{ep};
  }
  return lookupHost(hp.host, hp.port, deadline);
}

// One connect attempt that gives up at `deadline`.
base::Result<Connection> connectOne(const Endpoint& ep, Clock::time_point deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ep.addr);
  const std::string prefix = "dial tcp " + endpointText(sa) + ": ";
  base::UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::fail(prefix + "socket: " + errnoText(errno));
  if (::connect(fd.get(), sa, ep.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return base::fail(prefix + "connect: " + errnoText(errno));
    while (true) {
      const int left = millisUntil(deadline);
      if (left == 0) return base::fail(prefix + "i/o timeout");
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::fail(prefix + "poll: " + errnoText(errno));
      }
      if (ready == 0) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) return base::fail(prefix + "connect: " + errnoText(soErr));
      break;
    }
  }
  std::string local = socketText(fd.get(), false);
  std::string remote = socketText(fd.get(), true);
  return Connection(std::move(fd), std::move(local), std::move(remote));
}

}  // namespace

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= milliseconds::zero()) return now;
  if (timeout >= duration_cast<milliseconds>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + timeout;
}

Connection::Connection(base::UniqueFd fd, std::string local, std::string remote)
    : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}

void Connection::close() { fd_.reset(); }

int Connection::waitMillis() const { return deadline_ ? millisUntil(*deadline_) : -1; }

base::Error Connection::opError(std::string_view op, std::string_view what) const {
  std::string text(op);
  text += " tcp ";
  text += local_;
  text += "->";
  text += remote_;
  text += ": ";
  text += what;
  return base::Error{std::move(text)};
}

base::Result<size_t> Connection::readSome(std::span<char> buf) {
  while (true) {
    if (!fd_.valid()) return std::unexpected(opError("read", "use of closed network connection"));
    if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(opError("read", "i/o timeout"));
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(opError("read", "EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("read", errnoText(errno)));
    const int wait = waitMillis();
    if (wait == 0) return std::unexpected(opError("read", "i/o timeout"));
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return std::unexpected(opError("read", errnoText(errno)));
  }
}

base::Status Connection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!fd_.valid()) return std::unexpected(opError("write", "use of closed network connection"));
    if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(opError("write", "i/o timeout"));
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("write", errnoText(errno)));
    const int wait = waitMillis();
    if (wait == 0) return std::unexpected(opError("write", "i/o timeout"));
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return std::unexpected(opError("write", errnoText(errno)));
  }
  return {};
}

base::Result<Connection> dialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = deadlineAfter(timeout);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto hostPort = splitHostPort(address);
  if (!hostPort) return base::fail(prefix + hostPort.error().message);
  auto endpoints = resolve(*hostPort, deadline);
  if (!endpoints) return base::fail(prefix + endpoints.error().message);

  // Each address gets a fair share of the time left, at least two seconds
  // when that much remains, so one silent address cannot use up the rest.
  std::optional<base::Error> firstError;
  const size_t count = endpoints->size();
  for (size_t i = 0; i < count; ++i) {
    const auto now = Clock::now();
    Clock::time_point attemptDeadline = deadline;
    if (now < deadline && deadline != Clock::time_point::max()) {
      const auto left = deadline - now;
      auto share = left / static_cast<int64_t>(count - i);
      const auto saneMinimum = std::chrono::seconds(2);
      if (share < saneMinimum) share = left < saneMinimum ? left : decltype(left)(saneMinimum);
      attemptDeadline = now + share;
    }
    auto conn = connectOne((*endpoints)[i], attemptDeadline);
    if (conn) return conn;
    if (!firstError) firstError = conn.error();
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(firstError.value_or(base::Error{prefix + "no address to connect to"}));
}

}  // namespace probes
