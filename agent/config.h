// The agent's own settings: four environment variables, which an optional
// "agent-config.env" file in the working directory can seed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent {

struct AgentConfig {
  // Control-plane base URL without trailing "/"; request paths are appended.
  std::string APIBase;
  std::string AgentKey;  // never empty
  std::string Token;     // never empty
  // Idle poll interval, held as milliseconds (no overflow for any int64 count).
  std::chrono::milliseconds PollMS{10000};
};

inline constexpr std::string_view kSettingsFile = "agent-config.env";
inline constexpr std::string_view kDefaultAPIBase = "http://127.0.0.1:3001";
inline constexpr std::chrono::milliseconds kDefaultPoll{10000};
inline constexpr std::string_view kMissingCredentials =
    "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required";

inline constexpr std::string_view kBaseURLVar = "MONITORING_API_BASE_URL";
inline constexpr std::string_view kKeyVar = "MONITORING_AGENT_KEY";
inline constexpr std::string_view kTokenVar = "MONITORING_AGENT_TOKEN";
inline constexpr std::string_view kPollVar = "MONITORING_AGENT_POLL_MS";
// Every MONITORING_ variable the agent reads.
inline constexpr std::array<std::string_view, 4> kSettingVars = {kBaseURLVar, kKeyVar, kTokenVar, kPollVar};

// The settings file is read only when it is a regular file (a symbolic link
// to one is followed) of at most this many bytes.
inline constexpr size_t kSettingsFileLimit = size_t{1} << 20;

// The text of the settings file at `path`, or why it is not read:
// "open PATH: <system text>" (missing, no access), "PATH: not a regular
// file" (a directory, FIFO, device such as /dev/zero), "PATH: larger than
// 1048576 bytes", "read PATH: <system text>". Never blocks on a FIFO.
[[nodiscard]] base::Result<std::string> readSettingsFile(const std::string& path);

// One NAME=VALUE line of a settings text, both trimmed of white space.
struct SettingsLine {
  size_t number = 0;  // 1-based line number
  std::string name;
  std::string value;
};

// The NAME=VALUE lines of a settings text in file order; blank lines, lines
// starting with "#", lines without "=", lines with an empty name and names
// or values holding a NUL byte are left out. No quoting or escapes.
std::vector<SettingsLine> parseSettingsLines(std::string_view text);

// The same as name/value pairs.
std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view text);

// One line of the settings file and what it did.
struct EnvFileLine {
  size_t number = 0;  // 1-based
  std::string name;   // trimmed
  std::string value;  // trimmed
  // The line set the variable (it was unset or empty at that moment).
  bool applied = false;
};

// What loadEnvFile did, for reports; the agent itself ignores it.
struct EnvFileReport {
  bool read = false;
  // Not read because nothing is at the path.
  bool missing = false;
  // Why the file was not read: readSettingsFile's text; empty when read.
  std::string problem;
  // Every line parseSettingsLines gave, in file order.
  std::vector<EnvFileLine> lines;
};

// Seeds the environment from the settings file at `path` (read as
// readSettingsFile does, parsed as parseSettingsLines does). A line only
// sets a variable that is unset or empty at that moment. Reports nothing,
// whatever happens: a file that is not read is as if absent.
void loadEnvFile(const std::string& path);

// The same, telling what it read and set.
EnvFileReport loadEnvFileReport(const std::string& path);

// The variable `key` with white space removed from both ends, or `fallback`
// unchanged when that leaves nothing.
std::string envOr(std::string_view key, std::string_view fallback);

// The base URL as the agent uses it: `text` without any trailing "/".
std::string trimBaseURL(std::string text);

// The poll interval written in `text` (white space around it allowed): a
// decimal count of milliseconds above 0; none for anything else.
std::optional<std::chrono::milliseconds> parsePollMS(std::string_view text);

// Reads the settings file, then the environment. Fails with
// kMissingCredentials when the key or the token is missing.
[[nodiscard]] base::Result<AgentConfig> loadConfig();

// The settings from the environment alone, as loadConfig takes them once
// the file has seeded it.
[[nodiscard]] base::Result<AgentConfig> configFromEnvironment();

}  // namespace agent
