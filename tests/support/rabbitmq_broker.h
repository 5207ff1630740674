// A real RabbitMQ broker with its management API, for tests. Starts Debian's
// rabbitmq-server as an ordinary process on free loopback ports (AMQP,
// management, distribution and its own epmd), with a temporary data
// directory owned by the rabbitmq user and the management plugin enabled.
// The "guest" user (password "guest") works because every listener is on
// loopback. Start-up takes seconds: make one broker per test suite.
//
// The destructor stops the node with "rabbitmqctl stop", kills whatever of
// it is still running (the start script, the Erlang VM by its pid file),
// ends the epmd it started and removes the data directory.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/support/support.h"

namespace testsupport {

class RabbitMqBroker {
 public:
  // Starts the broker and waits until the management API answers
  // GET /api/overview with 200. Check ready(); failure() says why not.
  RabbitMqBroker();
  ~RabbitMqBroker();
  RabbitMqBroker(const RabbitMqBroker&) = delete;
  RabbitMqBroker& operator=(const RabbitMqBroker&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

  // "http://127.0.0.1:PORT", the management API's base URL.
  std::string managementUrl() const;

  // Declares a classic queue NAME in the default vhost through the
  // management API (PUT /api/queues/%2F/NAME as guest). Returns the HTTP
  // status, or 0 when no answer came.
  long declareQueue(const std::string& name) const;

 private:
  void stop();
  std::map<std::string, std::string> environment() const;

  TempDir dir_;
  std::string node_;
  int amqpPort_ = 0;
  int managementPort_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  std::unique_ptr<ChildProcess> epmd_;
  std::unique_ptr<ChildProcess> server_;
  bool ready_ = false;
  std::string failure_;
};

// One request with libcurl, apart from the code under test: the status, or
// 0 when no answer came.
long plainHttpStatus(const std::string& method, const std::string& url, const std::string& userPassword,
                     const std::string& body = {});

}  // namespace testsupport
