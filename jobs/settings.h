// Accessors for a job's settings object (Job.Config). Every probe reads its
// settings through these and never directly. The settings object may be null
// (no settings): every accessor then gives its fallback. None of them reports
// an error; a value they cannot use yields the fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace jobs {

using base::Json;

// Absent or null: `fallback` unchanged (not trimmed). Otherwise the value's
// default text form with white space removed from both ends, even when that
// leaves the empty text.
std::string stringValue(const Json& config, std::string_view key, std::string_view fallback);

// Absent or null: `fallback`. A number is truncated toward zero; outside the
// int64 range it gives INT64_MIN. A string is trimmed and read as
// "[+-]?[0-9]+" within the int64 range, else `fallback`. Anything else:
// `fallback`.
int64_t intValue(const Json& config, std::string_view key, int64_t fallback);

// Absent or null: `fallback`. An array: each element's default text form,
// trimmed, empty ones skipped; `fallback` when none remains. Anything else,
// a single text included: `fallback`.
std::vector<std::string> stringSlice(const Json& config, std::string_view key,
                                     const std::vector<std::string>& fallback);

// "timeoutMs" read with intValue (fallback 0): that many milliseconds when
// greater than 0, else `fallback`.
std::chrono::milliseconds timeoutFor(const Json& config, std::chrono::milliseconds fallback);

}  // namespace jobs
