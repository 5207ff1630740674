#include "java/java_probe.h"

#include <algorithm>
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

constexpr std::string_view kModePid = "pid";
constexpr std::string_view kModeCommand = "command";
constexpr std::string_view kDefaultLogKeyword = "ERROR|WARN|Exception|Timeout|Refused";

constexpr std::string_view kPsProgram = "ps";
const std::vector<std::string> kPsArgs = {"-eo", "pid=,command="};

const std::vector<std::string> kDefaultJcmdCommands = {"VM.command_line", "GC.heap_info"};
const std::vector<std::string> kDefaultJstatOptions = {"-gcutil"};

bool isProcessId(std::string_view s) {
  if (s.empty()) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.find_first_not_of('0') != std::string_view::npos;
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

  ProcessMatch process;
  if (mode == kModePid) {
    if (!isProcessId(matchValue)) {
      return jobs::failed(jobs::tags::kJavaConfigInvalid, kSummaryFailed, kReasonPidInvalid);
    }
    process = ProcessMatch{matchValue, matchValue};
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
    Json results = Json::object();
    for (const std::string& command : jobs::stringSlice(config, jobs::keys::kJcmdCommands, kDefaultJcmdCommands)) {
      results[command] = runText(jcmd, {process.pid, command}, options.runLimits);
    }
    details["jcmd"] = std::move(results);
  }

  const std::string jstat =
      firstExistingExecutable({jobs::stringValue(config, jobs::keys::kJstatPath, ""), "/usr/bin/jstat", "/bin/jstat"});
  if (!jstat.empty()) {
    Json results = Json::object();
    for (const std::string& option : jobs::stringSlice(config, jobs::keys::kJstatOptions, kDefaultJstatOptions)) {
      results[option] = runText(jstat, {option, process.pid}, options.runLimits);
    }
    details["jstat"] = std::move(results);
    metrics["jstatCollected"] = true;
  }

  std::optional<std::string> excerpt;
  const std::string logPath = jobs::stringValue(config, jobs::keys::kLogFilePath, "");
  if (!logPath.empty()) {
    const int64_t tailLines = jobs::intValue(config, jobs::keys::kLogTailLines, kDefaultTailLines);
    const std::string keyword = jobs::stringValue(config, jobs::keys::kLogKeyword, kDefaultLogKeyword);
    std::string text = buildLogExcerpt(logPath, tailLines, keyword);
    if (!text.empty()) excerpt = std::move(text);
  }

  jobs::ResultPayload result = jobs::success(kSummarySuccess, std::move(metrics), std::move(details));
  result.LogExcerpt = std::move(excerpt);
  return result;
}

jobs::ResultPayload executeJavaJob(const jobs::Job& job) { return executeJavaJobWith(job, JavaProbeOptions{}); }

}  // namespace java
