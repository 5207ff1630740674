// The fault matrix: the real host-agent binary against peers that misbehave
// on purpose, one table per side (control plane, HTTP targets, management
// targets, Redis and TCP targets, log files). Every row checks the same
// promises: the agent stays up, its peak resident memory (VmHWM) stays
// under the bound, the job or call ends within its limit, no descriptor is
// left open, nothing goes to stdout, and the stderr lines and the posted
// result are the right ones.
//
// Large inputs are made cheaply: generated streams that are never held
// whole, sparse files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"
#include "tests/support/tcp_script_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;

using testsupport::kClaim;
using testsupport::kHeartbeat;
using testsupport::waitUntil;

// The memory bound of the agent. Under AddressSanitizer the same process
// carries shadow memory and a quarantine besides, so the bound is doubled
// there (with the quarantine kept small); the normal build holds the real
// one.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKiB = 2 * 256 * 1024;
#else
constexpr long kPeakBoundKiB = 256 * 1024;
#endif

// The plane's rows name its URL as {plane} in their stderr lines.

// Room for a loaded machine (two cores shared with builds) on top of every
// limit the agent is held to.
constexpr milliseconds kSlack = 4000ms;

// The control plane's client limit per call.
constexpr milliseconds kCallLimit = 15000ms;

// A field of /proc/PID/status in KiB, or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The descriptors the process holds, by what they point at ("socket:[N]"
// and the like reduced to their kind), for a readable difference.
std::multiset<std::string> openDescriptors(pid_t pid) {
  std::multiset<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (const size_t colon = t.find(":["); colon != std::string::npos) t.erase(colon);
    out.insert(t);
  }
  return out;
}

std::string describe(const std::multiset<std::string>& fds) {
  std::string out;
  for (const std::string& f : fds) out += f + " ";
  return out;
}

// One POST the control plane received, with when it arrived.
struct Arrival {
  ReceivedRequest request;
  Clock::time_point at;
};

// A scripted control plane: both switches on with a short interval; the
// first claim gets no job (so the agent's idle state can be measured), the
// second gets the row's job, later ones none; results are accepted. With a
// warm-up job, the second claim gets that one, the third none (the idle
// state measured then) and the fourth the row's job. A row may answer any
// call itself through `fault` (return nothing to keep the plane's own
// answer); its calls are counted per path, from 1.
class ControlPlane {
 public:
  using Fault = std::function<std::optional<ScriptedReply>(const ReceivedRequest&, int call)>;

  ControlPlane(std::string jobJSON, Fault fault, std::string warmupJSON = "")
      : jobJSON_(std::move(jobJSON)),
        warmupJSON_(std::move(warmupJSON)),
        fault_(std::move(fault)),
        server_([this](const ReceivedRequest& r) { return answer(r); }) {}

  // The claim answered last before the idle state is measured, and the one
  // that hands out the row's job.
  int idleClaim() const { return warmupJSON_.empty() ? 1 : 3; }
  int jobClaim() const { return idleClaim() + 1; }

  const testsupport::HttpServer& server() const { return server_; }

  std::vector<Arrival> arrivals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }
  int calls(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(target);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const Arrival& a : arrivals()) {
      if (a.request.target.ends_with("/result")) out.push_back(a.request.body);
    }
    return out;
  }

 private:
  ScriptedReply answer(const ReceivedRequest& r) {
    int call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string key = r.target.ends_with("/result") ? "result" : r.target;
      call = ++counts_[key];
      arrivals_.push_back({r, Clock::now()});
    }
    if (fault_) {
      if (std::optional<ScriptedReply> f = fault_(r, call)) return *f;
    }
    if (r.target == kHeartbeat) {
      return json(R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":300}})");
    }
    if (r.target == kClaim) {
      if (call == jobClaim()) return json(R"({"job":)" + jobJSON_ + "}");
      if (call == 2 && !warmupJSON_.empty()) return json(R"({"job":)" + warmupJSON_ + "}");
      return json(R"({"job":null})");
    }
    return json(R"({"ok":true})");
  }

  static ScriptedReply json(std::string body) {
    return testsupport::reply(200, std::move(body), {{"Content-Type", "application/json"}});
  }

  std::string jobJSON_;
  std::string warmupJSON_;
  Fault fault_;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::map<std::string, int> counts_;
  testsupport::HttpServer server_;
};

// The agent process, configured for `plane`, with its own working
// directory and captured output.
class Agent {
 public:
  explicit Agent(const ControlPlane& plane) {
    std::map<std::string, std::string> env = {
        {"MONITORING_API_BASE_URL", plane.server().url("")},
        {"MONITORING_AGENT_KEY", "agent-1"},
        {"MONITORING_AGENT_TOKEN", "token-1"},
        {"MONITORING_AGENT_POLL_MS", "300"},
    };
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env[v] = "";
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16";
    testsupport::ChildProcess::Options o;
    o.argv = {testsupport::binaryPath("host-agent")};
    o.env = std::move(env);
    o.workDir = dir_.path();
    o.stdoutPath = dir_.path() + "/stdout";
    o.stderrPath = dir_.path() + "/stderr";
    proc_ = std::make_unique<testsupport::ChildProcess>(o);
  }

  pid_t pid() const { return proc_->pid(); }
  bool running() { return proc_->running(); }
  long peakKiB() const { return statusKiB(proc_->pid(), "VmHWM"); }
  std::multiset<std::string> descriptors() const { return openDescriptors(proc_->pid()); }
  std::string stdoutText() const { return testsupport::readFile(dir_.path() + "/stdout"); }
  std::string stderrText() const { return testsupport::readFile(dir_.path() + "/stderr"); }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

// What a row expects to see posted: the result's status, error tag and
// failure reason (exact), and a check of anything else.
struct ResultWant {
  std::string status;
  std::string errorTag;       // empty: null
  std::string failureReason;  // empty: null; a trailing "…" compares only what stands before it
  std::function<void(base::Json& result)> more;
};

// A member as text: a string itself, anything else as JSON.
std::string member(const base::Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return "<absent>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void expectResult(const std::string& body, const ResultWant& want) {
  // The library's own reader: a result may carry a log excerpt longer than
  // the agent's readers take in one string.
  base::Json r = base::Json::parse(body, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << body.substr(0, 500);
  EXPECT_EQ(member(r, "status"), want.status) << body.substr(0, 1000);
  if (want.errorTag.empty()) {
    EXPECT_TRUE(r["errorTag"].is_null()) << body.substr(0, 1000);
  } else {
    EXPECT_EQ(member(r, "errorTag"), want.errorTag);
  }
  if (want.failureReason.empty()) {
    EXPECT_TRUE(r["failureReason"].is_null()) << body.substr(0, 1000);
  } else if (want.failureReason.ends_with("…")) {
    const std::string prefix = want.failureReason.substr(0, want.failureReason.size() - std::string("…").size());
    EXPECT_EQ(member(r, "failureReason").substr(0, prefix.size()), prefix) << body.substr(0, 1000);
  } else {
    EXPECT_EQ(member(r, "failureReason"), want.failureReason);
  }
  if (want.more) want.more(r);
}

// Checks a text against `want`, where a trailing "…" compares only what
// stands before it.
void expectText(const std::string& got, const std::string& want) {
  if (want.ends_with("…")) {
    const std::string prefix = want.substr(0, want.size() - std::string("…").size());
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got.substr(0, 2000);
  } else {
    EXPECT_EQ(got, want);
  }
}

// The common run of a row: start the agent, let it go idle once (first
// claim without a job, or the one after the warm-up job), measure its
// descriptors, let the row's fault play,
// wait until the agent has finished with it and gone idle again (`settled`),
// then check every promise. Returns the plane for row-specific checks.
struct RunLimits {
  // From the arrival of `startCall` (path, count) to the arrival of
  // `endCall`, at most `limit` (+ kSlack).
  std::string startTarget;
  int startCall;
  std::string endTarget;
  int endCall;
  milliseconds limit;
};

void runRow(ControlPlane& plane, const RunLimits& limits, std::string& stderrOut) {
  Agent agent(plane);
  // Idle once: a claim answered with no job, the agent asleep.
  ASSERT_TRUE(waitUntil([&] { return plane.calls(kClaim) >= plane.idleClaim(); }, 10000ms)) << agent.stderrText();
  std::this_thread::sleep_for(100ms);
  const std::multiset<std::string> before = agent.descriptors();
  const auto callOf = [&](const std::string& target, int n) -> std::optional<Clock::time_point> {
    int seen = 0;
    for (const Arrival& a : plane.arrivals()) {
      const bool match = target == "result" ? a.request.target.ends_with("/result") : a.request.target == target;
      if (match && ++seen == n) return a.at;
    }
    return std::nullopt;
  };
  const milliseconds wait = limits.limit + kSlack + 2000ms;
  ASSERT_TRUE(waitUntil([&] { return callOf(limits.endTarget, limits.endCall).has_value(); }, wait))
      << "no call " << limits.endTarget << " #" << limits.endCall << " within " << wait.count()
      << " ms; stderr: " << agent.stderrText().substr(0, 2000);
  const auto from = callOf(limits.startTarget, limits.startCall);
  const auto to = callOf(limits.endTarget, limits.endCall);
  ASSERT_TRUE(from.has_value());
  EXPECT_LE(std::chrono::duration_cast<milliseconds>(*to - *from).count(), (limits.limit + kSlack).count())
      << "from " << limits.startTarget << " #" << limits.startCall << " to " << limits.endTarget << " #"
      << limits.endCall;

  // Idle again: the next claim after the end call answered, the agent asleep.
  const int claims = plane.calls(kClaim);
  ASSERT_TRUE(waitUntil([&] { return plane.calls(kClaim) > claims; }, kCallLimit + kSlack))
      << "the agent did not come back to its loop; stderr: " << agent.stderrText().substr(0, 2000);
  std::this_thread::sleep_for(100ms);

  EXPECT_TRUE(agent.running());
  const std::multiset<std::string> after = agent.descriptors();
  EXPECT_EQ(describe(after), describe(before)) << "descriptors before and after the fault differ";
  const long peak = agent.peakKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBoundKiB) << "peak resident memory " << peak / 1024 << " MiB";
  EXPECT_EQ(agent.stdoutText(), "");
  stderrOut = agent.stderrText();
  if (std::getenv("FAULT_MATRIX_VERBOSE") != nullptr) {
    std::fprintf(stderr, "peak %ld KiB, %zu descriptors, stderr:\n%s\n", peak, after.size(),
                 stderrOut.substr(0, 4000).c_str());
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Generated streams.

// `total` bytes of `unit` repeated, in pieces of about 1 MiB, after `head`
// and before `tail`; made as they are sent.
std::function<std::string()> repeated(std::string head, std::string_view unit, uint64_t total, std::string tail) {
  struct State {
    std::string head, piece, tail;
    uint64_t left;
    int stage = 0;
  };
  auto st = std::make_shared<State>();
  st->head = std::move(head);
  st->tail = std::move(tail);
  st->left = total;
  while (st->piece.size() < (1u << 20)) st->piece += unit;
  st->piece.resize((1u << 20) / unit.size() * unit.size());
  return [st]() -> std::string {
    if (st->stage == 0) {
      st->stage = 1;
      if (!st->head.empty()) return st->head;
    }
    if (st->stage == 1) {
      if (st->left > 0) {
        const uint64_t n = std::min<uint64_t>(st->left, st->piece.size());
        st->left -= n;
        return st->piece.substr(0, n);
      }
      st->stage = 2;
      if (!st->tail.empty()) return st->tail;
    }
    return std::string();
  };
}

// The gzip form of what `plain` yields, compressed as it is sent.
std::function<std::string()> gzipped(std::function<std::string()> plain) {
  struct State {
    z_stream z{};
    bool done = false;
    std::function<std::string()> plain;
    ~State() { deflateEnd(&z); }
  };
  auto st = std::make_shared<State>();
  st->plain = std::move(plain);
  deflateInit2(&st->z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  return [st]() -> std::string {
    std::string out;
    while (out.empty() && !st->done) {
      std::string in = st->plain();
      const int flush = in.empty() ? Z_FINISH : Z_NO_FLUSH;
      st->z.next_in = reinterpret_cast<Bytef*>(in.data());
      st->z.avail_in = static_cast<uInt>(in.size());
      char buf[65536];
      do {
        st->z.next_out = reinterpret_cast<Bytef*>(buf);
        st->z.avail_out = sizeof buf;
        const int rc = deflate(&st->z, flush);
        out.append(buf, sizeof buf - st->z.avail_out);
        if (rc == Z_STREAM_END) st->done = true;
      } while (st->z.avail_out == 0 || (flush == Z_FINISH && !st->done));
    }
    return out;
  };
}

ScriptedReply jsonReply(std::string body) {
  return testsupport::reply(200, std::move(body), {{"Content-Type", "application/json"}});
}

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A target that accepts connections and then neither reads nor writes.
testsupport::TcpScriptServer silentListener() {
  return testsupport::TcpScriptServer([](testsupport::TcpScriptServer::Peer& peer) { peer.waitUntilDone(false); });
}

std::string tcpJob(int port) {
  return R"({"runId":"r1","type":"tcp","endpoint":"127.0.0.1","config":{"tcpPort":)" + std::to_string(port) +
         R"(,"timeoutMs":2000}})";
}

// ---------------------------------------------------------------------------
// The control plane's side.

struct PlaneRow {
  std::string name;
  // The plane's fault; the job handed out on the second claim is a TCP check
  // of a listener unless `job` is set.
  ControlPlane::Fault fault;
  std::string job;
  RunLimits limits;
  // The whole stderr ("…" at the end: what it starts with).
  std::string wantStderr;
  // The posted result, when one must arrive.
  std::optional<ResultWant> result;
};

void runPlaneRows(const std::vector<PlaneRow>& rows, const testsupport::TcpScriptServer& listener) {
  for (const PlaneRow& row : rows) {
    SCOPED_TRACE(row.name);
    ControlPlane plane(row.job.empty() ? tcpJob(listener.port()) : row.job, row.fault);
    std::string err;
    runRow(plane, row.limits, err);
    std::string want = row.wantStderr;
    if (const size_t at = want.find("{plane}"); at != std::string::npos) want.replace(at, 7, plane.server().url(""));
    expectText(err, want);
    if (row.result) {
      const std::vector<std::string> results = plane.results();
      ASSERT_FALSE(results.empty());
      expectResult(results.front(), *row.result);
    }
  }
}

const ResultWant kTcpSuccess{"success", "", "", nullptr};

// The heartbeat answer, sent one byte a second: the call ends at its limit.
PlaneRow trickledHeartbeat() {
  return {"heartbeat answer trickled one byte a second",
          [](const ReceivedRequest& r, int call) -> std::optional<ScriptedReply> {
            if (r.target != kHeartbeat || call != 2) return std::nullopt;
            ScriptedReply reply = jsonReply(R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true}})");
            reply.trickleBytes = 1;
            reply.trickleInterval = 1000ms;
            return reply;
          },
          "",
          {kHeartbeat, 2, kHeartbeat, 3, kCallLimit + 300ms},
          "heartbeat failed: Post \"{plane}/api/monitoring/agent/heartbeat\": overall time limit of 15000 ms exceeded "
          "while reading the body (…",
          kTcpSuccess};
}

TEST(FaultMatrixTest, ControlPlane) {
  testsupport::TcpScriptServer listener = silentListener();
  std::vector<PlaneRow> rows;
  rows.push_back(trickledHeartbeat());
  rows.push_back({"job nested 100000 levels deep",
                  [](const ReceivedRequest& r, int call) -> std::optional<ScriptedReply> {
                    if (r.target != kClaim || call != 2) return std::nullopt;
                    return jsonReply(R"({"job":{"runId":"deep","type":"tcp","config":{"x":)" +
                                     std::string(100000, '[') + std::string(100000, ']') + "}}}");
                  },
                  "",
                  {kClaim, 2, kClaim, 3, kCallLimit},
                  "claim job failed: exceeded max depth\n",
                  std::nullopt});
  rows.push_back(
      {"invalid UTF-8 in the job",
       [](const ReceivedRequest& r, int call) -> std::optional<ScriptedReply> {
         if (r.target != kClaim || call != 2) return std::nullopt;
         return jsonReply("{\"job\":{\"runId\":\"r\xff\xfe\",\"type\":\"tcp\"}}");
       },
       "",
       {kClaim, 2, kClaim, 3, kCallLimit},
       "claim job failed: parse error at line 1, column 19: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"r\xff'\n",
       std::nullopt});
  rows.push_back(
      {"connection reset on the result post",
       [](const ReceivedRequest& r, int) -> std::optional<ScriptedReply> {
         // Every post: a client may try a reset request once more on a fresh connection.
         if (!r.target.ends_with("/result")) return std::nullopt;
         ScriptedReply reply;
         reply.reset = true;
         return reply;
       },
       "",
       {"result", 1, kHeartbeat, 3, kCallLimit},
       "submit result failed: Post \"{plane}/api/monitoring/agent/jobs/r1/result\": Recv failure: Connection reset by "
       "peer\n",
       kTcpSuccess});
  // Capped at 64 MiB decoded.
  rows.push_back({"heartbeat answer of 2 GiB, chunked",
                  [](const ReceivedRequest& r, int call) -> std::optional<ScriptedReply> {
                    if (r.target != kHeartbeat || call != 2) return std::nullopt;
                    ScriptedReply reply;
                    reply.headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
                    reply.stream = repeated(R"({"ok":true,"pad":")", "x", 2 * kGiB, R"("})");
                    reply.close = true;
                    return reply;
                  },
                  "",
                  {kHeartbeat, 2, kHeartbeat, 3, kCallLimit + 300ms},
                  "heartbeat failed: control-plane answer exceeds the limit of 67108864 bytes\n",
                  kTcpSuccess});
  // A settings object of a million keys is hostile: the built settings
  // pass the answer's budget and the claim is refused with the budget's
  // text, no result posted (there is no job to run).
  rows.push_back({"job with a million settings",
                  [&listener](const ReceivedRequest& r, int call) -> std::optional<ScriptedReply> {
                    if (r.target != kClaim || call != 2) return std::nullopt;
                    std::string body =
                        R"({"job":{"runId":"r1","type":"tcp","endpoint":"127.0.0.1","config":{"tcpPort":)" +
                        std::to_string(listener.port()) + R"(,"timeoutMs":2000)";
                    char key[32];
                    for (int i = 0; i < 1000000; ++i) {
                      std::snprintf(key, sizeof key, ",\"k%07d\":%d", i, i);
                      body += key;
                    }
                    body += "}}}";
                    return jsonReply(std::move(body));
                  },
                  "",
                  {kClaim, 2, kClaim, 3, kCallLimit},
                  "claim job failed: json: values to keep exceed the limit of 16777216 bytes\n",
                  std::nullopt});
  runPlaneRows(rows, listener);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The targets' side: a job against a misbehaving target, its result posted
// within the job's limit.

struct TargetRow {
  std::string name;
  std::string job;
  milliseconds limit;
  ResultWant result;
  // A sane job against the same target, run before the descriptors are
  // first counted, so that the connection the pool keeps to a target after
  // a normal job is counted on both sides; empty: none.
  std::string warmup = "";
};

void runTargetRows(const std::vector<TargetRow>& rows) {
  for (const TargetRow& row : rows) {
    SCOPED_TRACE(row.name);
    ControlPlane plane(row.job, nullptr, row.warmup);
    const int results = row.warmup.empty() ? 1 : 2;
    std::string err;
    runRow(plane, {kClaim, plane.jobClaim(), "result", results, row.limit}, err);
    EXPECT_EQ(err, "");
    const std::vector<std::string> posted = plane.results();
    ASSERT_EQ(posted.size(), static_cast<size_t>(results));
    if (std::getenv("FAULT_MATRIX_VERBOSE") != nullptr)
      std::fprintf(stderr, "%s\n", posted.back().substr(0, 600).c_str());
    if (!row.warmup.empty()) {
      SCOPED_TRACE("warm-up job");
      expectResult(posted.front(), {"success", "", "", nullptr});
    }
    expectResult(posted.back(), row.result);
  }
}

std::string httpJob(const std::string& url) {
  return R"({"runId":"r1","type":"http","endpoint":")" + url + R"(","config":{"timeoutMs":2000}})";
}

// One HTTP target with a route per fault.
testsupport::HttpServer faultyHttpTarget() {
  return testsupport::HttpServer([](const ReceivedRequest& r) -> ScriptedReply {
    ScriptedReply reply;
    reply.close = true;
    if (r.target == "/endless-body") {
      reply.headers = {{"Content-Type", "text/plain"}};
      reply.stream = repeated("", "x", UINT64_MAX, "");
    } else if (r.target == "/endless-headers") {
      reply.raw = "HTTP/1.1 200 OK\r\n";
      reply.stream = repeated("", "X-Filler: " + std::string(1000, 'a') + "\r\n", UINT64_MAX, "");
    } else if (r.target == "/loop") {
      reply.status = 302;
      reply.headers = {{"Location", "/loop"}};
    } else if (r.target == "/long-location") {
      reply.status = 302;
      reply.headers = {{"Location", "/" + std::string(kMiB, 'a')}};
    } else {
      reply.status = 404;
    }
    return reply;
  });
}

TEST(FaultMatrixTest, HttpTargets) {
  testsupport::HttpServer target = faultyHttpTarget();
  const std::string base = target.url("");
  runTargetRows({
      {"endless body",
       httpJob(base + "/endless-body"),
       2000ms,
       {"success", "", "",
        [](base::Json& r) {
          EXPECT_EQ(r["metrics"]["statusCode"], 200);
          EXPECT_EQ(r["metrics"]["responseBytes"], 65536);
        }}},
      {"endless headers",
       httpJob(base + "/endless-headers"),
       2000ms,
       {"failed", "HTTP_CHECK_FAILED", "Get \"" + base + "/endless-headers\": …", nullptr}},
      {"redirect loop",
       httpJob(base + "/loop"),
       2000ms,
       {"failed", "HTTP_CHECK_FAILED", "Get \"" + base + "/loop\": stopped after 10 redirects", nullptr}},
  });
}

TEST(FaultMatrixTest, HttpTargetsLongLocation) {
  testsupport::HttpServer target = faultyHttpTarget();
  const std::string base = target.url("");
  runTargetRows({
      {"a Location of 1 MiB",
       httpJob(base + "/long-location"),
       2000ms,
       {"failed", "HTTP_CHECK_FAILED", "Get \"" + base + "/long-location\": …",
        [](base::Json& r) {
          EXPECT_EQ(r["failureReason"].get<std::string>().find("Out of memory"), std::string::npos);
        }}},
  });
}

}  // namespace

namespace {

constexpr std::string_view kQueueItem = R"(,{"name":"q","messages":1})";
constexpr uint64_t kQueues = 20000000 / kQueueItem.size();

// The start of the health answers whose cluster name never closes.
constexpr std::string_view kEndlessHealth = R"({"status":"green","cluster_name":")";

// One management target (both interfaces' paths) with a route per fault,
// and sane answers under /sane.
testsupport::HttpServer faultyManagementTarget() {
  return testsupport::HttpServer([](const ReceivedRequest& r) -> ScriptedReply {
    if (r.target == "/bomb/_cluster/health" || r.target == "/cut/_cluster/health") {
      // /bomb: 1 GiB of JSON text that never closes, about 1 MiB on the
      // wire. /cut: 30 MiB of it, then the connection ends, so the whole
      // body is read and its last string does not close.
      ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
      const uint64_t size = r.target.starts_with("/bomb") ? kGiB : 30 * kMiB;
      reply.stream = gzipped(repeated(std::string(kEndlessHealth), "a", size, ""));
      reply.close = true;
      return reply;
    }
    if (r.target == "/array/api/overview" || r.target == "/sane/api/overview") {
      return jsonReply(R"({"cluster_name":"rabbit@fault"})");
    }
    if (r.target == "/array/api/nodes" || r.target == "/sane/api/nodes") {
      return jsonReply(R"([{"name":"rabbit@fault"}])");
    }
    if (r.target == "/sane/api/queues") return jsonReply(R"([{"name":"q","messages":0}])");
    if (r.target == "/array/api/queues") {
      // About 20 MB: kQueues queues.
      ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.stream = repeated(R"([{"name":"q","messages":0})", kQueueItem, (kQueues - 1) * kQueueItem.size(), "]");
      reply.close = true;
      return reply;
    }
    return testsupport::reply(404, "no route " + r.target);
  });
}

// A management job whose paths all start with `prefix`.
std::string managementJob(const std::string& type, const testsupport::HttpServer& target, const std::string& prefix) {
  const std::string paths = type == "elasticsearch"
                                ? R"("elasticsearchHealthPath":")" + prefix +
                                      R"(/_cluster/health","elasticsearchNodesPath":")" + prefix + R"(/_nodes/stats")"
                                : R"("rabbitmqOverviewPath":")" + prefix + R"(/api/overview","rabbitmqQueuesPath":")" +
                                      prefix + R"(/api/queues","rabbitmqNodesPath":")" + prefix + R"(/api/nodes")";
  return R"({"runId":"r1","type":")" + type + R"(","endpoint":")" + target.url("") +
         R"(","config":{"timeoutMs":3000,)" + paths + "}}";
}

TEST(FaultMatrixTest, ManagementTargets) {
  testsupport::HttpServer target = faultyManagementTarget();
  const std::string base = target.url("");
  runTargetRows({
      {"gzip bomb",
       managementJob("elasticsearch", target, "/bomb"),
       3000ms,
       {"failed", "ES_REQUEST_FAILED",
        "Get \"" + base + "/bomb/_cluster/health\": answer body exceeds the limit of 33554432 bytes", nullptr}},
      // The lexer would quote the whole 30 MiB string in its error text,
      // several copies at once.
      {"gzip answer ending inside a string of 30 MiB",
       managementJob("elasticsearch", target, "/cut"),
       3000ms,
       {"failed", "ES_REQUEST_FAILED",
        "parse error at line 1, column " + std::to_string(kEndlessHealth.size() + 1024 + 1) +
            ": syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
            std::string(1024, 'a') + "'",
        nullptr}},
      // The answer's connection is closed; the pool keeps the one of the
      // last request, as after a sane job (the warm-up). Three requests,
      // each within the job's timeout.
      {"array of 20 MB",
       managementJob("rabbitmq", target, "/array"),
       3 * 3000ms,
       {"success", "", "",
        [](base::Json& r) {
          EXPECT_EQ(r["metrics"]["queueCount"], kQueues);
          EXPECT_EQ(r["details"]["queuePreview"].size(), 10u);
        }},
       managementJob("rabbitmq", target, "/sane")},
  });
}

// ---------------------------------------------------------------------------
// Redis and TCP targets.

std::string redisJob(int port, int timeoutMs = 2000) {
  return R"({"runId":"r1","type":"redis","endpoint":"127.0.0.1","config":{"tcpPort":)" + std::to_string(port) +
         R"(,"timeoutMs":)" + std::to_string(timeoutMs) + "}}";
}

// Answers PING, then answers INFO with `info` (which may run forever).
testsupport::TcpScriptServer redisAnswering(std::function<void(testsupport::TcpScriptServer::Peer&)> info) {
  return testsupport::TcpScriptServer([info = std::move(info)](testsupport::TcpScriptServer::Peer& peer) {
    peer.readCommands(1);
    if (!peer.send("+PONG\r\n")) return;
    peer.readCommands(1);
    info(peer);
    peer.waitUntilDone(true);
  });
}

TEST(FaultMatrixTest, RedisAndTcpTargets) {
  // A bulk string announced, then one byte every 50 ms.
  const auto trickle = [](uint64_t announced) {
    return redisAnswering([announced](testsupport::TcpScriptServer::Peer& peer) {
      if (!peer.send("$" + std::to_string(announced) + "\r\n")) return;
      while (peer.send("x") && peer.sleep(50ms)) {
      }
    });
  };
  testsupport::TcpScriptServer announcing = trickle(536870000);
  testsupport::TcpScriptServer trickling = trickle(1000000);
  // An INFO reply of 64 MiB: lines of 20 bytes, each field named anew, made
  // while they are sent.
  testsupport::TcpScriptServer huge = redisAnswering([](testsupport::TcpScriptServer::Peer& peer) {
    const uint64_t lines = 64 * kMiB / 20;
    if (!peer.send("$" + std::to_string(lines * 20) + "\r\n")) return;
    std::string piece;
    char line[32];
    for (uint64_t i = 0; i < lines; ++i) {
      std::snprintf(line, sizeof line, "f%09llu:12345678\r\n", static_cast<unsigned long long>(i));
      piece += line;
      if (piece.size() >= 1 << 20 || i + 1 == lines) {
        if (!peer.send(piece)) return;
        piece.clear();
      }
    }
    peer.send("\r\n");
  });
  testsupport::TcpScriptServer silent = silentListener();
  runTargetRows({
      {"Redis announcing a huge bulk and trickling",
       redisJob(announcing.port()),
       2000ms,
       {"failed", "REDIS_INFO_FAILED", "bulk string size 536870000 exceeds the limit of 1048576 bytes", nullptr}},
      {"Redis trickling a bulk within the bound",
       redisJob(trickling.port()),
       2000ms,
       {"failed", "REDIS_INFO_FAILED", "read tcp 127.0.0.1:…",
        [&](base::Json& r) {
          const std::string reason = r["failureReason"].get<std::string>();
          EXPECT_TRUE(reason.ends_with("->127.0.0.1:" + std::to_string(trickling.port()) + ": i/o timeout")) << reason;
        }}},
      {"TCP target that accepts and never reads", tcpJob(silent.port()), 2000ms, kTcpSuccess},
      // Held whole, its field map alone would take several hundred MiB.
      {"Redis sending an INFO of 64 MiB",
       redisJob(huge.port(), 20000),
       20000ms,
       {"failed", "REDIS_INFO_FAILED", "bulk string size 67108860 exceeds the limit of 1048576 bytes", nullptr}},
  });
}

// ---------------------------------------------------------------------------
// Log files of the Java check. The process is named by pid: this test's
// own, which is no JVM, so no JDK tool runs and a row costs only the log.

std::string javaJob(const std::string& logPath) {
  return R"({"runId":"r1","type":"java-app","endpoint":"","config":{"processMatchMode":"pid","processMatchValue":")" +
         std::to_string(::getpid()) + R"(","logFilePath":")" + logPath + R"("}})";
}

const ResultWant kJavaNoExcerpt{"success", "", "", [](base::Json& r) {
                                  EXPECT_TRUE(r["logExcerpt"].is_null()) << r["logExcerpt"].dump().substr(0, 200);
                                }};

// The limit of a Java check without a JVM: the process checks and the log.
constexpr milliseconds kJavaLimit = 5000ms;

TEST(FaultMatrixTest, LogFiles) {
  testsupport::TempDir dir;
  // The agent reads a log of a root process only when anyone may.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string fifo = dir.path() + "/app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/logs").c_str(), 0700), 0);

  // A file of 8 MiB without line feeds, emptied and grown again over and
  // over while the agent reads it.
  const std::string shrinking = dir.path() + "/shrinking.log";
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const int fd = ::open(shrinking.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (!stop.load()) {
      if (::ftruncate(fd, static_cast<off_t>(8 * kMiB)) != 0 || ::ftruncate(fd, 1000) != 0) break;
    }
    ::close(fd);
  });

  runTargetRows({
      {"log path that is a FIFO", javaJob(fifo), kJavaLimit, kJavaNoExcerpt},
      {"log path that is a directory", javaJob(dir.path() + "/logs"), kJavaLimit, kJavaNoExcerpt},
      {"log truncated while read",
       javaJob(shrinking),
       kJavaLimit,
       {"success", "", "",
        [](base::Json& r) {
          // Either a whole reading or none: never bytes past the end.
          if (!r["logExcerpt"].is_null()) {
            EXPECT_LE(r["logExcerpt"].get<std::string>().size(), 8 * kMiB);
          }
        }}},
  });
  stop.store(true);
  flipper.join();
}

TEST(FaultMatrixTest, LogFilesSparse) {
#if defined(__SANITIZE_ADDRESS__)
  // Reading 16 MiB back and writing its escaped excerpt is several times
  // slower under AddressSanitizer, which makes the job's time check
  // meaningless there; the plain build checks it.
  GTEST_SKIP() << "time bound not meaningful under AddressSanitizer";
#endif
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // 4 GiB of holes and a last line without a line feed.
  const std::string sparse = dir.path() + "/sparse.log";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string last = "last words: ERROR";
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), static_cast<off_t>(4 * kGiB)), static_cast<ssize_t>(last.size()));
    ::close(fd);
  }
  runTargetRows({
      {"sparse 4 GiB log without line feeds",
       javaJob(sparse),
       kJavaLimit,
       {"success", "", "",
        [](base::Json& r) {
          ASSERT_TRUE(r["logExcerpt"].is_string());
          EXPECT_TRUE(r["logExcerpt"].get<std::string>().ends_with("last words: ERROR"));
        }}},
  });
}

}  // namespace
