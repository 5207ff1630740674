// The HTTP probe: one GET of Job.Endpoint; success for a final status from
// 200 to 399. Also the probe of every job type without a probe of its own.
#pragma once

#include "jobs/job.h"

namespace probes {

jobs::ResultPayload executeHTTPJob(const jobs::Job& job);

}  // namespace probes
