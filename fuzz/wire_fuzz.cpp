// The control-plane answer readers on arbitrary bodies: the heartbeat and
// the claim answer. A job that reads is taken through the settings
// accessors every probe uses, and its settings written as a result's details
// must read back.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/wire.h"
#include "base/json.h"
#include "fuzz/reference.h"
#include "jobs/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  wire::HeartbeatResponse beat;
  if (auto st = wire::readHeartbeatResponse(body, beat); !st && st.error().message.empty()) {
    fuzzref::mismatch("heartbeat answer failed without a text", body, "");
  }

  wire::ClaimResponse claim;
  auto st = wire::readClaimResponse(body, claim);
  if (!st) {
    if (st.error().message.empty()) fuzzref::mismatch("claim answer failed without a text", body, "");
    return 0;
  }
  if (!claim.Job) return 0;
  const jobs::Job& job = *claim.Job;
  if (!job.Config.is_null() && !job.Config.is_object()) {
    fuzzref::mismatch("job settings are neither null nor an object", job.Config.dump(), "");
  }
  if (job.Config.is_object()) {
    for (auto it = job.Config.begin(); it != job.Config.end(); ++it) {
      (void)jobs::stringValue(job.Config, it.key(), "fallback");
      (void)jobs::intValue(job.Config, it.key(), -7);
      (void)jobs::stringSlice(job.Config, it.key(), {"fallback"});
    }
  }
  (void)jobs::timeoutFor(job.Config, std::chrono::milliseconds(5000));

  jobs::ResultPayload result;
  result.Status = job.Type;
  result.Summary = job.Endpoint;
  result.FailureReason = job.RunID;
  result.Metrics = base::Json::object();
  result.Details = job.Config;
  auto written = wire::writeResultPayload(result);
  if (!written) fuzzref::mismatch("a claimed job's settings cannot be written", written.error().message, "");
  if (!base::parseJSON(*written)) fuzzref::mismatch("a written result does not read", *written, "");
  return 0;
}
