#include "agent/config.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace agent {

namespace {

constexpr const char* kBaseURLVar = "MONITORING_API_BASE_URL";
constexpr const char* kKeyVar = "MONITORING_AGENT_KEY";
constexpr const char* kTokenVar = "MONITORING_AGENT_TOKEN";
constexpr const char* kPollVar = "MONITORING_AGENT_POLL_MS";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool readWholeFile(const std::string& path, std::string& out) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return std::ferror(f.get()) == 0;
}

}  // namespace

void loadEnvFile(const std::string& path) {
  std::string text;
  if (!readWholeFile(path, text)) return;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = base::trimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(base::trimSpace(line.substr(0, eq)));
    const std::string value(base::trimSpace(line.substr(eq + 1)));
    // The system refuses these names and values; such a line is passed over.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    const char* current = std::getenv(name.c_str());
    if (current != nullptr && current[0] != '\0') continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string envOr(std::string_view key, std::string_view fallback) {
  const char* raw = std::getenv(std::string(key).c_str());
  const std::string_view value = raw == nullptr ? std::string_view() : base::trimSpace(raw);
  return value.empty() ? std::string(fallback) : std::string(value);
}

base::Result<AgentConfig> loadConfig() {
  loadEnvFile(std::string(kSettingsFile));
  AgentConfig cfg;
  cfg.APIBase = envOr(kBaseURLVar, kDefaultAPIBase);
  while (!cfg.APIBase.empty() && cfg.APIBase.back() == '/') cfg.APIBase.pop_back();
  cfg.AgentKey = std::string(base::trimSpace(envOr(kKeyVar, "")));
  cfg.Token = std::string(base::trimSpace(envOr(kTokenVar, "")));
  if (cfg.AgentKey.empty() || cfg.Token.empty()) return base::fail(std::string(kMissingCredentials));
  const auto poll = base::parseDecimalInt64(base::trimSpace(envOr(kPollVar, "10000")));
  cfg.PollMS = (poll && *poll > 0) ? std::chrono::milliseconds(*poll) : kDefaultPoll;
  return cfg;
}

}  // namespace agent
