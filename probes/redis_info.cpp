#include "probes/redis_info.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Views into `info` until the end, so that a line costs no allocation:
  // the last value of each name asked for, and the smallest names seen so
  // far (at most previewLimit, sorted) with their last values. A name among
  // the first previewLimit of the whole text is among the smallest of every
  // part of it, so it is never pushed out once in, and a name pushed out
  // can never come back.
  std::vector<std::optional<std::string_view>> named(names.size());
  std::vector<std::pair<std::string_view, std::string_view>> preview;
  preview.reserve(std::min(previewLimit, size_t{64}));
  forEachInfoField(info, [&](std::string_view name, std::string_view value) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) named[i] = value;
    }
    if (previewLimit == 0) return;
    const auto at = std::lower_bound(preview.begin(), preview.end(), name,
                                     [](const auto& field, std::string_view n) { return field.first < n; });
    if (at != preview.end() && at->first == name) {
      at->second = value;
      return;
    }
    const auto index = static_cast<size_t>(at - preview.begin());
    if (preview.size() == previewLimit) {
      if (index == preview.size()) return;
      preview.pop_back();
    }
    preview.insert(preview.begin() + static_cast<std::ptrdiff_t>(index), {name, value});
  });
  RedisInfoKept kept;
  for (size_t i = 0; i < names.size(); ++i) {
    if (named[i]) kept.named[std::string(names[i])] = infoValue(*named[i]);
  }
  for (const auto& [name, value] : preview) kept.preview[std::string(name)] = infoValue(value);
  return kept;
}

}  // namespace probes
