// A scripted HTTP/1.1 server for tests: listens on 127.0.0.1 on a free port,
// serves in background threads (one per connection), keeps connections alive,
// and answers every request through a handler callback. It records every
// request it parsed and counts the TCP connections it accepted.
//
//   testsupport::HttpServer server([](const testsupport::ReceivedRequest& req) {
//     testsupport::ScriptedReply reply;
//     reply.status = 200;
//     reply.body = "hello " + req.target;
//     return reply;
//   });
//   GET server.url("/x") ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");
//
// Requests are read as HTTP/1.1: a request line, header lines, then a body
// of Content-Length bytes or in chunked transfer coding. The handler runs on
// the connection's thread; it may be called from several threads at once when
// clients open several connections. The destructor stops the server: it
// closes the listener and every connection and joins the threads (a reply
// that is sleeping or trickling is cut short).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the server parsed it.
struct ReceivedRequest {
  std::string method;   // "GET"
  std::string target;   // as sent: "/path?q" or, through a proxy, "http://host/path"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  // De-chunked when it was sent chunked.
  std::string body;
  // 1 for the first accepted connection, 2 for the next, ...
  int connection = 0;

  // The first value of header `name` (letter case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

// What the server sends back for one request.
struct ScriptedReply {
  int status = 200;
  std::string reason;  // empty: a standard phrase for the status
  // Sent in this order. A Content-Length of the body is added unless one is
  // given here or "Transfer-Encoding" is given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, exactly these bytes are written instead of a formatted reply
  // (status, headers and body above are ignored).
  std::optional<std::string> raw;
  // Pause before anything of the reply is written.
  std::chrono::milliseconds delay{0};
  // When > 0, the body (or the raw bytes after the first `trickleBytes`) is
  // written in pieces of this size, each after a pause of `trickleInterval`.
  size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};
  // Close the connection after this reply (a cut connection when the reply
  // announced more bytes than it sent).
  bool close = false;
  // When set, the body (after `raw`, when that is set) comes from this
  // source instead: it is called for the next piece until it returns an
  // empty one, and each piece is sent as it comes, so a generated stream of
  // any size costs no memory here. With "Transfer-Encoding: chunked" among
  // the headers each piece goes out as one chunk, and the last chunk after
  // the end. Sending stops when the client goes away or the server stops.
  std::function<std::string()> stream;
  // Answer nothing and reset the connection (TCP RST) once the request has
  // arrived.
  bool reset = false;
};

class HttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // "127.0.0.1:PORT".
  std::string hostPort() const;

  // Every request parsed so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  // The number of TCP connections accepted so far.
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Replies by request target (path and query as sent).
using Routes = std::map<std::string, ScriptedReply>;

// A server answering each request target from `routes`; any other target
// gets a 404 that names it.
HttpServer routeServer(Routes routes);

// The targets of every request the server parsed, in arrival order.
std::vector<std::string> targets(const HttpServer& server);

// A canned reply: `status`, `body` and optional headers.
ScriptedReply reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace testsupport
