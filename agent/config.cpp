#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace agent {

namespace {

constexpr const char* kBaseURLVar = "MONITORING_API_BASE_URL";
constexpr const char* kKeyVar = "MONITORING_AGENT_KEY";
constexpr const char* kTokenVar = "MONITORING_AGENT_TOKEN";
constexpr const char* kPollVar = "MONITORING_AGENT_POLL_MS";

std::string systemText(int err) {
  std::string text = std::strerror(err);
  return text;
}

}  // namespace

base::Result<std::string> readSettingsFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is
  // refused below like any other file that is not regular.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return base::fail("open " + path + ": " + systemText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("stat " + path + ": " + systemText(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(path + ": not a regular file");
  char limit[32];
  std::snprintf(limit, sizeof limit, "%zu", kSettingsFileLimit);
  if (static_cast<uint64_t>(st.st_size) > kSettingsFileLimit) {
    return base::fail(path + ": larger than " + limit + " bytes");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("read " + path + ": " + systemText(errno));
    if (n == 0) return text;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<size_t>(n) > kSettingsFileLimit) {
      return base::fail(path + ": larger than " + limit + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::trimSpace(line.substr(0, eq)));
    std::string value(base::trimSpace(line.substr(eq + 1)));
    // The system refuses these names and values; such a line is passed over.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void loadEnvFile(const std::string& path) {
  auto text = readSettingsFile(path);
  if (!text) return;
  for (const auto& [name, value] : parseSettingsText(*text)) {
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
