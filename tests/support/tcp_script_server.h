// A loopback TCP server whose every connection is handled by a script of
// the test's own: the script gets the connected socket and a stop flag and
// may read, write, trickle or stay silent as it likes. For peers that break
// a protocol in ways a canned reply cannot (a Redis server announcing a
// gigabyte and trickling it, a server that accepts and never reads).
//
//   testsupport::TcpScriptServer server([](testsupport::TcpScriptServer::Peer& peer) {
//     peer.readCommands(1);            // PING
//     peer.send("+PONG\r\n");
//     peer.waitUntilDone(true);        // then silence until the test ends
//   });
//
// The destructor stops the server: it shuts every connection down (so a
// script blocked in a read or a send returns) and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class TcpScriptServer {
 public:
  // One accepted connection as the script sees it. Every call returns false
  // (or what it has) once the client is gone or the server stops.
  class Peer {
   public:
    Peer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    int fd() const { return fd_; }
    bool stopping() const { return stopping_.load(); }
    // Sends all of `bytes`.
    bool send(std::string_view bytes);
    // Reads until `count` whole RESP commands (arrays of bulk strings) have
    // arrived; returns them. Bytes after them stay for the next call.
    std::string readCommands(size_t count);
    // Sleeps `d`; false when the server stops meanwhile.
    bool sleep(std::chrono::milliseconds d);
    // Waits until the server stops or the client closes its end, reading
    // (and dropping) whatever arrives when `drain`, else reading nothing.
    void waitUntilDone(bool drain);

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
    std::string pending_;
  };
  using Script = std::function<void(Peer&)>;

  // Starts listening on 127.0.0.1 at once; throws std::runtime_error when it
  // cannot.
  explicit TcpScriptServer(Script script);
  ~TcpScriptServer();
  TcpScriptServer(const TcpScriptServer&) = delete;
  TcpScriptServer& operator=(const TcpScriptServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string hostPort() const;
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
