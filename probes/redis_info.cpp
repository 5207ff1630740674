#include "probes/redis_info.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/text.h"

namespace probes {

namespace {

// Calls fn(name, value) for each field line of `info`, in text order.
template <typename Fn>
void forEachInfoField(std::string_view info, Fn&& fn) {
  size_t start = 0;
  while (start <= info.size()) {
    size_t end = info.find('\n', start);
    if (end == std::string_view::npos) end = info.size();
    const std::string_view line = base::trimSpace(info.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fn(line.substr(0, colon), line.substr(colon + 1));
  }
}

base::Json infoValue(std::string_view value) {
  if (const std::optional<int64_t> n = base::parseDecimalInt64(value)) return *n;
  return std::string(value);
}

}  // namespace

base::Json parseRedisInfo(std::string_view info) {
  base::Json fields = base::Json::object();
  forEachInfoField(info, [&](std::string_view name, std::string_view value) {
    fields[std::string(name)] = infoValue(value);
  });
  return fields;
}

base::Json trimMap(const base::Json& fields, size_t limit) {
  base::Json out = base::Json::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end() && out.size() < limit; ++it) {
    out[it.key()] = it.value();
  }
  return out;
}

RedisInfoKept keepRedisInfo(std::string_view info, std::span<const std::string_view> names, size_t previewLimit) {
  RedisInfoKept kept;
  // The smallest names seen so far, at most previewLimit of them. A name
  // among the first previewLimit of the whole text is among the smallest of
  // every part of it, so it is never pushed out once in, and a name pushed
  // out can never come back.
  std::map<std::string, base::Json, std::less<>> preview;
  forEachInfoField(info, [&](std::string_view name, std::string_view value) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      kept.named[std::string(name)] = infoValue(value);
    }
    if (const auto it = preview.find(name); it != preview.end()) {
      it->second = infoValue(value);
      return;
    }
    if (previewLimit == 0) return;
    if (preview.size() == previewLimit) {
      if (name >= preview.rbegin()->first) return;
      preview.erase(std::prev(preview.end()));
    }
    preview.emplace(std::string(name), infoValue(value));
  });
  for (auto& [name, value] : preview) kept.preview[name] = std::move(value);
  return kept;
}

}  // namespace probes
