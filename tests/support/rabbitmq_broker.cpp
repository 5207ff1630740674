/*
 * Runs a private RabbitMQ node for tests. The constructor picks four loopback ports and writes a
 * config and plugin list into a temporary directory owned by the rabbitmq user. It starts its own
 * epmd and then rabbitmq-server, with environment() pointing every path and port there. It then
 * polls the management API through plainHttpStatus() until it answers 200, the server exits or two
 * minutes pass. stop() reuses environment() so that rabbitmqctl reaches the same node, and it ends
 * the server before epmd.
 */
#include "tests/support/rabbitmq_broker.h"

#include <curl/curl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testsupport {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStartLimit = seconds(120);

// Tells libcurl every byte was taken, so response bodies are dropped without failing the transfer.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Errors are ignored here: chown failures are not checked, and directory-walk failures go into ec.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  ::chown(path.c_str(), uid, gid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
    ::chown(entry.path().c_str(), uid, gid);
  }
}

}  // namespace

long plainHttpStatus(const std::string& method, const std::string& url, const std::string& userPassword,
                     const std::string& body) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return 0;
  // The header list is built on every call but attached only when there is a body. It is freed
  // either way.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_USERPWD, userPassword.c_str());
  // Connects straight to the address, whatever proxy settings the environment has.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  long status = 0;
  // status stays 0 when the transfer fails, for example on a refused connection or after the
  // 10-second timeout.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

RabbitMqBroker::RabbitMqBroker() {
  const passwd* pw = ::getpwnam("rabbitmq");
  if (pw == nullptr) {
    failure_ = "no rabbitmq user: is rabbitmq-server installed?";
    return;
  }
  // The pid keeps node names apart between test processes that run at the same time.
  node_ = "hostagenttest" + std::to_string(::getpid()) + "@localhost";
  amqpPort_ = freeLoopbackPort();
  managementPort_ = freeLoopbackPort();
  distPort_ = freeLoopbackPort();
  epmdPort_ = freeLoopbackPort();
  // All six pairs are compared, because separate free-port lookups may hand out the same port.
  if (amqpPort_ == managementPort_ || distPort_ == epmdPort_ || amqpPort_ == distPort_ ||
      managementPort_ == epmdPort_ || amqpPort_ == epmdPort_ || managementPort_ == distPort_) {
    failure_ = "could not find four distinct free ports";
    return;
  }
  dir_.write("rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort_) +
                                  "\nmanagement.tcp.ip = 127.0.0.1\nmanagement.tcp.port = " +
                                  std::to_string(managementPort_) + "\n");
  dir_.write("enabled_plugins", "[rabbitmq_management].\n");
  // Runs after the files are written, so they too belong to the rabbitmq user.
  chownTree(dir_.path(), pw->pw_uid, pw->pw_gid);

  // An exception from starting either process becomes failure_ instead of escaping the
  // constructor.
  try {
    // An epmd of our own, in the foreground, so that it is ours to end; the
    // node registers with it instead of starting a daemon.
    epmd_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"},
        .env = {},
        .workDir = {},
        .stdoutPath = dir_.path() + "/epmd.log",
        .stderrPath = dir_.path() + "/epmd.log"});
    if (!waitForPort(epmdPort_, seconds(10))) {
      failure_ = "epmd did not start";
      return;
    }
    server_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"rabbitmq-server"},
        .env = environment(),
        .workDir = {},
        .stdoutPath = dir_.path() + "/server.log",
        .stderrPath = dir_.path() + "/server.log"});
  } catch (const std::exception& e) {
    failure_ = e.what();
    return;
  }

  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    // This is polled every 250 ms. A 200 means both the node and the management plugin are up.
    if (plainHttpStatus("GET", managementUrl() + "/api/overview", "guest:guest") == 200) {
      ready_ = true;
      return;
    }
    // Stops waiting early once the server process has exited.
    if (!server_->running()) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  failure_ = "the management API did not come up; server output:\n" + readFile(dir_.path() + "/server.log");
}

RabbitMqBroker::~RabbitMqBroker() { stop(); }

std::map<std::string, std::string> RabbitMqBroker::environment() const {
  const std::string& d = dir_.path();
  return {
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
      {"RABBITMQ_LOG_BASE", d + "/log"},
      {"RABBITMQ_PID_FILE", d + "/pid"},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
  };
}

void RabbitMqBroker::stop() {
  if (server_) {
    if (server_->running()) {
      try {
        ChildProcess ctl(ChildProcess::Options{.argv = {"rabbitmqctl", "stop"},
                                               .env = environment(),
                                               .workDir = {},
                                               .stdoutPath = {},
                                               .stderrPath = {}});
        // Whatever rabbitmqctl reports, the code goes on to wait for the server itself.
        ctl.wait(seconds(60));
      } catch (const std::exception&) {
        // Falls through to the kills below.
      }
      // The start script lives as long as the VM.
      if (server_->wait(seconds(20)) == -1) {
        // The VM runs in a session of its own (su starts one): end it by
        // its pid file when the orderly stop did not.
        const int vmPid = std::atoi(readFile(dir_.path() + "/pid").c_str());
        // atoi gives 0 for a missing or empty pid file, and values up to 1 are never signalled.
        if (vmPid > 1) ::kill(vmPid, SIGKILL);
      }
    }
    server_.reset();
  }
  // epmd goes last, after the node that registered with it is gone.
  epmd_.reset();
}

std::string RabbitMqBroker::managementUrl() const { return "http://127.0.0.1:" + std::to_string(managementPort_); }

long RabbitMqBroker::declareQueue(const std::string& name) const {
  // %2F is the URL-encoded "/", which names the default vhost. `name` is put into the path as
  // given.
  return plainHttpStatus("PUT", managementUrl() + "/api/queues/%2F/" + name, "guest:guest", "{}");
}

}  // namespace testsupport
