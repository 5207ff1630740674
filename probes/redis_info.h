// Reading the text of a Redis INFO reply into fields.
#pragma once

#include <cstddef>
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

}  // namespace probes
