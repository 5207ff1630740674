// The Elasticsearch probe: reads the cluster health and the node statistics
// and judges the health status.
#pragma once

#include "jobs/job.h"

namespace probes {

// Job.Endpoint is the cluster's base URL; "elasticsearchHealthPath" and
// "elasticsearchNodesPath" (defaults "/_cluster/health", "/_nodes/stats")
// are resolved against it and both fetched, in that order, before anything
// is judged; each request has the full "timeoutMs" (default 8 s). A failed
// request gives ES_REQUEST_FAILED with its error text. The health object's
// "status", in its default text form ("<nil>" when missing) and lower-cased
// but not trimmed, must be exactly "green" or "yellow"; otherwise the job
// fails with ES_CLUSTER_UNHEALTHY and "cluster status=<status>".
jobs::ResultPayload executeESJob(const jobs::Job& job);

}  // namespace probes
