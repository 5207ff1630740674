// A scripted RESP server for tests: listens on a loopback address on a free
// port, accepts ONE connection, and for each whole command it receives
// sends the next canned reply. It records every byte it received and notices
// when the client closes its end.
//
//   testsupport::ScriptedRespServer server({{"+PONG\r\n"}, {"$3\r\nx:1\r\n"}});
//   ... connect to 127.0.0.1:server.port() ...
//   EXPECT_TRUE(server.waitClientClosed(5s));
//   EXPECT_EQ(server.received(), "*1\r\n$4\r\nPING\r\n...");
//
// When the script runs out the server stays silent and only keeps reading,
// so an empty script is a server that accepts and never answers (and a
// listener that counts the bytes sent to it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct RespStep {
  // Sent in one write once a whole command has arrived.
  std::string reply;
  // Close the connection right after the reply (a server that ends mid-reply).
  bool closeAfter = false;
  // A pause before the reply goes out (a slow server).
  std::chrono::milliseconds delay{0};
  // After `reply`: `repeatBytes` bytes of `repeatUnit` over and over, made
  // while they are sent so that a huge reply is never held whole, then
  // `tail`. Sending stops early when the client goes away.
  std::string repeatUnit{};
  size_t repeatBytes = 0;
  std::string tail{};
};

class ScriptedRespServer {
 public:
  // `bindAddress` is "127.0.0.1" or "::1".
  explicit ScriptedRespServer(std::vector<RespStep> script, const std::string& bindAddress = "127.0.0.1");
  ~ScriptedRespServer();
  ScriptedRespServer(const ScriptedRespServer&) = delete;
  ScriptedRespServer& operator=(const ScriptedRespServer&) = delete;

  int port() const { return port_; }

  // True once the client's end of the connection was closed (or the server
  // closed it by script); waits up to `limit`.
  bool waitClientClosed(std::chrono::milliseconds limit);

  // Every byte received so far.
  std::string received();

  // The client's port as the server saw it; 0 before a connection arrived.
  int clientPort();

  // How many bytes of replies the socket took so far.
  size_t bytesSent() const { return sent_.load(); }

 private:
  void serve();
  // Sends all of `bytes` unless the client goes away or the server stops.
  bool sendAll(int fd, std::string_view bytes);
  bool sendStep(int fd, const RespStep& step);

  std::vector<RespStep> script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool closed_ = false;
  int clientPort_ = 0;
  std::thread thread_;
};

// Length of the first whole command at the front of `bytes` (a RESP array
// of bulk strings, or an inline line ending in LF); 0 when incomplete.
size_t respCommandLength(const std::string& bytes);

}  // namespace testsupport
