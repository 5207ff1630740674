// Runs the real host-agentctl binary: its command line, check-config against
// settings files and a scripted control plane, and run-job beside the real
// agent, local targets and nginx.
#include <sys/stat.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_resp_server.h"
#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;

using testsupport::kClaim;
using testsupport::kHeartbeat;

// Variables that would configure the agent or its HTTP client from the
// test's own environment; every run starts with them empty.
constexpr const char* kClearedVars[] = {
    "MONITORING_API_BASE_URL", "MONITORING_AGENT_KEY", "MONITORING_AGENT_TOKEN", "MONITORING_AGENT_POLL_MS",
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE"};

// Exit status as returned by ChildProcess::wait, starting at -1, plus the whole of stdout and
// stderr read back from their files.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

Env cleanEnv(Env env) {
  // try_emplace only adds names the caller did not give, so a value such as SSL_CERT_FILE passed
  // in is kept and every other cleared variable is set to empty.
  for (const char* v : kClearedVars) env.try_emplace(v, "");
  return env;
}

// Runs host-agentctl with `args` in `workDir` (a fresh directory when empty)
// and waits for it.
Outcome runCtl(const std::vector<std::string>& args, const Env& env = {}, const std::string& workDir = "") {
  // io holds the stdout and stderr files, and doubles as the working directory when none is given;
  // it lives until both files have been read.
  testsupport::TempDir io;
  testsupport::ChildProcess::Options o;
  o.argv = {testsupport::binaryPath("host-agentctl")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = cleanEnv(env);
  o.workDir = workDir.empty() ? io.path() : workDir;
  o.stdoutPath = io.path() + "/stdout";
  o.stderrPath = io.path() + "/stderr";
  testsupport::ChildProcess proc(o);
  Outcome r;
  // The run is bounded at 60 seconds, so a binary that hangs ends the wait instead of blocking the
  // whole test.
  r.status = proc.wait(milliseconds(60000));
  r.out = testsupport::readFile(o.stdoutPath);
  r.err = testsupport::readFile(o.stderrPath);
  return r;
}

std::string usage() {
  // The function-local static runs --help once, on first use, and every later comparison reuses
  // that text.
  static const std::string text = runCtl({"--help"}).out;
  return text;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // scanned again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The times in a plugin line, which differ per run: the performance data
// and libcurl's connect time.
std::string maskTime(const std::string& line) {
  // For example "time=0.001234s" becomes "time=Ts", and "after 3 ms" in the next step becomes
  // "after N ms".
  const std::string perf = std::regex_replace(line, std::regex("time=[0-9]+\\.[0-9]{6}s"), "time=Ts");
  return std::regex_replace(perf, std::regex("after [0-9]+ ms"), "after N ms");
}

TEST(CtlCommandLine, ExitStatusesAndStreams) {
  // The first 31 characters are the usage line up to and including the space after --version.
  ASSERT_EQ(usage().substr(0, 31), "usage: host-agentctl --version ");
  // A settings file that would hang any reader: --version and --help must
  // not touch it.
  testsupport::TempDir fifoDir;
  // Opening a FIFO for reading blocks until a writer appears, so any read of the settings file in
  // this directory would hang until runCtl's 60-second bound.
  ASSERT_EQ(::mkfifo((fifoDir.path() + "/agent-config.env").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;  // else on stderr, with nothing on stdout
  };
  // Top-level and check-config misuse exits with 2, while misuse of run-job exits with 3; only an
  // explicit --help or -h prints the usage to stdout.
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{}, 2, false},
      {{"--bogus"}, 2, false},
      {{"status"}, 2, false},
      {{"--help", "extra"}, 2, false},
      {{"--version", "--help"}, 2, false},
      {{"check-config", "--bogus"}, 2, false},
      {{"check-config", "--connect", "now"}, 2, false},
      {{"run-job", "--bogus"}, 3, false},
      {{"run-job", "--format", "xml"}, 3, false},
      {{"run-job", "--format"}, 3, false},
      {{"run-job", "--set", "a=1"}, 3, false},
      {{"run-job", "--type", "tcp", "job.json"}, 3, false},
      {{"run-job", "job.json", "--pretty"}, 3, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Every case runs beside the FIFO, so none of these command lines may read the settings file.
    const Outcome r = runCtl(c.args, {}, fifoDir.path());
    EXPECT_EQ(r.status, c.status);
    if (c.usageOnStdout) {
      EXPECT_EQ(r.out, usage());
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // On a usage error stderr may begin with a reason, so only the trailing usage text is
      // compared.
      EXPECT_TRUE(r.err.ends_with(usage())) << r.err;
    }
  }
  // Runs in a fresh directory so the whole of stderr can be compared: one reason line, then the
  // usage.
  const Outcome bad = runCtl({"run-job", "--type", "tcp", "job.json"});
  EXPECT_EQ(bad.err, "host-agentctl run-job: give either a job file or --type, not both\n" + usage());
  // A scheduler of plugins reads stdout: there the reason comes as UNKNOWN.
  for (const auto& args : std::vector<std::vector<std::string>>{{"run-job", "--format=plugin", "--bogus"},
                                                               {"run-job", "--bogus", "--format", "plugin"}}) {
    // --format plugin takes effect whether it comes before or after the bad option, and stderr
    // still carries the reason and the usage.
    const Outcome plugin = runCtl(args);
    EXPECT_EQ(plugin.status, 3);
    EXPECT_EQ(plugin.out, "UNKNOWN - unknown option \"--bogus\"\n");
    EXPECT_EQ(plugin.err, "host-agentctl run-job: unknown option \"--bogus\"\n" + usage());
  }
  // The conflict between --pretty and plugin output is itself reported in plugin form.
  const Outcome both = runCtl({"run-job", "--pretty", "--format=plugin", "--type", "tcp"});
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.out, "UNKNOWN - --pretty goes with JSON output only\n");
}

TEST(CtlCommandLine, VersionNamesTheAgentAndItsLibraries) {
  testsupport::TempDir fifoDir;
  ASSERT_EQ(::mkfifo((fifoDir.path() + "/agent-config.env").c_str(), 0600), 0);
  // The FIFO and an empty key show that --version neither reads the settings file nor needs a key.
  const Outcome r = runCtl({"--version"}, {{"MONITORING_AGENT_KEY", ""}}, fifoDir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The expected libcurl line comes from the libcurl this test is linked with, so it matches only
  // when host-agentctl loads the same one.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const std::string want = std::string("host-agent-go-0.1\nlibcurl ") + curl->version + " (" + curl->ssl_version +
                           ")\nRE2 X\nnlohmann/json " + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                           std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                           std::to_string(NLOHMANN_JSON_VERSION_PATCH) + "\n";
  // The RE2 line names the release built against and the library loaded.
  const std::regex re2Line("\nRE2 [0-9][0-9.-]* \\(libre2\\.so\\.[0-9.]+\\)\n");
  EXPECT_TRUE(std::regex_search(r.out, re2Line)) << r.out;
  // Once the RE2 line has been checked by pattern, it is replaced by "RE2 X" so that the other
  // lines can be compared exactly.
  EXPECT_EQ(std::regex_replace(r.out, re2Line, "\nRE2 X\n"), want);
}

// check-config in a directory holding `file` (none when null) with `env`.
struct ConfigCase {
  // Label of the case for SCOPED_TRACE.
  const char* name;
  // Contents of agent-config.env, or null for no file.
  const char* file;
  Env env;
  // Expected exit status: 1 when key or token is missing, 0 when the agent would start.
  int status;
  std::string out;  // "{DIR}" stands for the working directory
  std::string err;
};

TEST(CtlCheckConfig, ReportsSourcesWarningsAndMissingSettings) {
  const std::string missing =
      "load config failed: MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required\n";
  const std::vector<ConfigCase> cases = {
      {"nothing anywhere", nullptr, {}, 1,
       "settings file: none found (looked for agent-config.env in {DIR})\n"
       "MONITORING_API_BASE_URL: http://127.0.0.1:3001 (default)\n"
       "MONITORING_AGENT_KEY: missing\n"
       "MONITORING_AGENT_TOKEN: missing\n"
       "MONITORING_AGENT_POLL_MS: 10000 ms (default)\n",
       missing},
      {"environment and file side by side",
       "MONITORING_AGENT_KEY=from-file\n"
       "MONITORING_AGENT_TOKEN=abc==\n"
       "MONITORING_AGENT_POLL_MS=\n"
       "MONITORING_AGENT_POLL_MS= 00500 \r\n",
       {{"MONITORING_AGENT_KEY", "from-env"}, {"MONITORING_API_BASE_URL", " https://cp.example.com/agent// "}}, 0,
       "settings file: {DIR}/agent-config.env\n"
       "MONITORING_API_BASE_URL: https://cp.example.com/agent (environment)\n"
       "MONITORING_AGENT_KEY: from-env (environment; not used: agent-config.env line 1)\n"
       "MONITORING_AGENT_TOKEN: 5 characters (agent-config.env line 2)\n"
       "MONITORING_AGENT_POLL_MS: 500 ms (agent-config.env line 4)\n"
       "the agent would start\n",
       ""},
      {"what a person rarely means",
       "# settings\n"
       "export MONITORING_AGENT_KEY=agent-1\n"
       "MONITORING_AGENT_KEY=\"agent-1\"\n"
       "MONITORING_AGENT_TOKEN=t0ken # the new one\n"
       "MONITORING_AGENT_POLL_MS=1.5\n"
       "MONITORING_AGENT_TOKN=typo\n"
       "MONITORING_API_BASE_URL=http://cp.example.com:3001/\n",
       {{"MONITORING_POLL_MS", "500"}}, 0,
       "settings file: {DIR}/agent-config.env\n"
       "MONITORING_API_BASE_URL: http://cp.example.com:3001 (agent-config.env line 7)\n"
       "MONITORING_AGENT_KEY: \"agent-1\" (agent-config.env line 3)\n"
       "MONITORING_AGENT_TOKEN: 19 characters (agent-config.env line 4)\n"
       "MONITORING_AGENT_POLL_MS: 10000 ms (default)\n"
       "the agent would start\n",
       "warning: agent-config.env line 2: \"export MONITORING_AGENT_KEY\" sets a variable of that whole name, not "
       "MONITORING_AGENT_KEY; the file takes NAME=VALUE without \"export\"\n"
       "warning: agent-config.env line 3: the value of MONITORING_AGENT_KEY is in quotes; the file has no quoting, "
       "so the quotes are part of the value\n"
       "warning: agent-config.env line 4: the value of MONITORING_AGENT_TOKEN holds \"#\"; only a line that starts "
       "with \"#\" is a comment, so it is part of the value\n"
       "warning: agent-config.env line 6: MONITORING_AGENT_TOKN is not a setting of the agent\n"
       "warning: environment: MONITORING_POLL_MS is not a setting of the agent\n"
       "warning: MONITORING_AGENT_POLL_MS \"1.5\" is not a whole number of milliseconds above 0; the agent waits "
       "10000 ms\n"
       "warning: the control plane http://cp.example.com:3001 is plain http:// to another host: the agent token "
       "travels unencrypted; use https://\n"},
      {"a token of blanks in the environment keeps the file's out", "MONITORING_AGENT_TOKEN=from-file\n",
       {{"MONITORING_AGENT_KEY", "k"}, {"MONITORING_AGENT_TOKEN", "   "}}, 1,
       "settings file: {DIR}/agent-config.env\n"
       "MONITORING_API_BASE_URL: http://127.0.0.1:3001 (default)\n"
       "MONITORING_AGENT_KEY: k (environment)\n"
       "MONITORING_AGENT_TOKEN: missing\n"
       "MONITORING_AGENT_POLL_MS: 10000 ms (default)\n",
       missing},
      {"poll of zero from the environment", nullptr,
       {{"MONITORING_AGENT_KEY", "k"}, {"MONITORING_AGENT_TOKEN", "t"}, {"MONITORING_AGENT_POLL_MS", "0"}}, 0,
       "settings file: none found (looked for agent-config.env in {DIR})\n"
       "MONITORING_API_BASE_URL: http://127.0.0.1:3001 (default)\n"
       "MONITORING_AGENT_KEY: k (environment)\n"
       "MONITORING_AGENT_TOKEN: 1 characters (environment)\n"
       "MONITORING_AGENT_POLL_MS: 10000 ms (default)\n"
       "the agent would start\n",
       "warning: MONITORING_AGENT_POLL_MS \"0\" is not a whole number of milliseconds above 0; the agent waits 10000 "
       "ms\n"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so a file written for one case is not seen by the next.
    testsupport::TempDir dir;
    if (c.file != nullptr) dir.write("agent-config.env", c.file);
    const Outcome r = runCtl({"check-config"}, c.env, dir.path());
    EXPECT_EQ(r.status, c.status);
    // The directory's path is known only at run time, so the {DIR} placeholder is filled in before
    // comparing.
    EXPECT_EQ(r.out, replaceAll(c.out, "{DIR}", dir.path()));
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CtlCheckConfig, SettingsFileThatCannotBeRead) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/agent-config.env").c_str(), 0755), 0);
  const Outcome r = runCtl({"check-config"}, {{"MONITORING_AGENT_KEY", "k"}, {"MONITORING_AGENT_TOKEN", "t"}},
                           dir.path());
  // The status is still 0 because the environment supplies key and token, and the first line gives
  // the reason with the full path.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "settings file: not read: " + dir.path() + "/agent-config.env: not a regular file");
}

// Reply with the given body, marked as JSON.
ScriptedReply json(const std::string& body, int status = 200) {
  return testsupport::reply(status, body, {{"Content-Type", "application/json"}});
}

TEST(CtlCheckConfig, ConnectSendsOneHeartbeat) {
  struct Case {
    const char* name;
    ScriptedReply answer;
    int status;
    std::string out;
    std::string err;
  };
  const std::string start = "the agent would start\n";
  // A heartbeat answer without monitoringEnabled reads as false and one without
  // heartbeatIntervalMs as 0, in which case the idle wait falls back to MONITORING_AGENT_POLL_MS,
  // here 700. A heartbeat failure exits with 3 after the offline report; the body of a 401 is
  // trimmed into "HTTP_401: bad token".
  const std::vector<Case> cases = {
      {"monitoring on", json(R"({"ok":true,"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":30000}})"), 0,
       start + "heartbeat: ok; enabled=true monitoringEnabled=true heartbeatIntervalMs=30000\n"
               "the agent would claim jobs and wait 30000 ms when idle\n",
       ""},
      {"monitoring off, no interval", json(R"({"control":{"enabled":true}})"), 0,
       start + "heartbeat: ok; enabled=true monitoringEnabled=false heartbeatIntervalMs=0\n"
               "the agent would not claim jobs and wait 700 ms when idle\n",
       ""},
      {"wrong token", testsupport::reply(401, " bad token \n"), 3, start, "heartbeat failed: HTTP_401: bad token\n"},
      // The reader's own words follow the prefix.
      {"not a heartbeat answer", json("OK"), 3, start, "heartbeat failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer plane([&](const ReceivedRequest&) { return c.answer; });
    const Outcome r = runCtl({"check-config", "--connect"}, {{"MONITORING_API_BASE_URL", plane.url("/")},
                                                             {"MONITORING_AGENT_KEY", "agent-1"},
                                                             {"MONITORING_AGENT_TOKEN", "s3cret"},
                                                             {"MONITORING_AGENT_POLL_MS", "700"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    // Expected error text ending in a newline, or empty, is compared exactly; otherwise it is a
    // prefix, and the output must be one line whose only newline is its last character.
    if (c.err.ends_with("\n") || c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
    }
    // One heartbeat, never a claim.
    EXPECT_EQ(testsupport::targets(plane), std::vector<std::string>{kHeartbeat});
    ASSERT_EQ(plane.requests().size(), 1u);
    // Checked for presence first, so the dereference below cannot touch a null pointer.
    ASSERT_NE(plane.requests()[0].header("x-monitoring-agent-token"), nullptr);
    EXPECT_EQ(*plane.requests()[0].header("x-monitoring-agent-token"), "s3cret");
  }

  // Connecting to this loopback port is expected to fail, so the error comes from the HTTP client
  // rather than from the control plane.
  const int port = testsupport::freeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const Outcome r = runCtl({"check-config", "--connect"},
                           {{"MONITORING_API_BASE_URL", base}, {"MONITORING_AGENT_KEY", "k"}, {"MONITORING_AGENT_TOKEN", "t"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.out.ends_with(start));
  // The error names the POST to the base URL joined with the heartbeat path.
  EXPECT_TRUE(r.err.starts_with("heartbeat failed: Post \"" + base + kHeartbeat + "\": ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

  // Without --connect nothing is sent; with a missing token, not even then.
  testsupport::HttpServer plane([](const ReceivedRequest&) { return json("{}"); });
  EXPECT_EQ(runCtl({"check-config"}, {{"MONITORING_API_BASE_URL", plane.url("/")}, {"MONITORING_AGENT_KEY", "k"},
                                      {"MONITORING_AGENT_TOKEN", "t"}})
                .status,
            0);
  // With the token missing, --connect exits with 1 before sending anything.
  EXPECT_EQ(runCtl({"check-config", "--connect"}, {{"MONITORING_API_BASE_URL", plane.url("/")}, {"MONITORING_AGENT_KEY", "k"}})
                .status,
            1);
  // Neither of the two runs above reached the server.
  EXPECT_TRUE(plane.requests().empty());
}

// The real agent, claiming the given jobs one after another from a
// scripted control plane; returns the result bodies it posted.
std::vector<std::string> resultsThroughTheAgent(const std::vector<std::string>& jobTexts) {
  // The handler runs on the server's threads while this thread polls results: the claim counter is
  // atomic so each claim takes its own index, and results is guarded by mu.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> results;
  // Any target other than heartbeat and claim is taken for a posted result; once the job list runs
  // out, claims get a null job.
  testsupport::HttpServer plane([&](const ReceivedRequest& r) {
    if (r.target == kHeartbeat) return json(R"({"control":{"enabled":true,"monitoringEnabled":true}})");
    if (r.target == kClaim) {
      const size_t i = next++;
      return json(i < jobTexts.size() ? R"({"job":)" + jobTexts[i] + "}" : R"({"job":null})");
    }
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(r.body);
    return json("{}");
  });
  testsupport::TempDir dir;
  testsupport::ChildProcess::Options o;
  o.argv = {testsupport::binaryPath("host-agent")};
  o.env = cleanEnv({{"MONITORING_API_BASE_URL", plane.url("/")},
                    {"MONITORING_AGENT_KEY", "k"},
                    {"MONITORING_AGENT_TOKEN", "t"},
                    {"MONITORING_AGENT_POLL_MS", "60000"}});
  o.workDir = dir.path();
  testsupport::ChildProcess agent(o);
  // Waits at most 60 seconds for one result per job; a slower agent returns fewer, which the
  // caller's size check reports.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (results.size() >= jobTexts.size()) break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The agent is stopped first, and the lock is still taken because a server thread may be storing
  // a result at that moment.
  agent.stop();
  std::lock_guard<std::mutex> lock(mu);
  return results;
}

TEST(CtlRunJob, PrintsExactlyTheBytesTheAgentPosts) {
  testsupport::HttpServer target([](const ReceivedRequest& r) {
    if (r.target == "/missing") return testsupport::reply(404, "no <such> page\n");
    return testsupport::reply(200, "hello \xff \xe4\xb8\xad");
  });
  const std::string closedPort = std::to_string(testsupport::freeLoopbackPort());
  // The jobs cover a body with non-UTF-8 bytes, numbers given as strings, a blank host, an unknown
  // check type, an empty object, and a "Type" key beside "type".
  const std::vector<std::string> jobs = {
      R"({"runId":"r1","type":"http","endpoint":")" + target.url("/ok") + R"(","config":{"timeoutMs":"3000"}})",
      R"({"runId":"r2","type":"http","endpoint":")" + target.url("/missing") + R"("})",
      R"({"runId":"r3","type":"tcp","endpoint":"127.0.0.1","config":{"tcpPort":)" + std::to_string(target.port()) + "}}",
      R"({"runId":"r4","type":"tcp","endpoint":"127.0.0.1","config":{"tcpPort":")" + closedPort + R"("}})",
      R"({"runId":"r5","type":"tcp","config":{"tcpHost":"  "}})",
      R"({"runId":"r6","type":"redis","endpoint":"127.0.0.1","config":{"tcpPort":)" + closedPort + "}}",
      R"({"runId":"r7","type":"java-app","config":{"processMatchMode":"pid","processMatchValue":"-1"}})",
      R"({})",
      R"({"type":"x","endpoint":"not a url <&>","Type":"http"})",
  };
  const std::vector<std::string> posted = resultsThroughTheAgent(jobs);
  ASSERT_EQ(posted.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i]);
    testsupport::TempDir dir;
    dir.write("job.json", jobs[i]);
    // Each job goes through run-job in its own directory, and the printed bytes must equal the
    // body the agent posted for it.
    const Outcome r = runCtl({"run-job", "job.json"}, {}, dir.path());
    EXPECT_EQ(r.out, posted[i]);
    EXPECT_EQ(r.err, "");
    const bool success = posted[i].starts_with(R"({"status":"success")");
    // Exit status is 0 for a successful result and 2 for any other posted result.
    EXPECT_EQ(r.status, success ? 0 : 2);
  }
  // Standard input, and the same job from the command line.
  testsupport::TempDir dir;
  dir.write("job.json", jobs[2]);
  testsupport::ChildProcess::Options o;
  // The shell gets the binary path as $0 and execs it with job.json on standard input, which "-"
  // tells run-job to read.
  o.argv = {"/bin/sh", "-c", "exec \"$0\" run-job - < job.json", testsupport::binaryPath("host-agentctl")};
  o.env = cleanEnv({});
  o.workDir = dir.path();
  o.stdoutPath = dir.path() + "/stdout";
  testsupport::ChildProcess viaStdin(o);
  EXPECT_EQ(viaStdin.wait(milliseconds(30000)), 0);
  EXPECT_EQ(testsupport::readFile(dir.path() + "/stdout"), posted[2]);
  // This command line carries no runId, so matching the bytes of the job with runId r3 means the
  // runId does not appear in the result.
  const Outcome built = runCtl({"run-job", "--type", "tcp", "--endpoint", "127.0.0.1", "--set",
                                "tcpPort=" + std::to_string(target.port())});
  EXPECT_EQ(built.out, posted[2]);
  EXPECT_EQ(built.status, 0);
}

TEST(CtlRunJob, PrettyAndUnusableJobs) {
  testsupport::TempDir dir;
  dir.write("job.json", R"({"type":"tcp","config":{"tcpHost":"h"}})");
  const Outcome pretty = runCtl({"run-job", "--pretty", "job.json"}, {}, dir.path());
  // A failed check exits with 2 and is printed indented, with "metrics" and "details" as empty
  // objects.
  EXPECT_EQ(pretty.status, 2);
  EXPECT_EQ(pretty.out,
            "{\n  \"status\": \"failed\",\n  \"errorTag\": \"TCP_CONFIG_INVALID\",\n  \"summary\": \"TCP 检测失败\",\n"
            "  \"failureReason\": \"tcpHost / tcpPort 未配置\",\n  \"metrics\": {},\n  \"details\": {},\n"
            "  \"logExcerpt\": null\n}\n");

  struct Case {
    const char* name;
    const char* file;  // null: no such file
    std::string err;
  };
  // Each unusable job exits with 3 and prints nothing on stdout; for an empty file only the prefix
  // is fixed, since the rest is the JSON reader's own wording.
  const std::vector<Case> cases = {
      {"null", "null", "host-agentctl run-job: cannot read the job: json: cannot read null into Job\n"},
      {"wrong type", R"({"type":7})",
       "host-agentctl run-job: cannot read the job: json: cannot read number into field type of type string\n"},
      {"empty", "", ""},
      {"missing", nullptr,
       "host-agentctl run-job: cannot read the job file \"job.json\": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    if (c.file != nullptr) d.write("job.json", c.file);
    const Outcome r = runCtl({"run-job", "job.json"}, {}, d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with("host-agentctl run-job: cannot read the job: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    const Outcome p = runCtl({"run-job", "--format", "plugin", "job.json"}, {}, d.path());
    EXPECT_EQ(p.status, 3);
    // "UNKNOWN - " is 10 characters, so dropping it leaves the same reason that the JSON format
    // wrote to stderr.
    EXPECT_EQ("host-agentctl run-job: " + p.out.substr(10), r.err);
    EXPECT_TRUE(p.out.starts_with("UNKNOWN - "));
  }
  // Standard input is empty here: no job.
  const Outcome none = runCtl({"run-job"});
  EXPECT_EQ(none.status, 3);
  EXPECT_TRUE(none.err.starts_with("host-agentctl run-job: cannot read the job: ")) << none.err;
}

TEST(CtlRunJob, PluginFormatForTcpAndHttpJobs) {
  // A real nginx serves one path with 200 and one with 503.
  testsupport::NginxServer nginx(R"(location = /ok { return 200 "hello"; } location = /down { return 503 "down"; })");
  const std::string open = std::to_string(nginx.httpPort());
  const std::string closed = std::to_string(testsupport::freeLoopbackPort());
  struct Case {
    std::vector<std::string> job;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--type", "tcp", "--endpoint", "127.0.0.1", "--set", "tcpPort=" + open}, 0, "OK - TCP 端口连通 | time=Ts;;;\n"},
      {{"--type", "tcp", "--endpoint", "127.0.0.1", "--set", "tcpPort=" + closed}, 2,
       "CRITICAL - TCP 端口不可达 (TCP_CONNECT_FAILED): dial tcp 127.0.0.1:" + closed +
           ": connect: connection refused | time=Ts;;;\n"},
      {{"--type", "http", "--endpoint", nginx.httpUrl("/ok")}, 0, "OK - HTTP 目标检测通过 | time=Ts;;; size=5B;;;\n"},
      {{"--type", "http", "--endpoint", nginx.httpUrl("/down")}, 2,
       "CRITICAL - HTTP 目标检测失败 (HTTP_CHECK_FAILED): HTTP_503 | time=Ts;;;\n"},
      {{"--type", "http", "--endpoint", "http://127.0.0.1:" + closed + "/"}, 2,
       "CRITICAL - HTTP 检测失败 (HTTP_CHECK_FAILED): Get \"http://127.0.0.1:" + closed +
           "/\": Failed to connect to 127.0.0.1 port " + closed +
           " after N ms: Couldn't connect to server | time=Ts;;;\n"},
  };
  // Plugin lines exit with 0 for OK and 2 for CRITICAL, with the times masked before the
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"run-job", "--format", "plugin"};
    args.insert(args.end(), c.job.begin(), c.job.end());
    const Outcome r = runCtl(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(maskTime(r.out), c.line);
    EXPECT_EQ(r.err, "");
  }
}

// --timings: what each hop, dial and step took on stderr, the result bytes
// unchanged.
TEST(CtlRunJob, TimingsOnStandardErrorLeaveTheResultAlone) {
  testsupport::NginxServer nginx(R"(location = /go { return 302 /ok; } location = /ok { return 200 "hello"; })");
  // Scripted replies for AUTH, PING and INFO in that order; the INFO bulk string is 13 bytes,
  // "role:master" plus CRLF.
  testsupport::ScriptedRespServer redis({{"+OK\r\n"}, {"+PONG\r\n"}, {"$13\r\nrole:master\r\n\r\n"}});
  const std::string closed = std::to_string(testsupport::freeLoopbackPort());
  const std::string https = std::to_string(nginx.httpsPort());
  // Matches a duration such as "1.234 ms".
  const std::string ms = "[0-9]+\\.[0-9]{3} ms";
  const std::string phases = "  name lookup " + ms + ", connect " + ms + ", TLS handshake " + ms + ", first byte " +
                             ms + ", total " + ms + "\n";
  struct Case {
    std::vector<std::string> job;
    std::string err;  // a regular expression for the whole of stderr
  };
  // The HTTPS case follows the 302 redirect from /go to /ok, so the second request reuses the
  // connection, and only the first reports the certificate.
  const std::vector<Case> cases = {
      {{"--type", "http", "--endpoint", nginx.httpsUrl("/go")},
       "GET https://127\\.0\\.0\\.1:" + https + "/go -> 302, new connection\n" + phases +
           "  TLSv1\\.[23]; subject CN ?= ?127\\.0\\.0\\.1; issuer CN ?= ?Host Agent Test CA; expires [A-Z][a-z]{2} [ 0-9]{2} "
           "[0-9:]{8} [0-9]{4} GMT \\(in [01] days?\\)\n"
           "GET https://127\\.0\\.0\\.1:" + https + "/ok -> 200, reused connection\n" + phases + "  TLSv1\\.[23]\n" +
           "job http: total " + ms + "\n"},
      {{"--type", "http", "--endpoint", "http://127.0.0.1:" + closed + "/"},
       "GET http://127\\.0\\.0\\.1:" + closed + "/ -> error: Get \"http://127\\.0\\.0\\.1:" + closed + "/\": Failed to connect to 127\\.0\\.0\\.1 port " + closed +
           " after [0-9]+ ms: Couldn't connect to server\n" + phases + "job http: total " + ms + "\n"},
      {{"--type", "tcp", "--endpoint", "127.0.0.1", "--set", "tcpPort=" + closed},
       "dial 127\\.0\\.0\\.1:" + closed + " -> error: dial tcp 127\\.0\\.0\\.1:" + closed +
           ": connect: connection refused: lookup " + ms + ", connect " + ms + ", 1 attempt\njob tcp: total " + ms +
           "\n"},
      {{"--type", "redis", "--endpoint", "127.0.0.1", "--set", "tcpPort=" + std::to_string(redis.port()), "--set",
        "authPassword=secret"},
       "dial 127\\.0\\.0\\.1:" + std::to_string(redis.port()) + " -> 127\\.0\\.0\\.1:" +
           std::to_string(redis.port()) + ": lookup " + ms + ", connect " + ms + ", 1 attempt\nstep AUTH: " + ms +
           "\nstep PING: " + ms + "\nstep INFO: " + ms + "\njob redis: total " + ms + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job[1] + " " + c.job[3]);
    std::vector<std::string> args = {"run-job"};
    args.insert(args.end(), c.job.begin(), c.job.end());
    std::vector<std::string> timed = {"run-job", "--timings"};
    timed.insert(timed.end(), c.job.begin(), c.job.end());
    // cleanEnv keeps this value, so the client trusts the test CA that signed nginx's certificate.
    const Env env = {{"SSL_CERT_FILE", nginx.caFile()}};
    const Outcome r = runCtl(timed, env);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    if (c.job[1] == "redis") {
      EXPECT_TRUE(r.out.starts_with(R"({"status":"success")")) << r.out;
      continue;  // the scripted server answers one connection
    }
    const Outcome plain = runCtl(args, env);
    EXPECT_EQ(plain.err, "");
    // Both outputs are masked, since their times differ between the two runs while everything else
    // must match.
    EXPECT_EQ(maskTime(r.out), maskTime(plain.out));
    EXPECT_EQ(r.status, plain.status);
  }
}

}  // namespace
