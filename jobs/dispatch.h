// The one entry point through which the loop runs a claimed job.
#pragma once

#include <span>
#include <string_view>

#include "agent/wire.h"

namespace jobs {

using ProbeFn = wire::ResultPayload (*)(const wire::Job&);

struct ProbeEntry {
  std::string_view type;
  ProbeFn probe;
};

// Picks the probe by Job.Type, compared byte for byte (case-sensitive,
// nothing trimmed); any other type, the empty one included, goes to the HTTP
// probe. Never fails: every problem comes back as a "failed" result.
wire::ResultPayload executeJob(const wire::Job& job);

// The same over a given table and fallback.
wire::ResultPayload executeJobWith(std::span<const ProbeEntry> table, ProbeFn fallback, const wire::Job& job);

}  // namespace jobs
