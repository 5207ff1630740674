// One claimed job and the result made for it. Both live for one pass of the
// loop; the control-plane protocol reads the one and writes the other.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace jobs {

using base::Json;

struct Job {
  std::string RunID;
  std::string TraceID;
  std::string TargetID;
  std::string TargetName;
  std::string ServiceKey;
  std::string Type;
  std::string Endpoint;
  // The job settings: an object, or null when the answer had none.
  Json Config;
};

struct ResultPayload {
  std::string Status;
  std::optional<std::string> ErrorTag;
  std::string Summary;
  std::optional<std::string> FailureReason;
  // Objects; null is written as null.
  Json Metrics;
  Json Details;
  std::optional<std::string> LogExcerpt;
};

}  // namespace jobs
