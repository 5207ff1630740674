/*
 * Reads the agent's settings. A settings file capped in size is read into text, split into trimmed
 * NAME=VALUE lines, and each line is copied into the process environment only where that variable
 * is unset or empty. configFromEnvironment then builds the AgentConfig from the environment alone.
 * loadConfig fixes the order: the file seeds first, so a variable the environment already holds
 * wins over the file. loadEnvFileReport keeps per-line results for check-config, while loadEnvFile
 * discards them.
 */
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

// strerror's text is copied into a std::string at once, since a later call may overwrite the
// buffer it returns.
std::string systemText(int err) {
  std::string text = std::strerror(err);
  return text;
}

}  // namespace

base::Result<std::string> readSettingsFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is
  // refused below like any other file that is not regular.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A missing file also fails here; loadEnvFileReport tells that case apart afterwards with its
  // own stat.
  if (!fd.valid()) return base::fail("open " + path + ": " + systemText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("stat " + path + ": " + systemText(errno));
  // The type is tested on the opened descriptor, so it is the type of the file actually read; a
  // directory, FIFO or device fails here before any read.
  if (!S_ISREG(st.st_mode)) return base::fail(path + ": not a regular file");
  char limit[32];
  // The limit is formatted once so that both size failures below give the same text, "1048576".
  std::snprintf(limit, sizeof limit, "%zu", kSettingsFileLimit);
  // A file of 1048577 bytes fails here without any read; one of exactly 1048576 bytes passes.
  if (static_cast<uint64_t>(st.st_size) > kSettingsFileLimit) {
    return base::fail(path + ": larger than " + limit + " bytes");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("read " + path + ": " + systemText(errno));
    // At end of file the text gathered so far is the result, which is empty for an empty file.
    if (n == 0) return text;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<size_t>(n) > kSettingsFileLimit) {
      return base::fail(path + ": larger than " + limit + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

std::vector<SettingsLine> parseSettingsLines(std::string_view text) {
  std::vector<SettingsLine> out;
  size_t start = 0;
  size_t number = 0;
  // The `<=` lets the piece after the last line feed be visited. For "a=1\n" the loop runs twice:
  // the second time on an empty line that is skipped, and it stops once start is 5.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    // The count is raised before the skips, so number stays the file's 1-based line even across
    // blank and comment lines.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::trimSpace(line.substr(0, eq)));
    std::string value(base::trimSpace(line.substr(eq + 1)));
    // The system refuses these names and values; such a line is passed over.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    out.push_back(SettingsLine{number, std::move(name), std::move(value)});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseSettingsText(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (SettingsLine& l : parseSettingsLines(text)) out.emplace_back(std::move(l.name), std::move(l.value));
  return out;
}

EnvFileReport loadEnvFileReport(const std::string& path) {
  EnvFileReport report;
  auto text = readSettingsFile(path);
  if (!text) {
    struct stat st {};
    // The stat runs only after a failure, and only ENOENT counts as missing; a file that is too
    // large or unreadable leaves missing false and its reason in problem.
    report.missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    report.problem = text.error().message;
    return report;
  }
  report.read = true;
  for (SettingsLine& l : parseSettingsLines(*text)) {
    EnvFileLine entry{l.number, std::move(l.name), std::move(l.value), false};
    const char* current = std::getenv(entry.name.c_str());
    // An empty variable counts as unset and is overwritten. A later line for the same name sees
    // what an earlier line set, so the first line with a non-empty value wins.
    if (current == nullptr || current[0] == '\0') {
      // applied records whether setenv succeeded, not just that it was tried.
      entry.applied = ::setenv(entry.name.c_str(), entry.value.c_str(), 1) == 0;
    }
    report.lines.push_back(std::move(entry));
  }
  return report;
}

void loadEnvFile(const std::string& path) { (void)loadEnvFileReport(path); }

std::string envOr(std::string_view key, std::string_view fallback) {
  const char* raw = std::getenv(std::string(key).c_str());
  // Surrounding white space is dropped, so a variable holding only blanks falls back just as an
  // unset one does.
  const std::string_view value = raw == nullptr ? std::string_view() : base::trimSpace(raw);
  return value.empty() ? std::string(fallback) : std::string(value);
}

std::string trimBaseURL(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::chrono::milliseconds> parsePollMS(std::string_view text) {
  const auto poll = base::parseDecimalInt64(base::trimSpace(text));
  // Zero and negative counts give none, as does any text the decimal parser rejects; " 250 " gives
  // 250 ms.
  if (!poll || *poll <= 0) return std::nullopt;
  return std::chrono::milliseconds(*poll);
}

base::Result<AgentConfig> configFromEnvironment() {
  AgentConfig cfg;
  cfg.APIBase = trimBaseURL(envOr(kBaseURLVar, kDefaultAPIBase));
  cfg.AgentKey = std::string(base::trimSpace(envOr(kKeyVar, "")));
  cfg.Token = std::string(base::trimSpace(envOr(kTokenVar, "")));
  // The credentials are checked before the poll text, so a missing one fails whatever the poll
  // variable holds.
  if (cfg.AgentKey.empty() || cfg.Token.empty()) return base::fail(std::string(kMissingCredentials));
  // A poll value that does not parse falls back to kDefaultPoll; the "10000" fallback text yields
  // the same 10000 ms.
  cfg.PollMS = parsePollMS(envOr(kPollVar, "10000")).value_or(kDefaultPoll);
  return cfg;
}

base::Result<AgentConfig> loadConfig() {
  // A file that cannot be read is ignored; the settings then come from whatever the environment
  // already holds.
  loadEnvFile(std::string(kSettingsFile));
  return configFromEnvironment();
}

}  // namespace agent
