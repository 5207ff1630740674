// The RabbitMQ probe: reads the overview, the queue list and the node list
// of a RabbitMQ management API.
#pragma once

#include "jobs/job.h"

namespace probes {

// Job.Endpoint is the base URL of the management API; the settings
// "rabbitmqOverviewPath", "rabbitmqQueuesPath" and "rabbitmqNodesPath"
// (defaults "/api/overview", "/api/queues", "/api/nodes") are references
// resolved against it, fetched in that order with one client whose limit
// ("timeoutMs", default 8 s) applies to each request. The first failed
// request ends the job with RABBITMQ_REQUEST_FAILED and its error text.
// Any three JSON answers succeed: "queueCount" and "nodeCount" are the array
// lengths (0 for a value that is not an array), the previews the first 10
// elements, the overview whole.
jobs::ResultPayload executeRabbitMQJob(const jobs::Job& job);

}  // namespace probes
