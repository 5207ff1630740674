// The one entry point through which the loop runs a claimed job.
#pragma once

#include <span>
#include <string_view>

#include "agent/wire.h"

namespace agent {

using ProbeFn = jobs::ResultPayload (*)(const jobs::Job&);

struct ProbeEntry {
  std::string_view type;
  ProbeFn probe;
};

// Picks the probe by Job.Type, compared byte for byte (case-sensitive,
// nothing trimmed); any other type, the empty one included, goes to the HTTP
// probe. Never fails: every problem comes back as a "failed" result.
jobs::ResultPayload executeJob(const jobs::Job& job);

// The name of the probe that a job of `type` goes to: the type itself for a
// probe with a type of its own, else "http".
std::string_view probeName(std::string_view type);

// The same over a given table and fallback.
jobs::ResultPayload executeJobWith(std::span<const ProbeEntry> table, ProbeFn fallback, const jobs::Job& job);

}  // namespace agent
