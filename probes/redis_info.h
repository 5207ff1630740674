// Reading the text of a Redis INFO reply into fields.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/json.h"

namespace probes {

// One field per "name:value" line, split at the first ":" (neither side
// trimmed again). Lines are split at LF and trimmed; empty lines, "#"
// headings and lines without ":" are skipped. A value of the form
// "[+-]?[0-9]+" within the int64 range becomes an integer, any other value
// stays text. A repeated name keeps its last value. Returns an object.
base::Json parseRedisInfo(std::string_view info);

// A new object with at most `limit` members of `fields`, taken in its key
// order.
base::Json trimMap(const base::Json& fields, size_t limit);

// What the Redis probe keeps of an INFO reply, read by the rules of
// parseRedisInfo without building a field for every line.
struct RedisInfoKept {
  // Each of the names asked for that occurs, with its last value.
  base::Json named = base::Json::object();
  // trimMap(parseRedisInfo(info), previewLimit): the first fields in key
  // order, each with its last value.
  base::Json preview = base::Json::object();
};

// Reads `info` keeping only the fields `names` and the preview. Memory
// grows with the kept fields, not with the number of lines.
RedisInfoKept keepRedisInfo(std::string_view info, std::span<const std::string_view> names, size_t previewLimit);

}  // namespace probes
