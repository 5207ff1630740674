// The agent's three calls to the control plane: heartbeat, claim and result,
// each a POST of a JSON body under the configured base URL, carrying the
// agent token in "x-monitoring-agent-token".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/wire.h"
#include "base/error.h"
#include "base/http_client.h"

namespace agent {

// Overall limit of one control-plane request.
inline constexpr std::chrono::milliseconds kControlPlaneTimeout{15000};

inline constexpr std::string_view kHeartbeatPath = "/api/monitoring/agent/heartbeat";
inline constexpr std::string_view kClaimPath = "/api/monitoring/agent/jobs/claim";
inline constexpr std::string_view kTokenHeader = "x-monitoring-agent-token";

// The most an answer body may hold, counted after decoding. A longer answer
// fails the call with "control-plane answer exceeds the limit of 67108864
// bytes"; the rest is not read.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Fills an answer record from a non-empty answer body.
using BodyReader = std::function<base::Status(std::string_view body)>;

// Sends `method` to cfg.APIBase + `path` with `body` (none: no body) and the
// agent's headers, reads the whole answer (up to kMaxAnswerBytes), and on a
// status below 400 hands a non-empty body to `out` (when given). Errors: the
// HTTP client's text, the body-read text, the answer-limit text,
// "HTTP_<status>: <trimmed body>", or the reader's text.
[[nodiscard]] base::Status doJSON(const base::HttpClient& client, const AgentConfig& cfg, std::string_view method,
                                  std::string_view path, std::optional<std::string> body, const BodyReader* out);

[[nodiscard]] base::Result<wire::HeartbeatResponse> heartbeat(const base::HttpClient& client, const AgentConfig& cfg);
[[nodiscard]] base::Result<wire::ClaimResponse> claimJob(const base::HttpClient& client, const AgentConfig& cfg);
// Posts `result` to "/api/monitoring/agent/jobs/" + runID + "/result"; the
// run id goes into the path as received.
[[nodiscard]] base::Status submitResult(const base::HttpClient& client, const AgentConfig& cfg,
                                        const std::string& runID, const jobs::ResultPayload& result);

}  // namespace agent
