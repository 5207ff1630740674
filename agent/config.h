// The agent's own settings: four environment variables, which an optional
// "agent-config.env" file in the working directory can seed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// Seeds the environment from the settings file at `path`: one NAME=VALUE per
// line, both trimmed; blank lines, lines starting with "#" and lines without
// "=" are skipped; no quoting or escapes. A line only sets a variable that is
// unset or empty at that moment. Reports nothing, whatever happens.
void loadEnvFile(const std::string& path);

// The variable `key` with white space removed from both ends, or `fallback`
// unchanged when that leaves nothing.
std::string envOr(std::string_view key, std::string_view fallback);

// Reads the settings file, then the environment. Fails with
// kMissingCredentials when the key or the token is missing.
[[nodiscard]] base::Result<AgentConfig> loadConfig();

}  // namespace agent
