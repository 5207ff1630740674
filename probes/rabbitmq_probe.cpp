/*
 * Checks a RabbitMQ management interface with three GETs in order: overview, queues, nodes. Each
 * path comes from the job settings or a default and is resolved against the job's endpoint. All
 * three requests share one HTTP client with the job's timeout (8 seconds by default) and one JSON
 * budget. The first failure ends the job with the request-failed tag and the fetch error text, and
 * the remaining requests are not sent. On success the metrics hold the queue and node counts, and
 * the details hold the whole overview plus the first ten queues and nodes.
 */
#include "probes/rabbitmq_probe.h"

#include <chrono>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "jobs/settings_keys.h"
#include "probes/management_http.h"

namespace probes {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{8000};
constexpr size_t kPreviewItems = 10;

constexpr std::string_view kDefaultOverviewPath = "/api/overview";
constexpr std::string_view kDefaultQueuesPath = "/api/queues";
constexpr std::string_view kDefaultNodesPath = "/api/nodes";

constexpr std::string_view kSummaryFailed = "RabbitMQ 检测失败";
constexpr std::string_view kSummaryOK = "RabbitMQ 管理接口检测通过";

jobs::ResultPayload requestFailed(const base::Error& err) {
  return jobs::failed(jobs::tags::kRabbitmqRequestFailed, kSummaryFailed, err.message);
}

}  // namespace

jobs::ResultPayload executeRabbitMQJob(const jobs::Job& job) {
  const Json& config = job.Config;
  const base::HttpClient client(jobs::timeoutFor(config, kDefaultTimeout));

  // One budget for everything the job keeps: the overview whole, the first
  // items of the queue and node lists (whose elements are only counted).
  base::JsonBudget budget(kKeptValuesLimit);
  const auto fetch = [&](std::string_view key, std::string_view fallback, base::JsonKeep keep) {
    return fetchJSON(client, job.Endpoint, jobs::stringValue(config, key, fallback), config, keep, kPreviewItems,
                     budget);
  };
  auto overview = fetch(jobs::keys::kRabbitmqOverviewPath, kDefaultOverviewPath, base::JsonKeep::Whole);
  if (!overview) return requestFailed(overview.error());
  auto queues = fetch(jobs::keys::kRabbitmqQueuesPath, kDefaultQueuesPath, base::JsonKeep::FirstItems);
  if (!queues) return requestFailed(queues.error());
  auto nodes = fetch(jobs::keys::kRabbitmqNodesPath, kDefaultNodesPath, base::JsonKeep::FirstItems);
  if (!nodes) return requestFailed(nodes.error());

  Json metrics = Json::object();
  // count is the full element count reported by the fetch, even though only kPreviewItems elements
  // are kept in value.
  metrics["queueCount"] = queues->count;
  metrics["nodeCount"] = nodes->count;
  Json details = Json::object();
  details["overview"] = std::move(overview->value);
  details["queuePreview"] = std::move(queues->value);
  details["nodePreview"] = std::move(nodes->value);
  return jobs::success(kSummaryOK, std::move(metrics), std::move(details));
}

}  // namespace probes
