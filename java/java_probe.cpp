#include "java/java_probe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "java/log_excerpt.h"
#include "java/process_discovery.h"
#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "jobs/settings_keys.h"

namespace java {

namespace {

using base::Json;

constexpr std::string_view kSummarySuccess = "宿主机 Agent 已完成 Java 程序监测";
constexpr std::string_view kSummaryFailed = "Java 程序监测失败";
constexpr std::string_view kReasonMatchValueMissing = "processMatchValue 未配置";
constexpr std::string_view kReasonPidInvalid = "processMatchValue 不是有效的进程号";
constexpr std::string_view kReasonNotFound = "未找到匹配的 Java 进程";
// "%s" is the setting, then the tool's name.
constexpr const char* kReasonToolWrongName = "%s 指向的程序不是 %s";
// "%s" is the setting.
constexpr const char* kReasonToolUntrusted = "%s 指向的程序不属于 root 或可被其他用户写入";

constexpr std::string_view kModePid = "pid";
constexpr std::string_view kModeCommand = "command";
constexpr std::string_view kDefaultLogKeyword = "ERROR|WARN|Exception|Timeout|Refused";

constexpr std::string_view kPsProgram = "ps";
const std::vector<std::string> kPsArgs = {"-eo", "pid=,command="};

constexpr std::string_view kJcmd = "jcmd";
constexpr std::string_view kJstat = "jstat";
const std::vector<std::string> kDefaultJcmdCommands = {"VM.command_line", "GC.heap_info"};
const std::vector<std::string> kDefaultJstatOptions = {"-gcutil"};

// jstat's own output options; anything else (a -J option of the tool's JVM,
// an interval) is not run.
constexpr std::array<std::string_view, 12> kJstatOutputOptions = {
    "-class",         "-compiler",      "-gc",          "-gccapacity", "-gccause", "-gcmetacapacity",
    "-gcnew",         "-gcnewcapacity", "-gcold",       "-gcoldcapacity", "-gcutil", "-printcompilation"};

// The diagnostic commands that only read the JVM's state, by their name
// (the command's first word). Commands that change the JVM or write files
// (VM.set_flag, VM.log, GC.heap_dump, JFR.*, JVMTI.agent_load,
// ManagementAgent.*, ...) are run only when the host's operator lists them
// in kJcmdAllowVariable.
constexpr std::array<std::string_view, 27> kReadOnlyJcmdCommands = {
    "VM.command_line",   "VM.flags",         "VM.system_properties", "VM.version",
    "VM.uptime",         "VM.info",          "VM.dynlibs",           "VM.native_memory",
    "VM.classloader_stats", "VM.classloaders", "VM.metaspace",       "VM.stringtable",
    "VM.symboltable",    "VM.systemdictionary", "VM.events",         "VM.class_hierarchy",
    "VM.print_touched_methods", "GC.heap_info", "GC.class_histogram", "GC.finalizer_info",
    "Thread.print",      "Compiler.codecache", "Compiler.codelist",  "Compiler.queue",
    "Compiler.directives_print", "PerfCounter.print", "help"};

constexpr const char* kJcmdAllowVariable = "MONITORING_JAVA_JCMD_ALLOW";

constexpr std::string_view kRefusedJstatOption = "not run: not a jstat output option";
constexpr std::string_view kRefusedJcmdCommand =
    "not run: not a read-only jcmd command (MONITORING_JAVA_JCMD_ALLOW on the host can allow it)";
constexpr std::string_view kRefusedControlCharacter =
    "not run: the command holds a line feed or another control character";
// "%s" is the pid.
constexpr const char* kRefusedNotJvm = "not run: process %s is not known to be a HotSpot JVM";

std::string format(const char* pattern, const std::string& a, std::string_view b = {}) {
  const int n = std::snprintf(nullptr, 0, pattern, a.c_str(), std::string(b).c_str());
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, a.c_str(), std::string(b).c_str());
  return out;
}

// Control characters: C0, DEL and C1 (as UTF-8). jcmd runs every line of its
// command text as a command of its own.
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// The command names the host's operator added, from the environment.
std::vector<std::string> extraJcmdCommands() {
  std::vector<std::string> names;
  const char* value = std::getenv(kJcmdAllowVariable);
  if (value == nullptr) return names;
  std::string_view rest = value;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view name = base::trimSpace(rest.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    rest.remove_prefix(comma + 1);
  }
}

// Why `command` is not run, or nothing when it may run. Its name is its
// first word, as the JVM reads it (blanks before it skipped).
std::optional<std::string_view> jcmdRefusal(std::string_view command, const std::vector<std::string>& extra) {
  if (hasControlCharacter(command)) return kRefusedControlCharacter;
  const size_t from = command.find_first_not_of(' ');
  if (from == std::string_view::npos) return kRefusedJcmdCommand;
  const std::string_view name = command.substr(from, command.find(' ', from) - from);
  if (std::find(kReadOnlyJcmdCommands.begin(), kReadOnlyJcmdCommands.end(), name) != kReadOnlyJcmdCommands.end()) {
    return std::nullopt;
  }
  if (std::find(extra.begin(), extra.end(), name) != extra.end()) return std::nullopt;
  return kRefusedJcmdCommand;
}

std::optional<std::string_view> jstatRefusal(std::string_view option) {
  if (std::find(kJstatOutputOptions.begin(), kJstatOutputOptions.end(), option) != kJstatOutputOptions.end()) {
    return std::nullopt;
  }
  return kRefusedJstatOption;
}

// The failure reason for a configured tool path that may not be run, or
// nothing. A path that names no existing entry is left to the candidates'
// existence test.
std::optional<std::string> toolPathRefusal(const Json& config, std::string_view key, std::string_view tool) {
  const std::string path = jobs::stringValue(config, key, "");
  if (firstExistingExecutable({path}).empty()) return std::nullopt;
  switch (checkToolPath(path, tool, ::geteuid() == 0)) {
    case ToolRefusal::kNone:
      return std::nullopt;
    case ToolRefusal::kWrongName:
      return format(kReasonToolWrongName, std::string(key), tool);
    case ToolRefusal::kUntrusted:
      return format(kReasonToolUntrusted, std::string(key));
  }
  return std::nullopt;
}

// The text recorded for one diagnostic run: the error's text on failure,
// otherwise the output, white space removed from both ends.
std::string runText(const std::string& program, const std::vector<std::string>& args, const RunLimits& limits) {
  const CommandRun run = runCommand(program, args, limits);
  return std::string(base::trimSpace(base::safeErr(run.status, run.output)));
}

}  // namespace

jobs::ResultPayload executeJavaJobWith(const jobs::Job& job, const JavaProbeOptions& options) {
  const Json& config = job.Config;
  const std::string mode = base::toLowerUnicode(jobs::stringValue(config, jobs::keys::kProcessMatchMode, kModeCommand));
  const std::string matchValue = jobs::stringValue(config, jobs::keys::kProcessMatchValue, "");
  if (matchValue.empty()) {
    return jobs::failed(jobs::tags::kJavaConfigInvalid, kSummaryFailed, kReasonMatchValueMissing);
  }
  if (mode == kModePid && !isProcessId(matchValue)) {
    return jobs::failed(jobs::tags::kJavaConfigInvalid, kSummaryFailed, kReasonPidInvalid);
  }
  // A configured tool is checked before anything runs.
  for (const auto& [key, tool] : {std::pair{jobs::keys::kJcmdPath, kJcmd}, std::pair{jobs::keys::kJstatPath, kJstat}}) {
    if (std::optional<std::string> reason = toolPathRefusal(config, key, tool)) {
      return jobs::failed(jobs::tags::kJavaConfigInvalid, kSummaryFailed, *reason);
    }
  }

  ProcessMatch process;
  // Why no tool may attach to the process; nothing when they may.
  std::optional<std::string> attachRefusal;
  if (mode == kModePid) {
    process = ProcessMatch{matchValue, matchValue};
    // A pid of no process is left to the tools, which fail by themselves.
    const JvmCheck check = checkJvm(process.pid);
    if (check != JvmCheck::kJvm && check != JvmCheck::kNoProcess) attachRefusal = format(kRefusedNotJvm, process.pid);
  } else {
    const CommandRun ps = runCommand(std::string(kPsProgram), kPsArgs, options.runLimits);
    if (!ps.status) {
      return jobs::failed(jobs::tags::kProcessDiscoveryFailed, kSummaryFailed, ps.status.error().message);
    }
    process = findJavaProcess(ps.output, matchValue);
    if (process.pid.empty()) {
      return jobs::failed(jobs::tags::kJavaProcessNotFound, kSummaryFailed, kReasonNotFound,
                          Json{{"keyword", matchValue}});
    }
    // The first qualifying process that is a JVM; when none is, the first
    // qualifying one is reported and left alone.
    ProcessMatch jvm = findJavaProcessWhere(ps.output, matchValue,
                                            [](const ProcessMatch& m) { return checkJvm(m.pid) == JvmCheck::kJvm; });
    if (jvm.pid.empty()) {
      attachRefusal = format(kRefusedNotJvm, process.pid);
    } else {
      process = std::move(jvm);
    }
  }

  Json details = Json::object();
  details["process"] = Json{{"pid", process.pid}, {"commandLine", process.commandLine}};
  details["agentKey"] = jobs::stringValue(config, jobs::keys::kAgentKey, "");

  Json metrics = Json::object();
  metrics["pid"] = process.pid;
  metrics["host"] = base::hostname();

  const std::string jcmd =
      firstExistingExecutable({jobs::stringValue(config, jobs::keys::kJcmdPath, ""), "/usr/bin/jcmd", "/bin/jcmd"});
  if (!jcmd.empty()) {
    const std::vector<std::string> extra = extraJcmdCommands();
    Json results = Json::object();
    for (const std::string& command : jobs::stringSlice(config, jobs::keys::kJcmdCommands, kDefaultJcmdCommands)) {
      if (const std::optional<std::string_view> refusal = jcmdRefusal(command, extra)) {
        results[command] = *refusal;
      } else if (attachRefusal) {
        results[command] = *attachRefusal;
      } else {
        results[command] = runText(jcmd, {process.pid, command}, options.runLimits);
      }
    }
    details["jcmd"] = std::move(results);
  }

  const std::string jstat =
      firstExistingExecutable({jobs::stringValue(config, jobs::keys::kJstatPath, ""), "/usr/bin/jstat", "/bin/jstat"});
  if (!jstat.empty()) {
    Json results = Json::object();
    for (const std::string& option : jobs::stringSlice(config, jobs::keys::kJstatOptions, kDefaultJstatOptions)) {
      if (const std::optional<std::string_view> refusal = jstatRefusal(option)) {
        results[option] = *refusal;
      } else if (attachRefusal) {
        results[option] = *attachRefusal;
      } else {
        results[option] = runText(jstat, {option, process.pid}, options.runLimits);
      }
    }
    details["jstat"] = std::move(results);
    metrics["jstatCollected"] = true;
  }

  std::optional<std::string> excerpt;
  const std::string logPath = jobs::stringValue(config, jobs::keys::kLogFilePath, "");
  if (!logPath.empty()) {
    const int64_t tailLines = jobs::intValue(config, jobs::keys::kLogTailLines, kDefaultTailLines);
    const std::string keyword = jobs::stringValue(config, jobs::keys::kLogKeyword, kDefaultLogKeyword);
    const LogAccess access{readProcessUser(process.pid), logDirsFromEnvironment()};
    std::string refusal;
    std::string text = buildLogExcerpt(logPath, tailLines, keyword, access, &refusal);
    if (!refusal.empty() && options.logRefused) options.logRefused(refusal);
    if (!text.empty()) excerpt = std::move(text);
  }

  jobs::ResultPayload result = jobs::success(kSummarySuccess, std::move(metrics), std::move(details));
  result.LogExcerpt = std::move(excerpt);
  return result;
}

jobs::ResultPayload executeJavaJob(const jobs::Job& job) { return executeJavaJobWith(job, JavaProbeOptions{}); }

}  // namespace java
