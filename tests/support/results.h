// Helpers for building jobs and asserting whole check results as they go
// over the wire.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/wire.h"
#include "base/json.h"

namespace testsupport {

// A claimed job of `type` against `endpoint` with the settings `config`.
inline jobs::Job makeJob(std::string type, std::string endpoint, base::Json config) {
  jobs::Job job;
  job.Type = std::move(type);
  job.Endpoint = std::move(endpoint);
  job.Config = std::move(config);
  return job;
}

// The result as the agent writes it, or "unwritable: <why>".
inline std::string payloadText(const jobs::ResultPayload& r) {
  auto text = wire::writeResultPayload(r);
  return text ? *text : "unwritable: " + text.error().message;
}

// `s` written as a JSON string literal, quotes included.
inline std::string jsonString(std::string_view s) {
  std::string out;
  base::appendJSONString(out, s);
  return out;
}

}  // namespace testsupport
