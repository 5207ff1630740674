// Builders of check results. Metrics and details are always objects: an
// absent (null) one becomes an empty object. The log excerpt is null.
#pragma once

#include <string_view>

#include "jobs/job.h"
#include "base/json.h"

namespace jobs {

using base::Json;

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

ResultPayload success(std::string_view summary, Json metrics = nullptr, Json details = nullptr);
ResultPayload failed(std::string_view tag, std::string_view summary, std::string_view reason,
                     Json metrics = nullptr, Json details = nullptr);

}  // namespace jobs
