// Process-list matching on arbitrary `ps` output and keywords, checked
// against a plain reading: the first trimmed line that holds "java", the
// keyword and at least two white-space-separated fields; its first field is
// the pid, the trimmed rest the command line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/reference.h"
#include "java/process_discovery.h"

namespace {

java::ProcessMatch reference(std::string_view ps, std::string_view keyword) {
  for (std::string_view line : fuzzref::split(ps, '\n')) {
    line = fuzzref::trim(line);
    if (line.find("java") == std::string_view::npos || line.find(keyword) == std::string_view::npos) continue;
    for (const fuzzref::CodePoint& cp : fuzzref::decodeUtf8(line)) {
      if (!fuzzref::isSpace(cp.value)) continue;
      return {std::string(line.substr(0, cp.offset)), std::string(fuzzref::trim(line.substr(cp.offset)))};
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string keyword = in.ConsumeRandomLengthString(64);
  const std::string ps = in.ConsumeRemainingBytesAsString();
  const java::ProcessMatch got = java::findJavaProcess(ps, keyword);
  const java::ProcessMatch want = reference(ps, keyword);
  fuzzref::expectEqual("pid", got.pid, want.pid);
  fuzzref::expectEqual("command line", got.commandLine, want.commandLine);
  return 0;
}
