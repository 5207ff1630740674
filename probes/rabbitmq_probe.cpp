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

  auto overview = fetchJSON(client, job.Endpoint,
                            jobs::stringValue(config, jobs::keys::kRabbitmqOverviewPath, kDefaultOverviewPath), config);
  if (!overview) return requestFailed(overview.error());
  auto queues = fetchJSON(client, job.Endpoint,
                          jobs::stringValue(config, jobs::keys::kRabbitmqQueuesPath, kDefaultQueuesPath), config);
  if (!queues) return requestFailed(queues.error());
  auto nodes = fetchJSON(client, job.Endpoint,
                         jobs::stringValue(config, jobs::keys::kRabbitmqNodesPath, kDefaultNodesPath), config);
  if (!nodes) return requestFailed(nodes.error());

  Json metrics = Json::object();
  metrics["queueCount"] = arrayLen(*queues);
  metrics["nodeCount"] = arrayLen(*nodes);
  Json details = Json::object();
  details["overview"] = std::move(*overview);
  details["queuePreview"] = firstItems(*queues, kPreviewItems);
  details["nodePreview"] = firstItems(*nodes, kPreviewItems);
  return jobs::success(kSummaryOK, std::move(metrics), std::move(details));
}

}  // namespace probes
