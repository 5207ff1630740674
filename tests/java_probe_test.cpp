#include "java/java_probe.h"

#include <sys/stat.h>
#include <unistd.h>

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

const std::string kSummaryOk = "宿主机 Agent 已完成 Java 程序监测";
const std::string kSummaryFailed = "Java 程序监测失败";

jobs::Job javaJob(Json config) { return testsupport::makeJob("java-app", "", std::move(config)); }

// Puts `dir` alone on PATH for the life of the returned object, so that the
// probe finds the fake programs there (or none at all).
std::unique_ptr<testsupport::ScopedEnv> onlyOnPath(const std::string& dir) {
  auto env = std::make_unique<testsupport::ScopedEnv>();
  env->set("PATH", dir);
  return env;
}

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
  for (int pid = 999999; pid > 1; --pid) {
    const std::string text = std::to_string(pid);
    if (::access(("/proc/" + text).c_str(), F_OK) != 0) return text;
  }
  return "999999";
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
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

class JavaProbeRealJvmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // The JVM runs as root, so its log is read only when everyone could.
    ::chmod(dir_->path().c_str(), 0755);
    source_ = dir_->write("Sleeper.java", kSleeperSource);
    keyword_ = "HostAgentJvmTarget" + std::to_string(::getpid());
    const std::string out = dir_->path() + "/jvm.out";
    jvm_ = new testsupport::ChildProcess({{"java", "-XX:+UseSerialGC", "-Xmx64m", source_, keyword_}, {}, "", out, ""});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end && testsupport::readFile(out).find("ready") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ready_ = testsupport::readFile(out) == "ready " + keyword_ + "\n";
  }
  static void TearDownTestSuite() {
    delete jvm_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the JVM did not start"; }

  static std::string pid() { return std::to_string(jvm_->pid()); }

  // The jcmd and jstat texts that every run against the JVM must show.
  static void expectDiagnostics(const Json& details) {
    ASSERT_TRUE(details.contains("jcmd"));
    const Json& jcmd = details["jcmd"];
    ASSERT_EQ(jcmd.size(), 2u) << jcmd.dump();
    const std::string commandLine = jcmd.value("VM.command_line", "");
    EXPECT_EQ(commandLine.substr(0, pid().size() + 2), pid() + ":\n") << commandLine;
    EXPECT_NE(commandLine.find("\njvm_args: -XX:+UseSerialGC -Xmx64m "), std::string::npos) << commandLine;
    EXPECT_NE(commandLine.find("\njava_command: jdk.compiler/com.sun.tools.javac.launcher.Main " + source_ + " " +
                               keyword_ + "\n"),
              std::string::npos)
        << commandLine;
    const std::string heap = jcmd.value("GC.heap_info", "");
    EXPECT_EQ(heap.substr(0, pid().size() + 2), pid() + ":\n") << heap;
    EXPECT_NE(heap.find(" def new generation "), std::string::npos) << heap;
    EXPECT_NE(heap.find(" tenured generation "), std::string::npos) << heap;

    ASSERT_TRUE(details.contains("jstat"));
    ASSERT_EQ(details["jstat"].size(), 1u);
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

testsupport::TempDir* JavaProbeRealJvmTest::dir_ = nullptr;
testsupport::ChildProcess* JavaProbeRealJvmTest::jvm_ = nullptr;
std::string JavaProbeRealJvmTest::source_;
std::string JavaProbeRealJvmTest::keyword_;
bool JavaProbeRealJvmTest::ready_ = false;

// Through the dispatch table, as the loop runs it.
TEST_F(JavaProbeRealJvmTest, CommandModeFindsTheJvm) {
  const std::string log = dir_->write("app.log", "boot\nWARN pool low\nok\nConnection Refused\ndone\n");
  const jobs::ResultPayload r = agent::executeJob(
      javaJob({{"processMatchValue", " " + keyword_ + " "}, {"agentKey", "agent-7"}, {"logFilePath", log}}));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ErrorTag, std::nullopt);
  EXPECT_EQ(r.Summary, kSummaryOk);
  EXPECT_EQ(r.FailureReason, std::nullopt);
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid()}, {"host", base::hostname()}, {"jstatCollected", true}}));
  EXPECT_EQ(r.Details["process"],
            (Json{{"pid", pid()}, {"commandLine", "java -XX:+UseSerialGC -Xmx64m " + source_ + " " + keyword_}}));
  EXPECT_EQ(r.Details["agentKey"], "agent-7");
  EXPECT_EQ(r.Details.size(), 4u) << r.Details.dump();
  expectDiagnostics(r.Details);
  EXPECT_EQ(r.LogExcerpt, "WARN pool low\nConnection Refused");
}

TEST_F(JavaProbeRealJvmTest, PidModeUsesTheConfiguredPid) {
  // No usable `ps` at all: pid mode must not need one.
  testsupport::TempDir empty;
  const auto path = onlyOnPath(empty.path());
  const jobs::ResultPayload r = executeJavaJob(javaJob({{"processMatchMode", " PID "},
                                                        {"processMatchValue", pid()},
                                                        {"jcmdPath", "/nonexistent/bin/jcmd"},
                                                        {"jstatPath", ""}}));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid()}, {"host", base::hostname()}, {"jstatCollected", true}}));
  EXPECT_EQ(r.Details["process"], (Json{{"pid", pid()}, {"commandLine", pid()}}));
  EXPECT_EQ(r.Details["agentKey"], "");
  expectDiagnostics(r.Details);
  EXPECT_EQ(r.LogExcerpt, std::nullopt);
}

// ---------------------------------------------------------------------------
// Fake `ps`, `jcmd` and `jstat` for what the real tools will not do on demand.

class JavaProbeFakeToolsTest : public ::testing::Test {
 protected:
  // A fake program that appends its arguments ("a|b|") as one line to
  // calls-NAME and then runs `body`.
  std::string fake(const std::string& name, const std::string& body) {
    return dir_.write("bin/" + name,
                      "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls(name) + "'\necho >> '" + calls(name) + "'\n" + body,
                      true);
  }
  std::string calls(const std::string& name) const { return dir_.path() + "/calls-" + name; }
  std::string recorded(const std::string& name) const { return testsupport::readFile(calls(name)); }
  std::string bin() const { return dir_.path() + "/bin"; }

  void SetUp() override {
    // Logs in it are read for an unknown user: everyone must get through.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  testsupport::TempDir dir_;
  const std::string pid_ = absentPid();
};

TEST_F(JavaProbeFakeToolsTest, RunsEachCommandAndOptionOnceAsOneArgument) {
  const std::string jcmd = fake("jcmd",
                                "n=$(/usr/bin/wc -l < '" + calls("jcmd") + "')\n"
                                "if [ \"$2\" = VM.flags ]; then echo 'Could not attach'; exit 1; fi\n"
                                "printf '  run %s: %s  \\n' \"$n\" \"$2\"\n");
  const std::string jstat = fake("jstat", "echo \"S0 S1\"; echo \"0.0 1.0\" >&2\n");
  const std::string log = dir_.write("app.log", "x ERROR\ny\n");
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
  EXPECT_EQ(recorded("jcmd"), pid_ + "|Thread.print -l|\n" + pid_ + "|VM.flags|\n" + pid_ + "|Thread.print -l|\n");
  EXPECT_EQ(recorded("jstat"), "-gcutil|" + pid_ + "|\n-gcutil|" + pid_ + "|\n");
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Metrics, (Json{{"pid", pid_}, {"host", base::hostname()}, {"jstatCollected", true}}));
  EXPECT_EQ(r.Details, (Json{{"process", {{"pid", pid_}, {"commandLine", pid_}}},
                             {"agentKey", ""},
                             {"jcmd", {{"Thread.print -l", "run 3: Thread.print -l"}, {"VM.flags", "exit status 1"}}},
                             {"jstat", {{"-gcutil", "S0 S1\n0.0 1.0"}}}}));
  EXPECT_EQ(r.LogExcerpt, "x ERROR\ny");
}

// A program that never ends is stopped at the bound and the probe goes on.
TEST_F(JavaProbeFakeToolsTest, HungToolIsStoppedAndTheProbeGoesOn) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.Details["jcmd"], (Json{{"Thread.print", "stopped at the time limit of 300 ms"}}));
  EXPECT_EQ(r.Details["jstat"], (Json{{"-gcutil", "stat"}}));
  EXPECT_EQ(r.LogExcerpt, "Timeout talking to db");
}

TEST_F(JavaProbeFakeToolsTest, ProcessListOutcomes) {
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
    if (!c.psBody.empty()) fake("ps", c.psBody);
    jobs::ResultPayload r;
    {
      const auto path = onlyOnPath(bin());
      r = executeJavaJob(javaJob({{"processMatchValue", c.keyword}, {"jcmdPath", jcmd}, {"jstatPath", jstat}}));
    }
    if (!c.psBody.empty()) {
      EXPECT_EQ(recorded("ps"), "-eo|pid=,command=|\n");
    }
    if (!c.tag) {
      EXPECT_EQ(r.Status, "success");
      EXPECT_EQ(r.Details["process"], (Json{{"pid", "471"}, {"commandLine", "/usr/lib/jvm/bin/java -jar orders.jar"}}));
      continue;
    }
    expectFailed(r, *c.tag, c.reason,
                 *c.tag == "JAVA_PROCESS_NOT_FOUND" ? Json{{"keyword", c.keyword}} : Json::object());
  }
}

// The mode is trimmed and lower-cased; only "pid" selects pid mode. A `ps`
// that fails tells which mode ran.
TEST_F(JavaProbeFakeToolsTest, MatchModes) {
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
  const auto path = onlyOnPath(bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json config = {{"processMatchValue", "471"}, {"jcmdPath", jcmd}, {"jstatPath", jstat}};
    if (!c.mode.is_null()) config["processMatchMode"] = c.mode;
    const jobs::ResultPayload r = executeJavaJob(javaJob(config));
    if (c.pidMode) {
      EXPECT_EQ(r.Status, "success");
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
    const jobs::ResultPayload r = executeJavaJob(javaJob(config));
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.LogExcerpt, c.excerpt);
  }
}

}  // namespace
}  // namespace java
