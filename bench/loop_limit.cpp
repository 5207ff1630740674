// loop_limit: the least work a host-agent job takes, to measure the agent
// against.
//
// Each job makes the agent's requests, in its order: POST heartbeat, POST
// claim, the probe's work, POST result. The control-plane requests and the
// HTTP probe's GET share one curl easy handle, which keeps its connections
// alive from job to job; they carry the agent's headers (Content-Type, the
// token, an empty Expect, gzip offered) and the bodies read once from the
// files given, sent as they are. Answers are read whole and never parsed;
// only their status is checked. The probe's work:
//   http   GET the target URL
//   tcp    connect to the target and close
//   redis  connect, PING and INFO on that connection (INFO read whole), close
// Sockets of the tcp and redis probes are non-blocking and wait in poll, as
// any probe held to a deadline must.
//
//   loop_limit --plane URL --token T --heartbeat FILE --claim FILE --result FILE
//              --type http|tcp|redis --target URL|IPV4:PORT [--jobs N]
//
// Runs until a signal ends it, or for N jobs. Any failed request ends it
// with a line on stderr and exit status 1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr long kTimeoutMs = 15000;
constexpr int kProbeTimeoutMs = 5000;

[[noreturn]] void die(const char* what, const char* detail) {
  std::fprintf(stderr, "loop_limit: %s: %s\n", what, detail);
  std::exit(1);
}

std::string readFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) die(path, std::strerror(errno));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

size_t keepBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One easy handle for every HTTP request of the loop.
class Http {
 public:
  Http(const std::string& token) : h_(curl_easy_init()) {
    if (h_ == nullptr) die("curl_easy_init", "failed");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &keepBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    const std::string tokenLine = "x-monitoring-agent-token: " + token;
    jsonHeaders_ = curl_slist_append(jsonHeaders_, "Content-Type: application/json");
    jsonHeaders_ = curl_slist_append(jsonHeaders_, tokenLine.c_str());
    jsonHeaders_ = curl_slist_append(jsonHeaders_, "Expect:");
    if (jsonHeaders_ == nullptr) die("curl_slist_append", "failed");
  }
  ~Http() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(jsonHeaders_);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  void post(const std::string& url, const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, jsonHeaders_);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    perform(url);
  }

  void get(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    perform(url);
  }

 private:
  void perform(const std::string& url) {
    body_.clear();
    const CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) die(url.c_str(), curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die(url.c_str(), ("status " + std::to_string(status)).c_str());
  }

  CURL* h_;
  curl_slist* jsonHeaders_ = nullptr;
  std::string body_;
};

sockaddr_in parseTarget(const std::string& target) {
  const size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    die("target must be IPV4:PORT", target.c_str());
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  return addr;
}

void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, kProbeTimeoutMs);
  if (n == 0) die("poll", "timed out");
  if (n < 0 && errno != EINTR) die("poll", std::strerror(errno));
}

// A connected non-blocking socket.
int dial(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) die("connect", std::strerror(errno));
    waitFor(fd, POLLOUT);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) die("connect", std::strerror(err));
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      waitFor(fd, POLLOUT);
    } else if (n < 0 && errno != EINTR) {
      die("send", std::strerror(errno));
    }
  }
}

// Reads more bytes into `buf`.
void readMore(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return;
    }
    if (n == 0) die("recv", "connection closed");
    if (errno == EAGAIN) {
      waitFor(fd, POLLIN);
    } else if (errno != EINTR) {
      die("recv", std::strerror(errno));
    }
  }
}

// PING, then INFO with its bulk reply read whole.
void redisExchange(int fd, std::string& buf) {
  buf.clear();
  sendAll(fd, "*1\r\n$4\r\nPING\r\n");
  while (buf.find("\r\n") == std::string::npos) readMore(fd, buf);
  if (buf.compare(0, 7, "+PONG\r\n") != 0) die("PING", buf.c_str());
  buf.clear();
  sendAll(fd, "*1\r\n$4\r\nINFO\r\n");
  size_t headEnd;
  while ((headEnd = buf.find("\r\n")) == std::string::npos) readMore(fd, buf);
  if (buf[0] != '$') die("INFO", buf.c_str());
  const size_t want = headEnd + 2 + std::strtoul(buf.c_str() + 1, nullptr, 10) + 2;
  while (buf.size() < want) readMore(fd, buf);
}

const char* flag(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  if (fallback == nullptr) die("missing flag", name);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string plane = flag(argc, argv, "--plane", nullptr);
  const std::string token = flag(argc, argv, "--token", nullptr);
  const std::string heartbeatBody = readFile(flag(argc, argv, "--heartbeat", nullptr));
  const std::string claimBody = readFile(flag(argc, argv, "--claim", nullptr));
  const std::string resultBody = readFile(flag(argc, argv, "--result", nullptr));
  const std::string type = flag(argc, argv, "--type", nullptr);
  const std::string target = flag(argc, argv, "--target", nullptr);
  const long jobs = std::strtol(flag(argc, argv, "--jobs", "0"), nullptr, 10);
  if (type != "http" && type != "tcp" && type != "redis") die("unknown type", type.c_str());

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init", "failed");
  const std::string heartbeatURL = plane + "/api/monitoring/agent/heartbeat";
  const std::string claimURL = plane + "/api/monitoring/agent/jobs/claim";
  const std::string resultURL = plane + "/api/monitoring/agent/jobs/r1/result";
  const sockaddr_in addr = type == "http" ? sockaddr_in{} : parseTarget(target);
  std::string buf;
  {
    Http http(token);
    for (long done = 0; jobs == 0 || done < jobs; ++done) {
      http.post(heartbeatURL, heartbeatBody);
      http.post(claimURL, claimBody);
      if (type == "http") {
        http.get(target);
      } else {
        const int fd = dial(addr);
        if (type == "redis") redisExchange(fd, buf);
        ::close(fd);
      }
      http.post(resultURL, resultBody);
    }
  }
  curl_global_cleanup();
  return 0;
}
