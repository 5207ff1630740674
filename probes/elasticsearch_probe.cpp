#include "probes/elasticsearch_probe.h"

#include <chrono>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/text.h"
#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "jobs/settings_keys.h"
#include "probes/management_http.h"

namespace probes {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{8000};

constexpr std::string_view kDefaultHealthPath = "/_cluster/health";
constexpr std::string_view kDefaultNodesPath = "/_nodes/stats";

constexpr std::string_view kSummaryFailed = "Elasticsearch 检测失败";
constexpr std::string_view kSummaryUnhealthy = "Elasticsearch 集群异常";
constexpr std::string_view kSummaryOK = "Elasticsearch 集群检测通过";

jobs::ResultPayload requestFailed(const base::Error& err) {
  return jobs::failed(jobs::tags::kEsRequestFailed, kSummaryFailed, err.message);
}

// The health document's "status" in its default text form, lower-cased and
// not trimmed; "<nil>" when the document is not an object or has none.
std::string clusterStatus(const Json& health) {
  Json status = nullptr;
  if (health.is_object()) {
    if (auto it = health.find("status"); it != health.end()) status = *it;
  }
  return base::toLowerUnicode(base::defaultText(status));
}

}  // namespace

jobs::ResultPayload executeESJob(const jobs::Job& job) {
  const Json& config = job.Config;
  const base::HttpClient client(jobs::timeoutFor(config, kDefaultTimeout));

  // One budget for everything the job keeps.
  base::JsonBudget budget(kKeptValuesLimit);
  auto health = fetchJSON(client, job.Endpoint,
                          jobs::stringValue(config, jobs::keys::kElasticsearchHealthPath, kDefaultHealthPath), config,
                          base::JsonKeep::Whole, 0, budget);
  if (!health) return requestFailed(health.error());
  const std::string status = clusterStatus(health->value);
  const bool healthy = status == "green" || status == "yellow";
  // The node statistics are read before the health is judged: a cluster
  // that cannot answer them fails as a request, whatever its status. An
  // unhealthy cluster's statistics are not reported, so they are only read.
  auto nodes = fetchJSON(client, job.Endpoint,
                         jobs::stringValue(config, jobs::keys::kElasticsearchNodesPath, kDefaultNodesPath), config,
                         healthy ? base::JsonKeep::Whole : base::JsonKeep::Nothing, 0, budget);
  if (!nodes) return requestFailed(nodes.error());

  Json metrics = Json::object();
  metrics["clusterStatus"] = status;
  Json details = Json::object();
  if (!healthy) {
    details["health"] = std::move(health->value);
    return jobs::failed(jobs::tags::kEsClusterUnhealthy, kSummaryUnhealthy, "cluster status=" + status,
                        std::move(metrics), std::move(details));
  }
  // A green or yellow status implies an object.
  const Json& doc = health->value;
  auto count = doc.find("number_of_nodes");
  metrics["nodeCount"] = count != doc.end() ? *count : Json(nullptr);
  details["health"] = std::move(health->value);
  details["nodesPreview"] = std::move(nodes->value);
  return jobs::success(kSummaryOK, std::move(metrics), std::move(details));
}

}  // namespace probes
