#include "probes/redis_info.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"

namespace probes {

base::Json parseRedisInfo(std::string_view info) {
  base::Json fields = base::Json::object();
  size_t start = 0;
  while (start <= info.size()) {
    size_t end = info.find('\n', start);
    if (end == std::string_view::npos) end = info.size();
    const std::string_view line = base::trimSpace(info.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (const std::optional<int64_t> n = base::parseDecimalInt64(value)) {
      fields[name] = *n;
    } else {
      fields[name] = std::string(value);
    }
  }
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

}  // namespace probes
