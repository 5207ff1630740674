// The HTTP probe: one GET of Job.Endpoint; success for a final status from
// 200 to 399. Also the probe of every job type without a probe of its own.
#pragma once

#include "agent/wire.h"

namespace jobs {

wire::ResultPayload executeHTTPJob(const wire::Job& job);

}  // namespace jobs
