// The log excerpt on arbitrary file contents, keyword expressions and line
// counts, checked against a whole-file reading: split the file at line
// feeds, keep the last `count` pieces, narrow them to the pieces the
// expression matches when any do, join and trim. Filler of a chosen size in
// the middle of the file moves the interesting bytes across the boundaries
// of the backward reads. Path cleaning is checked against a plain stack of
// path elements.
#include <fuzzer/FuzzedDataProvider.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/reference.h"
#include "java/log_excerpt.h"

namespace {

// A file anyone may read, in a directory anyone may search, outside /dev
// (the excerpt of an unknown reader needs all three): under /tmp, whatever
// TMPDIR says.
std::string logPath() { return "/tmp/host-agent-log-fuzz-" + std::to_string(::getpid()) + ".log"; }

std::string referenceExcerpt(std::string_view content, int64_t tailLines, const std::string& pattern) {
  const int64_t count = tailLines > 0 ? tailLines : java::kDefaultTailLines;
  std::vector<std::string_view> pieces = fuzzref::split(content, '\n');
  if (static_cast<int64_t>(pieces.size()) > count) pieces.erase(pieces.begin(), pieces.end() - count);
  std::vector<std::string_view> chosen = pieces;
  if (!pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (re.ok()) {
      std::vector<std::string_view> matching;
      for (std::string_view p : pieces) {
        if (RE2::PartialMatch(p, re)) matching.push_back(p);
      }
      if (!matching.empty()) chosen = matching;
    }
  }
  std::string joined;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(chosen[i]);
  }
  return std::string(fuzzref::trim(joined));
}

std::string referenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> stack;
  for (std::string_view element : fuzzref::split(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(element);
      }
      continue;
    }
    stack.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out.append(stack[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = logPath();
  FuzzedDataProvider in(data, size);
  const int64_t tailLines = in.ConsumeIntegralInRange<int64_t>(-2, 300);
  const std::string pattern = in.ConsumeRandomLengthString(48);
  fuzzref::expectEqual("cleaned path", java::cleanPath(pattern), referenceClean(pattern));

  // Filler, in one input of four: up to 320 KiB of one repeated piece ("x",
  // "x\n", or a line with a keyword) between the head and the tail of the
  // fuzzed content.
  constexpr size_t kMaxFiller = 320 * 1024;
  static const char* const kFillers[] = {"x", "x\n", "\n", "ERROR in filler\n", "\r\n"};
  static const std::vector<std::string> fillers = [] {
    std::vector<std::string> out;
    for (const char* unit : kFillers) {
      std::string f(unit);
      while (f.size() < kMaxFiller) f += f;
      out.push_back(f);
    }
    return out;
  }();
  const size_t fillerBytes =
      in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<size_t>(0, kMaxFiller) : 0;
  const std::string_view filler =
      std::string_view(fillers[in.ConsumeIntegralInRange<size_t>(0, 4)]).substr(0, fillerBytes);
  const std::string head = in.ConsumeRandomLengthString(4096);
  const std::string tail = in.ConsumeRemainingBytesAsString();
  std::string content;
  content.reserve(head.size() + filler.size() + tail.size());
  content.append(head).append(filler).append(tail);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  fuzzref::expectEqual("log excerpt", java::buildLogExcerpt(path, tailLines, pattern),
                       referenceExcerpt(content, tailLines, pattern));
  return 0;
}
