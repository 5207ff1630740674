/*
 * Reads typed values out of a job's settings object. Every accessor first asks entry, which gives
 * nothing for a non-object config, a missing key or a null value, then converts what it found and
 * falls back instead of failing. timeoutFor builds on intValue, so a timeout given as text or as a
 * fraction is read the same way.
 */
#include "jobs/settings.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "jobs/settings_keys.h"

namespace jobs {

namespace {

// The entry under `key`, or nullptr when the object is absent, has no such
// entry, or the entry is null.
const Json* entry(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string stringValue(const Json& config, std::string_view key, std::string_view fallback) {
  const Json* v = entry(config, key);
  if (v == nullptr) return std::string(fallback);
  return std::string(base::trimSpace(base::defaultText(*v)));
}

int64_t intValue(const Json& config, std::string_view key, int64_t fallback) {
  const Json* v = entry(config, key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // An unsigned value above INT64_MAX, such as 2^63, maps to INT64_MIN, the same as an
    // out-of-range float.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::min()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons below
    // and so also yields the minimum.
    const double t = std::trunc(v->get<double>());
    // [-2^63, 2^63) converts exactly; everything else is the minimum.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
      return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(t);
  }
  if (v->is_string()) {
    auto parsed = base::parseDecimalInt64(base::trimSpace(v->get_ref<const std::string&>()));
    return parsed ? *parsed : fallback;
  }
  return fallback;
}

std::vector<std::string> stringSlice(const Json& config, std::string_view key,
                                     const std::vector<std::string>& fallback) {
  const Json* v = entry(config, key);
  if (v == nullptr || !v->is_array()) return fallback;
  std::vector<std::string> out;
  for (const Json& item : *v) {
    std::string text(base::trimSpace(base::defaultText(item)));
    if (!text.empty()) out.push_back(std::move(text));
  }
  // An empty array, or one whose items are all empty after trimming, gives the fallback, never an
  // empty list.
  return out.empty() ? fallback : out;
}

std::chrono::milliseconds timeoutFor(const Json& config, std::chrono::milliseconds fallback) {
  const int64_t ms = intValue(config, keys::kTimeoutMs, 0);
  // Zero, a negative value, an out-of-range one (INT64_MIN) or unreadable text all keep the
  // fallback.
  return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

}  // namespace jobs
