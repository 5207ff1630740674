// The records exchanged with the control plane and their JSON forms.
//
// Answers are read strictly: the body holds exactly one JSON value, an object
// or null; a key names the field whose JSON key it equals, failing that the
// field whose key it equals ignoring letter case; a named field's value has
// the field's JSON type or is null (null keeps the default); integer fields
// take only integer literals within the int64 range; repeated keys are
// applied in order, so the last one wins. Unknown keys are skipped: their
// values are checked as JSON but never built, nor is anything inside a
// container given to a field of another type. What is built (texts, the
// job's settings) is bounded by kKeptAnswerLimit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "jobs/job.h"

namespace wire {

using base::Json;
using jobs::Job;
using jobs::ResultPayload;

// Memory the values built from one answer may take (base::JsonBudget units:
// about the bytes they occupy); past it the read fails with "json: values to
// keep exceed the limit of 16777216 bytes".
inline constexpr size_t kKeptAnswerLimit = size_t{16} << 20;

struct HeartbeatControl {
  bool Enabled = false;
  bool MonitoringEnabled = false;
  bool LogIngestEnabled = false;
  bool ProactivePushEnabled = false;
  int64_t HeartbeatIntervalMs = 0;
};

struct HeartbeatResponse {
  bool OK = false;
  HeartbeatControl Control;
};

struct ClaimResponse {
  std::optional<jobs::Job> Job;
};

// Writes the seven keys in field order: status, errorTag, summary,
// failureReason, metrics, details, logExcerpt. Fails only for a value that
// cannot be written (a non-finite number).
[[nodiscard]] base::Result<std::string> writeResultPayload(const ResultPayload& result);

// Fill `out` from an answer body by the reading rules above. On failure
// `out` may be half filled; callers drop it.
[[nodiscard]] base::Status readHeartbeatResponse(std::string_view body, HeartbeatResponse& out);
[[nodiscard]] base::Status readClaimResponse(std::string_view body, ClaimResponse& out);
// Fill `out` from a body holding one job object, the value a claim answer
// carries under "job", by the same rules; null or any value other than an
// object fails ("json: cannot read null into Job").
[[nodiscard]] base::Status readJob(std::string_view body, Job& out);

// The heartbeat body: {"agentKey","host","meta":{"arch"},"platform","version"}.
Json heartbeatBody(const std::string& agentKey, const std::string& host);
// The claim body: {"agentKey"}.
Json claimBody(const std::string& agentKey);

// Identifiers of this build, in the vocabulary of the Windows build
// ("linux"/"windows", "amd64"/"arm64").
std::string_view buildPlatform();
std::string_view buildArch();

inline constexpr std::string_view kAgentVersion = "host-agent-go-0.1";

}  // namespace wire
