// The agent's own settings: four environment variables, which an optional
// "agent-config.env" file in the working directory can seed.
#pragma once

#include <chrono>
#include <cstddef>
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

// The settings file is read only when it is a regular file (a symbolic link
// to one is followed) of at most this many bytes.
inline constexpr size_t kSettingsFileLimit = size_t{1} << 20;

// The text of the settings file at `path`, or why it is not read:
// "open PATH: <system text>" (missing, no access), "PATH: not a regular
// file" (a directory, FIFO, device such as /dev/zero), "PATH: larger than
// 1048576 bytes", "read PATH: <system text>". Never blocks on a FIFO.
[[nodiscard]] base::Result<std::string> readSettingsFile(const std::string& path);

// The NAME=VALUE lines of a settings text in file order, both trimmed of
// white space; blank lines, lines starting with "#", lines without "=",
// lines with an empty name and names or values holding a NUL byte are
// left out. No quoting or escapes.
std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view text);

// Seeds the environment from the settings file at `path` (read as
// readSettingsFile does, parsed as parseSettingsText does). A line only sets
// a variable that is unset or empty at that moment. Reports nothing,
// whatever happens: a file that is not read is as if absent.
void loadEnvFile(const std::string& path);

// The variable `key` with white space removed from both ends, or `fallback`
// unchanged when that leaves nothing.
std::string envOr(std::string_view key, std::string_view fallback);

// Reads the settings file, then the environment. Fails with
// kMissingCredentials when the key or the token is missing.
[[nodiscard]] base::Result<AgentConfig> loadConfig();

}  // namespace agent
