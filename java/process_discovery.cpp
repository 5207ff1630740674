#include "java/process_discovery.h"

#include <sys/stat.h>

#include "base/text.h"

namespace java {

ProcessMatch findJavaProcess(std::string_view psOutput, std::string_view keyword) {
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
    return ProcessMatch{std::string(line.substr(0, space)), std::string(base::trimSpace(line.substr(space)))};
  }
  return ProcessMatch{};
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

}  // namespace java
