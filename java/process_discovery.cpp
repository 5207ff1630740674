#include "java/process_discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/unique_fd.h"

namespace java {

namespace {

constexpr std::string_view kJvmLibrary = "/libjvm.so";
constexpr size_t kMapsReadSize = 64 * 1024;

// The last element of a "/"-separated path ("" for a path ending in "/").
std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when one line of a memory map names libjvm.so as its file (a file
// replaced since it was mapped shows " (deleted)" after its name).
bool mapsLibjvm(std::string_view line) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (line.ends_with(kDeleted)) line.remove_suffix(kDeleted.size());
  return line.ends_with(kJvmLibrary);
}

// The path a run of `name` starts: `name` itself when it holds a "/",
// otherwise the first regular, executable file of that name in PATH (as
// the runner's lookup finds it), or nothing.
std::optional<std::string> programFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

ProcessMatch findJavaProcessWhere(std::string_view psOutput, std::string_view keyword,
                                  const std::function<bool(const ProcessMatch&)>& accept) {
  size_t start = 0;
  while (start < psOutput.size()) {
    size_t end = psOutput.find('\n', start);
    const size_t next = end == std::string_view::npos ? psOutput.size() : end + 1;
    if (end == std::string_view::npos) end = psOutput.size();
    std::string_view line = psOutput.substr(start, end - start);
    start = next;
    if (!line.empty() && line.back() == '\r' && end < psOutput.size()) line.remove_suffix(1);

    line = base::trimSpace(line);
    if (line.empty()) continue;
    if (line.find("java") == std::string_view::npos) continue;
    if (line.find(keyword) == std::string_view::npos) continue;
    // The line starts with a non-space character, so its first field runs
    // up to the first white space; without any there is only one field.
    const size_t space = base::findWhiteSpace(line);
    if (space == std::string_view::npos) continue;
    ProcessMatch match{std::string(line.substr(0, space)), std::string(base::trimSpace(line.substr(space)))};
    if (accept(match)) return match;
  }
  return ProcessMatch{};
}

ProcessMatch findJavaProcess(std::string_view psOutput, std::string_view keyword) {
  return findJavaProcessWhere(psOutput, keyword, [](const ProcessMatch&) { return true; });
}

std::string firstExistingExecutable(const std::vector<std::string>& paths) {
  for (const std::string& candidate : paths) {
    const std::string path(base::trimSpace(candidate));
    if (path.empty() || path.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::string();
}

bool isProcessId(std::string_view pid) {
  if (pid.empty()) return false;
  int64_t value = 0;
  for (const char c : pid) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kMaxPid) return false;
  }
  return value > 0;
}

JvmCheck checkJvm(std::string_view pid) {
  if (!isProcessId(pid)) return JvmCheck::kUnknown;
  const std::string maps = "/proc/" + std::string(pid) + "/maps";
  base::UniqueFd fd(::open(maps.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // Without /proc mounted no process can be told apart from a missing one.
    struct stat st;
    if ((err == ENOENT || err == ESRCH) && ::stat("/proc/self/maps", &st) == 0) return JvmCheck::kNoProcess;
    return JvmCheck::kUnknown;
  }
  // Line by line through a fixed buffer: a map line is short (a path at most
  // PATH_MAX long), a JVM's map many thousands of lines.
  auto buffer = std::make_unique<char[]>(kMapsReadSize);
  std::string line;
  bool sawAny = false;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kMapsReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sawAny ? JvmCheck::kUnknown : (errno == ESRCH ? JvmCheck::kNoProcess : JvmCheck::kUnknown);
    if (n == 0) break;
    sawAny = true;
    std::string_view chunk(buffer.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        if (line.size() < PATH_MAX * 2) line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      if (mapsLibjvm(line)) return JvmCheck::kJvm;
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (mapsLibjvm(line)) return JvmCheck::kJvm;
  return JvmCheck::kNotJvm;
}

std::optional<ProcessUser> parseProcessUser(std::string_view status) {
  // The fourth id of a "Uid:" or "Gid:" line: the file-system id.
  const auto fsId = [](std::string_view rest) -> std::optional<uint32_t> {
    const std::vector<std::string_view> ids = base::splitFields(rest);
    if (ids.size() != 4) return std::nullopt;
    uint64_t value = 0;
    for (const char c : ids[3]) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  };
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<std::vector<uint32_t>> groups;
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("Uid:")) {
      uid = fsId(line.substr(4));
      if (!uid) return std::nullopt;
    } else if (line.starts_with("Gid:")) {
      gid = fsId(line.substr(4));
      if (!gid) return std::nullopt;
    } else if (line.starts_with("Groups:")) {
      groups.emplace();
      for (std::string_view g : base::splitFields(line.substr(7))) {
        uint64_t value = 0;
        for (const char c : g) {
          if (c < '0' || c > '9') return std::nullopt;
          value = value * 10 + static_cast<uint64_t>(c - '0');
          if (value > UINT32_MAX) return std::nullopt;
        }
        if (g.empty()) return std::nullopt;
        groups->push_back(static_cast<uint32_t>(value));
      }
    }
  }
  if (!uid || !gid || !groups) return std::nullopt;
  return ProcessUser{*uid, *gid, std::move(*groups)};
}

std::optional<ProcessUser> readProcessUser(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  const std::string path = "/proc/" + std::string(pid) + "/status";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // A status file is a few KiB; more is not a status file.
  std::string text;
  char buffer[4096];
  while (text.size() < 256 * 1024) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return parseProcessUser(text);
}

ToolRefusal checkToolPath(const std::string& path, std::string_view tool, bool asRoot) {
  if (lastElement(path) != tool) return ToolRefusal::kWrongName;
  const std::optional<std::string> file = programFile(path);
  if (!file) return ToolRefusal::kNone;
  char resolved[PATH_MAX];
  if (::realpath(file->c_str(), resolved) == nullptr) return ToolRefusal::kWrongName;
  if (lastElement(resolved) != tool) return ToolRefusal::kWrongName;
  if (!asRoot) return ToolRefusal::kNone;
  struct stat st;
  if (::stat(resolved, &st) != 0) return ToolRefusal::kUntrusted;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ToolRefusal::kUntrusted;
  return ToolRefusal::kNone;
}

}  // namespace java
