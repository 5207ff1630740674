// Building jobs and writing results as they go over the wire, the one way
// every test does it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/wire.h"
#include "base/json.h"

namespace testsupport {

// A claimed job of `type` against `endpoint` with the settings `config`
// (null: none). Probes read nothing else of a job.
inline jobs::Job makeJob(std::string type, std::string endpoint, base::Json config = nullptr) {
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

// `value` as the agent writes it, or "unwritable: <why>".
inline std::string jsonText(const base::Json& value) {
  auto text = base::writeJSON(value);
  return text ? *text : "unwritable: " + text.error().message;
}

// `s` as the agent writes a JSON string literal, quotes included (escapes
// such as \u003c differ from the JSON library's own dump()).
inline std::string jsonString(std::string_view s) {
  std::string out;
  base::appendJSONString(out, s);
  return out;
}

}  // namespace testsupport
