#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "base/json.h"
#include "agent/dispatch.h"
#include "probes/elasticsearch_probe.h"
#include "tests/support/http_server.h"
#include "tests/support/results.h"

namespace {

using base::Json;
using testsupport::HttpServer;
using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;

using testsupport::Routes;
using testsupport::routeServer;
using testsupport::targets;

jobs::Job esJob(std::string endpoint, const char* config = "{}") {
  return testsupport::makeJob("elasticsearch", std::move(endpoint), *base::parseJSON(config));
}

using testsupport::jsonString;
using testsupport::payloadText;

std::string requestFailed(std::string_view reason) {
  return R"({"status":"failed","errorTag":"ES_REQUEST_FAILED","summary":"Elasticsearch 检测失败","failureReason":)" +
         jsonString(reason) + R"(,"metrics":{},"details":{},"logExcerpt":null})";
}

// Documents shaped as a three-node cluster sends them.
constexpr const char* kHealthGreen =
    R"({"cluster_name":"logs","status":"green","timed_out":false,"number_of_nodes":3,"number_of_data_nodes":3,)"
    R"("active_primary_shards":12,"active_shards":24,"relocating_shards":0,"initializing_shards":0,)"
    R"("unassigned_shards":0,"delayed_unassigned_shards":0,"number_of_pending_tasks":0,)"
    R"("number_of_in_flight_fetch":0,"task_max_waiting_in_queue_millis":0,"active_shards_percent_as_number":100.0})";
constexpr const char* kHealthGreenWritten =
    R"({"active_primary_shards":12,"active_shards":24,"active_shards_percent_as_number":100,)"
    R"("cluster_name":"logs","delayed_unassigned_shards":0,"initializing_shards":0,"number_of_data_nodes":3,)"
    R"("number_of_in_flight_fetch":0,"number_of_nodes":3,"number_of_pending_tasks":0,"relocating_shards":0,)"
    R"("status":"green","task_max_waiting_in_queue_millis":0,"timed_out":false,"unassigned_shards":0})";
constexpr const char* kNodeStats =
    R"({"_nodes":{"total":3,"successful":3,"failed":0},"cluster_name":"logs","nodes":{)"
    R"("n1":{"name":"es-1","host":"10.0.0.1","roles":["data","master"],"jvm":{"mem":{"heap_used_percent":41}}},)"
    R"("n2":{"name":"es-2","host":"10.0.0.2","roles":["data"],"jvm":{"mem":{"heap_used_percent":38}}},)"
    R"("n3":{"name":"es-3","host":"10.0.0.3","roles":["data"],"jvm":{"mem":{"heap_used_percent":0.5}}}}})";
constexpr const char* kNodeStatsWritten =
    R"({"_nodes":{"failed":0,"successful":3,"total":3},"cluster_name":"logs","nodes":{)"
    R"("n1":{"host":"10.0.0.1","jvm":{"mem":{"heap_used_percent":41}},"name":"es-1","roles":["data","master"]},)"
    R"("n2":{"host":"10.0.0.2","jvm":{"mem":{"heap_used_percent":38}},"name":"es-2","roles":["data"]},)"
    R"("n3":{"host":"10.0.0.3","jvm":{"mem":{"heap_used_percent":0.5}},"name":"es-3","roles":["data"]}}})";

TEST(ElasticsearchProbe, HealthyClusterReportsHealthAndNodesWhole) {
  HttpServer server = routeServer({
      {"/_cluster/health", testsupport::reply(200, kHealthGreen, {{"Content-Type", "application/json"}})},
      {"/_nodes/stats", testsupport::reply(200, kNodeStats, {{"Content-Type", "application/json"}})},
  });
  const jobs::ResultPayload r =
      agent::executeJob(esJob(server.url(""), R"({"authUsername":"elastic","authPassword":"changeme"})"));
  EXPECT_EQ(payloadText(r), std::string(R"({"status":"success","errorTag":null,"summary":"Elasticsearch 集群检测通过",)"
                                    R"("failureReason":null,"metrics":{"clusterStatus":"green","nodeCount":3},)"
                                    R"("details":{"health":)") +
                            kHealthGreenWritten + ",\"nodesPreview\":" + kNodeStatsWritten +
                            R"(},"logExcerpt":null})");
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/_cluster/health", "/_nodes/stats"}));
  for (const ReceivedRequest& req : server.requests()) {
    ASSERT_NE(req.header("Authorization"), nullptr);
    EXPECT_EQ(*req.header("Authorization"), "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==");
  }
}

TEST(ElasticsearchProbe, JudgesTheLowerCasedStatusAfterReadingNodes) {
  const std::string healthy = R"({"status":"success","errorTag":null,"summary":"Elasticsearch 集群检测通过",)"
                              R"("failureReason":null,"metrics":{"clusterStatus":)";
  const std::string unhealthy =
      R"({"status":"failed","errorTag":"ES_CLUSTER_UNHEALTHY","summary":"Elasticsearch 集群异常","failureReason":)";
  struct Case {
    const char* health;
    std::string want;
  };
  const Case cases[] = {
      {R"({"status":"GREEN","number_of_nodes":3})",
       healthy + R"("green","nodeCount":3},"details":{"health":{"number_of_nodes":3,"status":"GREEN"},)"
                 R"("nodesPreview":{"nodes":{}}},"logExcerpt":null})"},
      {R"({"status":"yellow","number_of_nodes":"2"})",
       healthy + R"("yellow","nodeCount":"2"},"details":{"health":{"number_of_nodes":"2","status":"yellow"},)"
                 R"("nodesPreview":{"nodes":{}}},"logExcerpt":null})"},
      {R"({"status":"green"})",
       healthy + R"("green","nodeCount":null},"details":{"health":{"status":"green"},)"
                 R"("nodesPreview":{"nodes":{}}},"logExcerpt":null})"},
      {R"({"status":"green ","number_of_nodes":3})",
       unhealthy + R"("cluster status=green ","metrics":{"clusterStatus":"green "},)"
                   R"("details":{"health":{"number_of_nodes":3,"status":"green "}},"logExcerpt":null})"},
      {R"({"status":"red","number_of_nodes":3})",
       unhealthy + R"("cluster status=red","metrics":{"clusterStatus":"red"},)"
                   R"("details":{"health":{"number_of_nodes":3,"status":"red"}},"logExcerpt":null})"},
      {R"({"status":"GRÜN"})",
       unhealthy + R"("cluster status=grün","metrics":{"clusterStatus":"grün"},)"
                   R"("details":{"health":{"status":"GRÜN"}},"logExcerpt":null})"},
      {R"({"status":1e6})", unhealthy + R"("cluster status=1e+06","metrics":{"clusterStatus":"1e+06"},)"
                                        R"("details":{"health":{"status":1000000}},"logExcerpt":null})"},
      {R"([{"status":"green"}])",
       unhealthy + R"("cluster status=\u003cnil\u003e","metrics":{"clusterStatus":"\u003cnil\u003e"},)"
                   R"("details":{"health":[{"status":"green"}]},"logExcerpt":null})"},
      {R"({"cluster_name":"logs"})",
       unhealthy + R"("cluster status=\u003cnil\u003e","metrics":{"clusterStatus":"\u003cnil\u003e"},)"
                   R"("details":{"health":{"cluster_name":"logs"}},"logExcerpt":null})"},
      {R"({"status":null})", unhealthy + R"("cluster status=\u003cnil\u003e","metrics":{"clusterStatus":"\u003cnil\u003e"},)"
                                         R"("details":{"health":{"status":null}},"logExcerpt":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    HttpServer server = routeServer({
        {"/_cluster/health", testsupport::reply(200, c.health)},
        {"/_nodes/stats", testsupport::reply(200, R"({"nodes":{}})")},
    });
    EXPECT_EQ(payloadText(probes::executeESJob(esJob(server.url("")))), c.want);
    EXPECT_EQ(targets(server), (std::vector<std::string>{"/_cluster/health", "/_nodes/stats"}));
  }
}

TEST(ElasticsearchProbe, AFailedRequestFailsTheJobWhateverTheHealth) {
  struct Case {
    ScriptedReply health;
    ScriptedReply nodes;
    std::string reason;
    size_t requests;
  };
  const Case cases[] = {
      {testsupport::reply(401, "\n"), testsupport::reply(200, "{}"), "HTTP_401: ", 1},
      {testsupport::reply(200, "<html>login</html>"), testsupport::reply(200, "{}"),
       base::parseFirstJSON("<html>login</html>").error().message, 1},
      {testsupport::reply(200, kHealthGreen), testsupport::reply(503, " unavailable "), "HTTP_503: unavailable", 2},
      {testsupport::reply(200, R"({"status":"red"})"), testsupport::reply(403, "forbidden"), "HTTP_403: forbidden",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    HttpServer server = routeServer({{"/_cluster/health", c.health}, {"/_nodes/stats", c.nodes}});
    EXPECT_EQ(payloadText(probes::executeESJob(esJob(server.url("/")))), requestFailed(c.reason));
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(ElasticsearchProbe, NodesRequestTimingOutAfterGreenHealthFails) {
  ScriptedReply slow = testsupport::reply(200, kNodeStats);
  slow.delay = std::chrono::milliseconds(5000);
  HttpServer server = routeServer({
      {"/es/_cluster/health?local=true", testsupport::reply(200, kHealthGreen)},
      {"/es/_nodes/stats", slow},
  });
  const auto start = std::chrono::steady_clock::now();
  const jobs::ResultPayload r = probes::executeESJob(esJob(
      server.url("/es/"), R"({"timeoutMs":400,"elasticsearchHealthPath":"_cluster/health?local=true",)"
                          R"("elasticsearchNodesPath":"_nodes/stats"})"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.FailureReason.has_value());
  const std::string prefix = "Get \"" + server.url("/es/_nodes/stats") + "\": ";
  EXPECT_EQ(r.FailureReason->rfind(prefix, 0), 0u) << *r.FailureReason;
  EXPECT_EQ(payloadText(r), requestFailed(*r.FailureReason));
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/es/_cluster/health?local=true", "/es/_nodes/stats"}));
  // Each request has its own 400 ms; nothing waits for the slow answer.
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST(ElasticsearchProbe, NodeStatisticsAreKeptWithinTheJobsBudget) {
  // 4 million elements: under the answer limit as text, far past what a job
  // keeps once built.
  std::string many = "[";
  for (int i = 0; i < 4000000; ++i) many += "0,";
  many += "0]";
  struct Case {
    const char* health;
    std::string want;
  };
  const Case cases[] = {
      {kHealthGreen, requestFailed("json: values to keep exceed the limit of 33554432 bytes")},
      // An unhealthy cluster's statistics are read but not kept.
      {R"({"status":"red"})",
       R"({"status":"failed","errorTag":"ES_CLUSTER_UNHEALTHY","summary":"Elasticsearch 集群异常",)"
       R"("failureReason":"cluster status=red","metrics":{"clusterStatus":"red"},)"
       R"("details":{"health":{"status":"red"}},"logExcerpt":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    HttpServer server = routeServer({{"/_cluster/health", testsupport::reply(200, c.health)},
                                     {"/_nodes/stats", testsupport::reply(200, many)}});
    EXPECT_EQ(payloadText(probes::executeESJob(esJob(server.url("/")))), c.want);
  }
}

}  // namespace
