// The settings file on arbitrary bytes: after reading it into an empty
// environment, the environment holds exactly what a plain reading of the
// format gives (NAME=VALUE lines, both sides trimmed, "#" comments at line
// start, the first non-empty value of a name wins).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "fuzz/reference.h"

extern char** environ;

namespace {

std::string settingsPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/host-agent-config-fuzz-" +
         std::to_string(::getpid()) + ".env";
}

std::string render(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [k, v] : env) out += k + "=" + v + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = settingsPath();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  std::map<std::string, std::string> want;
  for (std::string_view line : fuzzref::split(text, '\n')) {
    line = fuzzref::trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(fuzzref::trim(line.substr(0, eq)));
    const std::string value(fuzzref::trim(line.substr(eq + 1)));
    // The system keeps no empty name and no NUL byte in an environment entry.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    auto it = want.find(name);
    if (it == want.end() || it->second.empty()) want[name] = value;
  }

  ::clearenv();
  agent::loadEnvFile(path);
  std::map<std::string, std::string> got;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    got[std::string(entry.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1));
  }
  ::clearenv();
  fuzzref::expectEqual("environment after the settings file", render(got), render(want));
  return 0;
}
