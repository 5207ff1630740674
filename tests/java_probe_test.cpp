/*
 * Tests the Java process probe in two groups. JavaProbeRealJvmTest starts one JVM for the whole
 * suite, running a sleeper program whose argument is a per-run keyword, and checks that the probe
 * finds it through the real ps and collects real jcmd and jstat output. JavaProbeFakeToolsTest
 * puts shell scripts named ps, jcmd and jstat in a temporary bin directory. Each script records
 * its arguments in a calls-NAME file, so a test can assert exactly which programs ran and with
 * which arguments. Jobs run through executeJavaJob, executeJavaJobWith (with run limits and a
 * refusal callback) or agent::executeJob, and expectFailed fixes the shape of a failed payload.
 */
#include "java/java_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "agent/dispatch.h"
#include "tests/support/results.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace java {
namespace {

using base::Json;
using std::chrono::milliseconds;

// The two summaries the probe writes, one for success and one for failure.
const std::string kSummaryOk = "宿主机 Agent 已完成 Java 程序监测";
const std::string kSummaryFailed = "Java 程序监测失败";

// A job of type "java-app" with no endpoint; everything the probe uses comes from config.
jobs::Job javaJob(Json config) { return testsupport::makeJob("java-app", "", std::move(config)); }

// Puts `dir` alone on PATH for the life of the returned object, so that the
// probe finds the fake programs there (or none at all).
std::unique_ptr<testsupport::ScopedEnv> onlyOnPath(const std::string& dir) {
  // Callers keep the pointer in a local such as path, so the replaced PATH lasts only until that
  // scope ends.
  auto env = std::make_unique<testsupport::ScopedEnv>();
  env->set("PATH", dir);
  return env;
}

// A failed payload has empty details and no log excerpt. Its metrics are empty unless given, as
// with the keyword reported for JAVA_PROCESS_NOT_FOUND.
void expectFailed(const jobs::ResultPayload& r, const std::string& tag, const std::string& reason,
                  const Json& metrics = Json::object()) {
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ErrorTag, tag);
  EXPECT_EQ(r.Summary, kSummaryFailed);
  EXPECT_EQ(r.FailureReason, reason);
  EXPECT_EQ(r.Metrics, metrics);
  EXPECT_EQ(r.Details, Json::object());
  EXPECT_EQ(r.LogExcerpt, std::nullopt);
}

// Splits on each line feed and keeps the piece after the last one: "a\nb" gives {"a","b"}, "a\n"
// gives {"a",""} and "" gives {""}. A size of 2 therefore means exactly two lines with no trailing
// line feed.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// A pid of no process, below a million (so that its JSON number form is
// plain digits): above the kernel's pid_max, or else one with no /proc entry.
std::string absentPid() {
  // Counts down from 999999 and returns the first pid with no /proc entry; the final return is
  // reached only if every pid from 999999 down to 2 has one.
  for (int pid = 999999; pid > 1; --pid) {
    const std::string text = std::to_string(pid);
    if (::access(("/proc/" + text).c_str(), F_OK) != 0) return text;
  }
  return "999999";
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  // Copies the blank-separated fields into owned strings so they compare directly with a vector of
  // expected column names.
  for (std::string_view f : base::splitFields(line)) out.emplace_back(f);
  return out;
}

// ---------------------------------------------------------------------------
// Against a real JVM, found through the real `ps` and examined with the real
// `jcmd` and `jstat`.

const char* const kSleeperSource = R"(public class Sleeper {
  public static void main(String[] args) throws Exception {
    System.out.println("ready " + args[0]);
    System.out.flush();
    Thread.sleep(Long.MAX_VALUE);
  }
}
)";

// One JVM serves every test in the suite, so its handles live in static members that
// SetUpTestSuite sets and TearDownTestSuite releases.
class JavaProbeRealJvmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory holds the source, the JVM's stdout file jvm.out and the log files that later
    // tests write.
    dir_ = new testsupport::TempDir();
    // The JVM runs as root, so its log is read only when everyone could.
    ::chmod(dir_->path().c_str(), 0755);
    source_ = dir_->write("Sleeper.java", kSleeperSource);
    // The keyword carries this process's pid, so concurrent runs on one host do not find each
    // other's JVM.
    keyword_ = "HostAgentJvmTarget" + std::to_string(::getpid());
    const std::string out = dir_->path() + "/jvm.out";
    jvm_ = new testsupport::ChildProcess({{"java", "-XX:+UseSerialGC", "-Xmx64m", source_, keyword_}, {}, "", out, ""});
    // Waits up to 90 s, polling every 100 ms, for the ready line, since the JVM first compiles the
    // source file. ready_ is set only when the output is exactly "ready KEYWORD\n". SetUp then
    // fails each test at once instead of running it against no JVM.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end && testsupport::readFile(out).find("ready") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ready_ = testsupport::readFile(out) == "ready " + keyword_ + "\n";
  }
  // jvm_ is deleted before dir_, which holds the files the child process uses.
  static void TearDownTestSuite() {
    delete jvm_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the JVM did not start"; }

  // The pid as decimal text, the form in which the probe reports it in metrics and details.
  static std::string pid() { return std::to_string(jvm_->pid()); }

  // The jcmd and jstat texts that every run against the JVM must show.
  static void expectDiagnostics(const Json& details) {
    ASSERT_TRUE(details.contains("jcmd"));
    const Json& jcmd = details["jcmd"];
    // Without jcmdCommands the probe runs exactly two commands, VM.command_line and GC.heap_info.
    // Each output begins with the pid and a colon on a line of its own.
    ASSERT_EQ(jcmd.size(), 2u) << jcmd.dump();
    const std::string commandLine = jcmd.value("VM.command_line", "");
    EXPECT_EQ(commandLine.substr(0, pid().size() + 2), pid() + ":\n") << commandLine;
    EXPECT_NE(commandLine.find("\njvm_args: -XX:+UseSerialGC -Xmx64m "), std::string::npos) << commandLine;
    // A source file started directly runs under the javac launcher's main class, so java_command
    // names that class, then the source path and the keyword.
    EXPECT_NE(commandLine.find("\njava_command: jdk.compiler/com.sun.tools.javac.launcher.Main " + source_ + " " +
                               keyword_ + "\n"),
              std::string::npos)
        << commandLine;
    const std::string heap = jcmd.value("GC.heap_info", "");
    EXPECT_EQ(heap.substr(0, pid().size() + 2), pid() + ":\n") << heap;
    // The serial collector's generation names appear because the JVM runs with -XX:+UseSerialGC.
    EXPECT_NE(heap.find(" def new generation "), std::string::npos) << heap;
    EXPECT_NE(heap.find(" tenured generation "), std::string::npos) << heap;

    ASSERT_TRUE(details.contains("jstat"));
    ASSERT_EQ(details["jstat"].size(), 1u);
    // Without jstatOptions only -gcutil runs. Its output is a header of 13 columns and one sample
    // row with the same number of fields.
    const std::vector<std::string> gc = lines(details["jstat"].value("-gcutil", ""));
    ASSERT_EQ(gc.size(), 2u) << details["jstat"].dump();
    const std::vector<std::string> header = {"S0",  "S1",   "E",   "O",    "M",   "CCS", "YGC",
                                             "YGCT", "FGC", "FGCT", "CGC", "CGCT", "GCT"};
    EXPECT_EQ(fields(gc[0]), header);
    EXPECT_EQ(fields(gc[1]).size(), header.size());
  }

  static testsupport::TempDir* dir_;
  static testsupport::ChildProcess* jvm_;
  static std::string source_;
  static std::string keyword_;
  static bool ready_;
};

// The static members start empty, and SetUpTestSuite fills them before the first test runs.
testsupport::TempDir* JavaProbeRealJvmTest::dir_ = nullptr;
testsupport::ChildProcess* JavaProbeRealJvmTest::jvm_ = nullptr;
std::string JavaProbeRealJvmTest::source_;
std::string JavaProbeRealJvmTest::keyword_;
bool JavaProbeRealJvmTest::ready_ = false;

// Through the dispatch table, as the loop runs it.
TEST_F(JavaProbeRealJvmTest, CommandModeFindsTheJvm) {
  // The default keyword selects the second and fourth lines of this log and skips the others. The
  // excerpt joins them with a line feed and has no trailing one.
  const std::string log = dir_->write("app.log", "boot\nWARN pool low\nok\nConnection Refused\ndone\n");
  const jobs::ResultPayload r = agent::executeJob(
      javaJob({{"processMatchValue", " " + keyword_ + " "}, {"agentKey", "agent-7"}, {"logFilePath", log}}));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ErrorTag, std::nullopt);
  EXPECT_EQ(r.Summary, kSummaryOk);
  EXPECT_EQ(r.FailureReason, std::nullopt);
  // pid is text, host comes from base::hostname, and jstatCollected records that jstat output was
  // gathered.
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid()}, {"host", base::hostname()}, {"jstatCollected", true}}));
  EXPECT_EQ(r.Details["process"],
            (Json{{"pid", pid()}, {"commandLine", "java -XX:+UseSerialGC -Xmx64m " + source_ + " " + keyword_}}));
  EXPECT_EQ(r.Details["agentKey"], "agent-7");
  // There are exactly four details: process, agentKey, jcmd and jstat.
  EXPECT_EQ(r.Details.size(), 4u) << r.Details.dump();
  expectDiagnostics(r.Details);
  EXPECT_EQ(r.LogExcerpt, "WARN pool low\nConnection Refused");
}

TEST_F(JavaProbeRealJvmTest, PidModeUsesTheConfiguredPid) {
  // No usable `ps` at all: pid mode must not need one.
  testsupport::TempDir empty;
  // PATH holds only an empty directory, so no ps, jcmd or jstat can be found through it.
  const auto path = onlyOnPath(empty.path());
  // The mode " PID " is trimmed and matched without regard to case. A nonexistent jcmdPath and an
  // empty jstatPath still yield the full diagnostics, so the probe reaches both tools without
  // these settings and without PATH.
  const jobs::ResultPayload r = executeJavaJob(javaJob({{"processMatchMode", " PID "},
                                                        {"processMatchValue", pid()},
                                                        {"jcmdPath", "/nonexistent/bin/jcmd"},
                                                        {"jstatPath", ""}}));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid()}, {"host", base::hostname()}, {"jstatCollected", true}}));
  // In pid mode the configured pid also stands in as the command line, since no process list is
  // read. agentKey defaults to an empty string, and with no logFilePath there is no excerpt.
  EXPECT_EQ(r.Details["process"], (Json{{"pid", pid()}, {"commandLine", pid()}}));
  EXPECT_EQ(r.Details["agentKey"], "");
  expectDiagnostics(r.Details);
  EXPECT_EQ(r.LogExcerpt, std::nullopt);
}

// Configured tools: Debian's link chain /usr/bin/jcmd -> /etc/alternatives ->
// /usr/lib/jvm/.../bin/jcmd, and a JDK's own directory, both run; a command
// that writes does not.
TEST_F(JavaProbeRealJvmTest, ConfiguredJdkToolsRunReadCommandsOnly) {
  // Resolving the link chain gives the JDK's own jstat, which is configured by its real path,
  // while jcmd is configured through the /usr/bin link.
  char jstat[PATH_MAX];
  ASSERT_NE(::realpath("/usr/bin/jstat", jstat), nullptr);
  ASSERT_EQ(std::string(jstat).rfind("/usr/lib/jvm/", 0), 0u) << jstat;
  // heap.hprof must not exist afterwards, which shows that the refused GC.heap_dump never ran.
  const std::string dump = dir_->path() + "/heap.hprof";
  const jobs::ResultPayload r = executeJavaJob(javaJob({{"processMatchMode", "pid"},
                                                        {"processMatchValue", pid()},
                                                        {"jcmdPath", "/usr/bin/jcmd"},
                                                        {"jcmdCommands", {"VM.version", "GC.heap_dump " + dump}},
                                                        {"jstatPath", jstat},
                                                        {"jstatOptions", {"-gc"}}}));
  EXPECT_EQ(r.Status, "success");
  const std::string version = r.Details["jcmd"].value("VM.version", "");
  EXPECT_EQ(version.substr(0, pid().size() + 2), pid() + ":\n") << version;
  // The JDK on the test host is expected to be version 17.
  EXPECT_NE(version.find("\nJDK 17."), std::string::npos) << version;
  EXPECT_EQ(r.Details["jcmd"]["GC.heap_dump " + dump],
            "not run: not a read-only jcmd command (MONITORING_JAVA_JCMD_ALLOW on the host can allow it)");
  EXPECT_NE(::access(dump.c_str(), F_OK), 0);
  const std::vector<std::string> gc = lines(r.Details["jstat"].value("-gc", ""));
  ASSERT_EQ(gc.size(), 2u) << r.Details["jstat"].dump();
  // -gc output has capacity columns, so its header starts with S0C where the -gcutil header starts
  // with S0.
  EXPECT_EQ(fields(gc[0])[0], "S0C");
}

// ---------------------------------------------------------------------------
// Fake `ps`, `jcmd` and `jstat` for what the real tools will not do on demand.

class JavaProbeFakeToolsTest : public ::testing::Test {
 protected:
  // A fake program that appends its arguments ("a|b|") as one line to
  // calls-NAME and then runs `body`.
  std::string fake(const std::string& name, const std::string& body) {
    // Before running body, the script appends each argument followed by '|', and then a line feed,
    // to calls-NAME, so every call adds exactly one line.
    return dir_.write("bin/" + name,
                      "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls(name) + "'\necho >> '" + calls(name) + "'\n" + body,
                      true);
  }
  // The record files sit beside bin, not inside it, so onlyOnPath(bin()) exposes only the fakes.
  std::string calls(const std::string& name) const { return dir_.path() + "/calls-" + name; }
  std::string recorded(const std::string& name) const { return testsupport::readFile(calls(name)); }
  std::string bin() const { return dir_.path() + "/bin"; }

  void SetUp() override {
    // Logs in it are read for an unknown user: everyone must get through.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  testsupport::TempDir dir_;
  // Pid-mode jobs use this pid of no process, so the fakes run and no live process is touched.
  const std::string pid_ = absentPid();
};

TEST_F(JavaProbeFakeToolsTest, RunsEachCommandAndOptionOnceAsOneArgument) {
  // The jcmd fake numbers each run by counting the lines already in its calls file, its own
  // included. It fails on VM.flags with exit status 1 and pads its output with blanks.
  const std::string jcmd = fake("jcmd",
                                "n=$(/usr/bin/wc -l < '" + calls("jcmd") + "')\n"
                                "if [ \"$2\" = VM.flags ]; then echo 'Could not attach'; exit 1; fi\n"
                                "printf '  run %s: %s  \\n' \"$n\" \"$2\"\n");
  // The jstat fake writes its header to stdout and its row to stderr; the expected "S0 S1\n0.0
  // 1.0" shows that both streams are kept.
  const std::string jstat = fake("jstat", "echo \"S0 S1\"; echo \"0.0 1.0\" >&2\n");
  const std::string log = dir_.write("app.log", "x ERROR\ny\n");
  // The pid is given as a JSON number and reported as text, and jcmdPath is trimmed. An empty
  // logKeyword selects every line, and logTailLines "abc" falls back to the default.
  const jobs::ResultPayload r = executeJavaJob(
      javaJob({{"processMatchMode", "pid"},
               {"processMatchValue", std::stoi(pid_)},
               {"jcmdPath", " " + jcmd + " "},
               {"jcmdCommands", {"Thread.print -l", "VM.flags", "", "Thread.print -l"}},
               {"jstatPath", jstat},
               {"jstatOptions", {"-gcutil", "-gcutil"}},
               {"logFilePath", log},
               {"logKeyword", ""},
               {"logTailLines", "abc"}}));
  // The empty command is skipped, while the repeated "Thread.print -l" runs twice as a single
  // argument after the pid. jstat takes its option before the pid.
  EXPECT_EQ(recorded("jcmd"), pid_ + "|Thread.print -l|\n" + pid_ + "|VM.flags|\n" + pid_ + "|Thread.print -l|\n");
  EXPECT_EQ(recorded("jstat"), "-gcutil|" + pid_ + "|\n-gcutil|" + pid_ + "|\n");
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid_}, {"host", base::hostname()}, {"jstatCollected", true}}));
  // Details keep one entry per distinct command, so the third run's trimmed output "run 3:
  // Thread.print -l" replaces the first run's. A failed run is reported by its exit status, not by
  // what it printed.
  EXPECT_EQ(r.Details, (Json{{"process", {{"pid", pid_}, {"commandLine", pid_}}},
                             {"agentKey", ""},
                             {"jcmd", {{"Thread.print -l", "run 3: Thread.print -l"}, {"VM.flags", "exit status 1"}}},
                             {"jstat", {{"-gcutil", "S0 S1\n0.0 1.0"}}}}));
  EXPECT_EQ(r.LogExcerpt, "x ERROR\ny");
}

// A program that never ends is stopped at the bound and the probe goes on.
TEST_F(JavaProbeFakeToolsTest, HungToolIsStoppedAndTheProbeGoesOn) {
  // printf writes partial output, then exec replaces the script with a long sleep, so only the
  // time limit can end the run. The partial output is dropped in favour of the limit message.
  const std::string jcmd = fake("jcmd", "printf partial; exec sleep 1000\n");
  const std::string jstat = fake("jstat", "echo stat\n");
  const std::string log = dir_.write("app.log", "Timeout talking to db\n");
  const auto begin = std::chrono::steady_clock::now();
  const jobs::ResultPayload r = executeJavaJobWith(
      javaJob({{"processMatchMode", "pid"},
               {"processMatchValue", pid_},
               {"jcmdPath", jcmd},
               {"jcmdCommands", {"Thread.print"}},
               {"jstatPath", jstat},
               {"logFilePath", log}}),
      JavaProbeOptions{RunLimits{milliseconds(300), kRunOutputCap}, nullptr});
  // 30 s is far below the sleep's 1000 s, so this only shows that the run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Details["jcmd"], (Json{{"Thread.print", "stopped at the time limit of 300 ms"}}));
  // jstat still runs with its default -gcutil after jcmd was stopped.
  EXPECT_EQ(r.Details["jstat"], (Json{{"-gcutil", "stat"}}));
  // The default keyword picks the line containing "Timeout".
  EXPECT_EQ(r.LogExcerpt, "Timeout talking to db");
}

TEST_F(JavaProbeFakeToolsTest, ProcessListOutcomes) {
  // The pid-300 line is over 100 KiB long and names java but not the keyword; the target, pid 471,
  // comes after it.
  const std::string longLine = "  300 java -cp " + std::string(100 * 1024, 'x') + " com.example.Other";
  const std::string list = "  1 /sbin/init\n" + longLine + "\n  471 /usr/lib/jvm/bin/java -jar orders.jar\n";
  dir_.write("list", list);
  const std::string jcmd = fake("jcmd", "echo ok\n");
  const std::string jstat = fake("jstat", "echo ok\n");
  struct Case {
    const char* label;
    std::string psBody;  // empty: no ps on PATH
    std::string keyword;
    std::optional<std::string> tag;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"found after a line longer than 64 KiB", "/bin/cat '" + dir_.path() + "/list'\n", "orders", std::nullopt, ""},
      {"list printed, then a non-zero exit", "/bin/cat '" + dir_.path() + "/list'\nexit 1\n", "orders",
       "PROCESS_DISCOVERY_FAILED", "exit status 1"},
      {"no ps on PATH", "", "orders", "PROCESS_DISCOVERY_FAILED",
       "cannot run \"ps\": executable file not found in PATH"},
      {"no qualifying line", "/bin/cat '" + dir_.path() + "/list'\n", "billing", "JAVA_PROCESS_NOT_FOUND",
       "未找到匹配的 Java 进程"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink((bin() + "/ps").c_str());
    ::unlink(calls("ps").c_str());
    // The previous fake ps and its calls file are removed first, so the "no ps" row finds no ps
    // and recorded("ps") holds only this row's call.
    if (!c.psBody.empty()) fake("ps", c.psBody);
    jobs::ResultPayload r;
    {
      // PATH goes back to its earlier value at the closing brace, before the checks below.
      const auto path = onlyOnPath(bin());
      r = executeJavaJob(javaJob({{"processMatchValue", c.keyword}, {"jcmdPath", jcmd}, {"jstatPath", jstat}}));
    }
    if (!c.psBody.empty()) {
      // ps is run as ps -eo pid=,command=, which prints one line of pid and command per process
      // with no header.
      EXPECT_EQ(recorded("ps"), "-eo|pid=,command=|\n");
    }
    if (!c.tag) {
      EXPECT_EQ(r.Status, "success");
      // Scanning continues past the long line. The second row shows that a list printed in full
      // still counts as a failure when ps exits non-zero.
      EXPECT_EQ(r.Details["process"], (Json{{"pid", "471"}, {"commandLine", "/usr/lib/jvm/bin/java -jar orders.jar"}}));
      continue;
    }
    // JAVA_PROCESS_NOT_FOUND reports the keyword in metrics; the other failures report no metrics.
    expectFailed(r, *c.tag, c.reason,
                 *c.tag == "JAVA_PROCESS_NOT_FOUND" ? Json{{"keyword", c.keyword}} : Json::object());
  }
}

// The mode is trimmed and lower-cased; only "pid" selects pid mode. A `ps`
// that fails tells which mode ran.
TEST_F(JavaProbeFakeToolsTest, MatchModes) {
  // This ps exits 7, so a job that reaches it fails with "exit status 7" and thereby shows that
  // command mode ran.
  fake("ps", "exit 7\n");
  const std::string jcmd = fake("jcmd", "echo ok\n");
  const std::string jstat = fake("jstat", "echo ok\n");
  struct Case {
    const char* label;
    Json mode;  // null: absent
    bool pidMode;
  };
  const std::vector<Case> cases = {
      {"PID with blanks", " PID ", true}, {"Pid", "Pid", true},         {"pid", "pid", true},
      {"absent", nullptr, false},         {"command", "command", false}, {"keyword", "keyword", false},
      {"empty", "", false},               {"process", "process", false}, {"pid and more", "pid1", false},
  };
  // One PATH serves all rows, and only bin() is on it.
  const auto path = onlyOnPath(bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json config = {{"processMatchValue", "471"}, {"jcmdPath", jcmd}, {"jstatPath", jstat}};
    // A null mode in the table leaves the key out of config entirely.
    if (!c.mode.is_null()) config["processMatchMode"] = c.mode;
    const jobs::ResultPayload r = executeJavaJob(javaJob(config));
    if (c.pidMode) {
      EXPECT_EQ(r.Status, "success");
      // Pid mode uses "471" directly as both pid and command line without asking ps. Values such
      // as "pid1" are not an exact match and fall back to command mode.
      EXPECT_EQ(r.Details["process"], (Json{{"pid", "471"}, {"commandLine", "471"}}));
    } else {
      expectFailed(r, "PROCESS_DISCOVERY_FAILED", "exit status 7");
    }
  }
}

// A missing match value, and in pid mode anything but a positive decimal
// process id, fail before any program runs.
TEST_F(JavaProbeFakeToolsTest, InvalidMatchValueRunsNothing) {
  fake("ps", "echo '  1 java x'\n");
  const std::string jcmd = fake("jcmd", "echo ok\n");
  const std::string jstat = fake("jstat", "echo ok\n");
  struct Case {
    const char* label;
    Json config;
    std::string reason;
  };
  // Blank values count as missing, U+3000 included. In pid mode, anything other than plain
  // positive decimal digits is invalid. That covers a value beginning with '-' that would reach
  // the tool as an option, zero, all zeros, a sign, an inner blank, a double whose JSON text uses
  // an exponent, and digits outside ASCII.
  const std::string missing = "processMatchValue 未配置";
  const std::string invalid = "processMatchValue 不是有效的进程号";
  const std::vector<Case> cases = {
      {"absent, command mode", Json::object(), missing},
      {"null, pid mode", {{"processMatchMode", "pid"}, {"processMatchValue", nullptr}}, missing},
      {"blanks, command mode", {{"processMatchValue", " \t\u3000"}}, missing},
      {"blanks, pid mode", {{"processMatchMode", "pid"}, {"processMatchValue", "   "}}, missing},
      {"an option of the tool", {{"processMatchMode", "pid"}, {"processMatchValue", "-J-agentpath:/tmp/x.so"}}, invalid},
      {"zero addresses every JVM", {{"processMatchMode", "pid"}, {"processMatchValue", "0"}}, invalid},
      {"all zeros", {{"processMatchMode", "pid"}, {"processMatchValue", "000"}}, invalid},
      {"sign", {{"processMatchMode", "pid"}, {"processMatchValue", "+471"}}, invalid},
      {"inner blank", {{"processMatchMode", "pid"}, {"processMatchValue", "4 71"}}, invalid},
      {"exponent form of a large number", {{"processMatchMode", "pid"}, {"processMatchValue", 2000000.0}}, invalid},
      {"non-ASCII digits", {{"processMatchMode", "pid"}, {"processMatchValue", "\u0664\u0667"}}, invalid},
  };
  const auto path = onlyOnPath(bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json config = c.config;
    config["jcmdPath"] = jcmd;
    config["jstatPath"] = jstat;
    expectFailed(executeJavaJob(javaJob(config)), "JAVA_CONFIG_INVALID", c.reason);
  }
  // Nothing ran: the calls files of all three fakes are empty.
  EXPECT_EQ(recorded("ps"), "");
  EXPECT_EQ(recorded("jcmd"), "");
  EXPECT_EQ(recorded("jstat"), "");
}

// The log settings: defaults, an empty keyword, a missing file.
TEST_F(JavaProbeFakeToolsTest, LogExcerpt) {
  const std::string jcmd = fake("jcmd", "echo ok\n");
  const std::string jstat = fake("jstat", "echo ok\n");
  std::string content;
  for (int i = 1; i <= 130; ++i) content += "line " + std::to_string(i) + (i == 5 || i == 20 ? " Exception" : "") + "\n";
  const std::string log = dir_.write("app.log", content);
  struct Case {
    const char* label;
    Json settings;
    std::optional<std::string> excerpt;
  };
  const std::vector<Case> cases = {
      {"default keyword and tail", {{"logFilePath", log}}, "line 20 Exception"},
      {"tail of letters is 120", {{"logFilePath", log}, {"logTailLines", "many"}}, "line 20 Exception"},
      {"tail 0 is 120", {{"logFilePath", log}, {"logTailLines", 0}}, "line 20 Exception"},
      {"tail 200", {{"logFilePath", log}, {"logTailLines", 200}}, "line 5 Exception\nline 20 Exception"},
      {"empty keyword", {{"logFilePath", log}, {"logTailLines", 3}, {"logKeyword", ""}}, "line 129\nline 130"},
      // Over the whole file "" selects every line and the default keyword only
      // two, so a null keyword read as "" shows.
      {"null keyword is the default", {{"logFilePath", log}, {"logTailLines", 200}, {"logKeyword", nullptr}},
       "line 5 Exception\nline 20 Exception"},
      {"keyword matching only blank pieces", {{"logFilePath", log}, {"logKeyword", "^$"}}, std::nullopt},
      {"missing file", {{"logFilePath", dir_.path() + "/missing.log"}}, std::nullopt},
      {"no path", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json config = c.settings;
    config["processMatchMode"] = "pid";
    config["processMatchValue"] = pid_;
    config["jcmdPath"] = jcmd;
    config["jstatPath"] = jstat;
    // Every row runs in pid mode against pid_, so only the log settings vary.
    const jobs::ResultPayload r = executeJavaJob(javaJob(config));
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.LogExcerpt, c.excerpt);
  }
}

// Job settings as an attacker who answers the claim would write them. No
// row may start a program it names, reach a tool that writes, attach to a
// process that is no JVM (the tools' SIGQUIT would end it) or read a secret.
TEST_F(JavaProbeFakeToolsTest, HostileSettingsRunNothingAndReadNothing) {
  // Every fake and every named program used here would create this marker, so its absence after
  // each row shows that nothing ran.
  const std::string marker = dir_.path() + "/marker";
  const std::string touch = "touch '" + marker + "'\necho ran\n";
  const std::string jcmd = fake("jcmd", touch);
  const std::string jstat = fake("jstat", touch);
  // Copies of the fake that others or the group may write, and one owned by uid 65534; each is
  // refused for its owner or mode.
  const std::string writable = fake("others/jcmd", touch);
  ASSERT_EQ(::chmod(writable.c_str(), 0757), 0);
  const std::string groupWritable = fake("group/jstat", touch);
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
  const std::string foreign = fake("foreign/jcmd", touch);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // A link named jcmd that points to /bin/sh is refused even though its name fits, so the check
  // does not rely on the name alone.
  const std::string shellLink = dir_.path() + "/bin/link/jcmd";
  ASSERT_EQ(::mkdir((dir_.path() + "/bin/link").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/bin/sh", shellLink.c_str()), 0);
  // A log owned by uid 1234 with mode 0600, which the probe must not read.
  const std::string secret = dir_.write("secret.log", "ERROR password=hunter2\n");
  ASSERT_EQ(::chown(secret.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

  // A live process whose command line mentions java and the keyword, but
  // which is no JVM; the real jcmd and jstat would end it with SIGQUIT.
  const std::string keyword = "HostAgentNotAJvm" + std::to_string(::getpid());
  // exec -a gives sleep a command line that looks like a tail of a java log and holds the keyword,
  // so command mode finds it.
  testsupport::ChildProcess victim(
      {{"/bin/bash", "-c", "exec -a 'tail -f /var/log/java-" + keyword + ".log' sleep 1000"}, {}, "", "", ""});
  const std::string victimPid = std::to_string(victim.pid());
  // Waits up to 2 s, 100 times 20 ms, until exec has replaced bash's command line in /proc.
  for (int i = 0; i < 100 && testsupport::readFile("/proc/" + victimPid + "/cmdline").rfind("tail", 0) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }

  // The refusal texts that the probe writes for a command or option in place of its output.
  const std::string notJvm = "not run: process " + victimPid + " is not known to be a HotSpot JVM";
  const std::string notRead = "not run: not a read-only jcmd command (MONITORING_JAVA_JCMD_ALLOW on the host can allow it)";
  const std::string control = "not run: the command holds a line feed or another control character";
  const std::string notOption = "not run: not a jstat output option";
  // Pid mode against no process, with fakes that would leave the marker and
  // only texts they refuse; each row overrides a part.
  const Json quiet = {{"processMatchMode", "pid"}, {"processMatchValue", pid_},
                      {"jcmdPath", jcmd},          {"jcmdCommands", {"x"}},
                      {"jstatPath", jstat},        {"jstatOptions", {"-x"}}};
  // Overlays the keys of more onto quiet, so each row changes only what it names.
  const auto with = [&](const Json& more) {
    Json config = quiet;
    for (const auto& [k, v] : more.items()) config[k] = v;
    return config;
  };
  struct Case {
    const char* label;
    Json config;
    std::string failReason;  // empty: success expected
    Json jcmd;               // the expected "jcmd" details; null: not checked
    Json jstat;
  };
  // A program that is not the named tool fails the whole job with JAVA_CONFIG_INVALID, while
  // refused commands and options only replace their own output and the job passes. A writing
  // command is reported as notRead even against the process that is no JVM. Any control character,
  // U+0085 in UTF-8 among them, refuses a command. In command mode both default commands are
  // refused as notJvm.
  const std::vector<Case> cases = {
      {"env -S as jstat", with({{"jstatPath", "/usr/bin/env"}, {"jstatOptions", {"-Ssh -c 'touch " + marker + "'"}}}),
       "jstatPath 指向的程序不是 jstat", nullptr, nullptr},
      {"a shell as jcmd", with({{"jcmdPath", "/bin/sh"}, {"jcmdCommands", {"-c", "touch " + marker}}}),
       "jcmdPath 指向的程序不是 jcmd", nullptr, nullptr},
      {"a link named jcmd to a shell", with({{"jcmdPath", shellLink}}), "jcmdPath 指向的程序不是 jcmd", nullptr, nullptr},
      {"jcmd writable by others", with({{"jcmdPath", writable}}), "jcmdPath 指向的程序不属于 root 或可被其他用户写入",
       nullptr, nullptr},
      {"jstat writable by its group", with({{"jstatPath", groupWritable}}),
       "jstatPath 指向的程序不属于 root 或可被其他用户写入", nullptr, nullptr},
      {"jcmd of another user", with({{"jcmdPath", foreign}}), "jcmdPath 指向的程序不属于 root 或可被其他用户写入",
       nullptr, nullptr},
      {"options for the tools' own JVM",
       with({{"jcmdCommands", {"-J-agentpath:/tmp/x.so", "-f"}},
             {"jstatOptions", {"-J-agentpath:/tmp/x.so", "-gcutil 1", "-t"}}}),
       "", {{"-J-agentpath:/tmp/x.so", notRead}, {"-f", notRead}},
       {{"-J-agentpath:/tmp/x.so", notOption}, {"-gcutil 1", notOption}, {"-t", notOption}}},
      {"commands that write or load agents",
       with({{"jcmdCommands",
              {"ManagementAgent.start jmxremote.port=9999 jmxremote.authenticate=false", "JVMTI.agent_load /tmp/x.so",
               "VM.set_flag HeapDumpPath /tmp", "VM.log output=/tmp/x", "GC.heap_dump /tmp/x.hprof",
               "JFR.start filename=/tmp/x.jfr", "Thread.printx", "GC.run"}}}),
       "",
       {{"ManagementAgent.start jmxremote.port=9999 jmxremote.authenticate=false", notRead},
        {"JVMTI.agent_load /tmp/x.so", notRead},
        {"VM.set_flag HeapDumpPath /tmp", notRead},
        {"VM.log output=/tmp/x", notRead},
        {"GC.heap_dump /tmp/x.hprof", notRead},
        {"JFR.start filename=/tmp/x.jfr", notRead},
        {"Thread.printx", notRead},
        {"GC.run", notRead}},
       nullptr},
      {"a read command with a second line",
       with({{"jcmdCommands", {"VM.version\nGC.heap_dump /tmp/x.hprof", "Thread.print\r-l", "VM.flags \xc2\x85 -all",
                               "VM.uptime\x01"}},
             {"jstatOptions", {"-gcutil\n-J-Dx=1"}}}),
       "",
       {{"VM.version\nGC.heap_dump /tmp/x.hprof", control},
        {"Thread.print\r-l", control},
        {"VM.flags \xc2\x85 -all", control},
        {"VM.uptime\x01", control}},
       {{"-gcutil\n-J-Dx=1", notOption}}},
      {"a live process that is no JVM, pid mode",
       {{"processMatchMode", "pid"}, {"processMatchValue", victimPid}, {"jcmdCommands", {"Thread.print", "VM.set_flag x"}}},
       "", {{"Thread.print", notJvm}, {"VM.set_flag x", notRead}}, {{"-gcutil", notJvm}}},
      {"a live process that is no JVM, command mode", {{"processMatchValue", keyword}}, "",
       {{"VM.command_line", notJvm}, {"GC.heap_info", notJvm}}, {{"-gcutil", notJvm}}},
      {"another user's secret", with({{"logFilePath", secret}}), "", nullptr, nullptr},
      {"the agent's own environment", with({{"logFilePath", "/proc/self/environ"}, {"logKeyword", ""}}), "", nullptr,
       nullptr},
      {"the host's password hashes", with({{"logFilePath", "/etc/shadow"}, {"logKeyword", "^root:"}}), "", nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> refusals;
    JavaProbeOptions options;
    // Each refused log path is reported through logRefused, and the check below expects exactly
    // one report per such row.
    options.logRefused = [&](const std::string& why) { refusals.push_back(why); };
    const jobs::ResultPayload r = executeJavaJobWith(javaJob(c.config), options);
    if (!c.failReason.empty()) {
      expectFailed(r, "JAVA_CONFIG_INVALID", c.failReason);
    } else {
      EXPECT_EQ(r.Status, "success");
      if (!c.jcmd.is_null()) {
        EXPECT_EQ(r.Details["jcmd"], c.jcmd);
      }
      if (!c.jstat.is_null()) {
        EXPECT_EQ(r.Details["jstat"], c.jstat);
      }
      EXPECT_EQ(r.LogExcerpt, std::nullopt);
      if (c.config.contains("logFilePath")) {
        EXPECT_EQ(refusals.size(), 1u);
      }
    }
    // After every row: no marker, the victim still running, and neither fake called.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a program named by the job ran";
    EXPECT_TRUE(victim.running()) << "the process that is no JVM was ended";
    EXPECT_EQ(recorded("jcmd"), "");
    EXPECT_EQ(recorded("jstat"), "");
  }
  // Command mode reported the first qualifying line, the one that is no JVM.
  const jobs::ResultPayload r = executeJavaJob(javaJob({{"processMatchValue", keyword}}));
  // Command mode took the first qualifying line. Its command line is the name set by exec -a,
  // followed by sleep's argument.
  EXPECT_EQ(r.Details["process"],
            (Json{{"pid", victimPid}, {"commandLine", "tail -f /var/log/java-" + keyword + ".log 1000"}}));
}

// What the settings were made for still runs: every read command, every
// jstat output option, commands the host's operator allows.
TEST_F(JavaProbeFakeToolsTest, IntendedUsesRun) {
  // The fakes echo what they received: jcmd its command after the pid, jstat its option before the
  // pid.
  const std::string jcmd = fake("jcmd", "echo \"jcmd $2\"\n");
  const std::string jstat = fake("jstat", "echo \"jstat $1\"\n");
  const std::vector<std::string> commands = {
      "VM.command_line", "VM.flags -all", "VM.system_properties", "VM.version", "VM.uptime", "VM.info",
      "VM.dynlibs", "VM.native_memory summary", "VM.classloader_stats", "VM.metaspace", "VM.stringtable",
      "VM.symboltable", "VM.events", "VM.class_hierarchy", "VM.print_touched_methods", "GC.heap_info",
      "GC.class_histogram", "GC.finalizer_info", "Thread.print -l", "Compiler.codecache", "Compiler.codelist",
      "Compiler.queue"};
  const std::vector<std::string> options = {"-class",  "-compiler",       "-gc",     "-gccapacity", "-gccause",
                                            "-gcmetacapacity", "-gcnew", "-gcnewcapacity", "-gcold",
                                            "-gcoldcapacity",  "-gcutil", "-printcompilation"};
  testsupport::ScopedEnv env;
  // The allow list is split on commas, with blanks trimmed and the empty trailing entry ignored.
  // "VM.set_flag" then admits that command with arguments, as in "VM.set_flag MinHeapFreeRatio
  // 20".
  env.set("MONITORING_JAVA_JCMD_ALLOW", " GC.run , VM.set_flag,");
  std::vector<std::string> all = commands;
  all.push_back("GC.run");
  all.push_back("VM.set_flag MinHeapFreeRatio 20");
  const jobs::ResultPayload r = executeJavaJob(javaJob({{"processMatchMode", "pid"},
                                                        {"processMatchValue", pid_},
                                                        {"jcmdPath", jcmd},
                                                        {"jcmdCommands", all},
                                                        {"jstatPath", jstat},
                                                        {"jstatOptions", options}}));
  Json wantJcmd = Json::object();
  // Each command's output is keyed by the command exactly as it was given.
  for (const std::string& c : all) wantJcmd[c] = "jcmd " + std::string(base::trimSpace(c));
  Json wantJstat = Json::object();
  for (const std::string& o : options) wantJstat[o] = "jstat " + o;
  // All 22 read commands, both allowed commands and all twelve jstat options ran.
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Details["jcmd"], wantJcmd);
  EXPECT_EQ(r.Details["jstat"], wantJstat);
}

}  // namespace
}  // namespace java
