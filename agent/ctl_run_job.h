// host-agentctl run-job: one job through the agent's own dispatch and
// probes, without any control plane.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "agent/ctl.h"
#include "base/error.h"
#include "base/json.h"
#include "jobs/job.h"

namespace agent {

// run-job [--pretty] [--timings] [--format json|plugin] [FILE|-]
// run-job [--pretty] [--timings] [--format json|plugin] --type T
//         [--endpoint E] [--set KEY=VALUE]...
//
// The job is the object a claim answer carries under "job", read from FILE
// (or standard input for "-" or no FILE) by the control-plane reader; or it
// is built from --type, --endpoint and --set. Options come before FILE. The
// settings file in the working directory seeds the environment first, as in
// the agent, so proxies and trust stores apply alike. stdout: exactly the
// bytes the agent would post (no line feed after them); with --pretty the
// same JSON indented; with --format plugin one status line instead
// (pluginLine). --timings writes each step's times to stderr and changes
// nothing else. Exit: kExitJobSuccess, kExitJobFailed, or kExitJobUnusable
// for a job or arguments that cannot be used (the reason on stderr; with
// --format plugin as "UNKNOWN - <reason>" on stdout).
int runJobCommand(std::span<const std::string> args, CtlStreams& io);

// A --set value: the JSON value `text` holds when it reads as exactly one
// JSON value (numbers as doubles, as in a job from the control plane),
// otherwise `text` itself as a string.
base::Json settingValue(std::string_view text);

// Puts "KEY=VALUE" into `config` (made an object first when it is not one);
// the first "=" splits, a later --set of the same key wins. Fails for text
// without "=" or with an empty key.
[[nodiscard]] base::Status applySetting(base::Json& config, std::string_view assignment);

// The result in the monitoring-plugins convention, one line:
//   "OK - <summary> | time=<seconds>s;;;[ size=<responseBytes>B;;;]"
//   "CRITICAL - <summary> (<errorTag>): <failureReason> | ..."
// `elapsed` is the job's run time. "|" inside the texts becomes U+00A6 and
// line breaks become blanks, so the line has exactly one "|".
std::string pluginLine(const jobs::ResultPayload& result, std::chrono::nanoseconds elapsed);

// `compact` (JSON as the agent writes it) indented by two blanks per level,
// one member or element per line, a blank after each ":", a line feed at the
// end; string contents, key order and escapes stay exactly as they were.
std::string indentJSON(std::string_view compact);

}  // namespace agent
