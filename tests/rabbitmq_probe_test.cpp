/*
 * Tests the RabbitMQ probe against local HTTP servers that answer each request target with a
 * scripted reply and record what they received. Each test runs a job, then checks the serialized
 * result and the ordered list of targets the probe asked for. The tests cover the request order
 * overview, queues, nodes with one shared Authorization header. They also cover how path settings
 * resolve as references against the endpoint, counting of lists with ten-item previews, and the
 * rule that the first failed request ends the job with nothing asked after it.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "base/json.h"
#include "agent/dispatch.h"
#include "probes/rabbitmq_probe.h"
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

// The default "{}" gives no credentials and the default paths.
jobs::Job rabbitJob(std::string endpoint, const char* config = "{}") {
  return testsupport::makeJob("rabbitmq", std::move(endpoint), *base::parseJSON(config));
}

using testsupport::jsonString;
using testsupport::payloadText;

// Whole serialized text of a failed result. jsonString quotes and escapes the reason, while
// metrics and details stay empty.
std::string failedPayload(std::string_view reason) {
  return R"({"status":"failed","errorTag":"RABBITMQ_REQUEST_FAILED","summary":"RabbitMQ 检测失败","failureReason":)" +
         jsonString(reason) + R"(,"metrics":{},"details":{},"logExcerpt":null})";
}

// n queues as the management API lists them, by name only.
std::string queueList(int n) {
  // queueList(2) gives [{"name":"q0"},{"name":"q1"}], and queueList(0) gives "[]".
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "{\"name\":\"q" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

TEST(RabbitMqProbe, ReadsOverviewQueuesAndNodesInOrder) {
  // The expected payload below shows the serializer's form: object keys sorted, 12.0 written as
  // 12, and 1.5e8 written as 150000000.
  HttpServer server = routeServer({
      {"/api/overview",
       testsupport::reply(200, R"({"cluster_name":"rabbit@mq1","management_version":"3.10.8",)"
                               R"("object_totals":{"queues":2,"connections":0},"message_stats":{}})")},
      {"/api/queues", testsupport::reply(200, R"([{"name":"orders","messages":12.0,"vhost":"/"},)"
                                              R"({"name":"audit","messages":0,"vhost":"/"}])")},
      {"/api/nodes", testsupport::reply(200, R"([{"name":"rabbit@mq1","running":true,"mem_used":1.5e8}])")},
  });
  // This goes through agent::executeJob, so the "rabbitmq" job type must be dispatched to this
  // probe.
  const jobs::ResultPayload r = agent::executeJob(
      rabbitJob(server.url(""), R"({"authUsername":"monitor","authPassword":"pw","timeoutMs":3000})"));
  EXPECT_EQ(payloadText(r),
            R"({"status":"success","errorTag":null,"summary":"RabbitMQ 管理接口检测通过","failureReason":null,)"
            R"("metrics":{"nodeCount":1,"queueCount":2},)"
            R"("details":{"nodePreview":[{"mem_used":150000000,"name":"rabbit@mq1","running":true}],)"
            R"("overview":{"cluster_name":"rabbit@mq1","management_version":"3.10.8","message_stats":{},)"
            R"("object_totals":{"connections":0,"queues":2}},)"
            R"("queuePreview":[{"messages":12,"name":"orders","vhost":"/"},{"messages":0,"name":"audit","vhost":"/"}]},)"
            R"("logExcerpt":null})");
  EXPECT_EQ(targets(server), (std::vector<std::string>{"/api/overview", "/api/queues", "/api/nodes"}));
  // Every request must carry the header, and it must be the same text on each.
  for (const ReceivedRequest& req : server.requests()) {
    ASSERT_NE(req.header("Authorization"), nullptr);
    EXPECT_EQ(*req.header("Authorization"), "Basic bW9uaXRvcjpwdw==");
  }
}

TEST(RabbitMqProbe, PathSettingsAreReferencesAgainstTheEndpoint) {
  struct Case {
    const char* endpointPath;
    const char* config;
    std::vector<std::string> want;
  };
  // Traced cases. Under "/mgmt/", "api/overview" becomes /mgmt/api/overview, and
  // "./api/../api/nodes" loses its dot segments to become /mgmt/api/nodes. A leading slash
  // replaces the whole path and the endpoint's query. Settings left out fall back to /api/queues
  // and /api/nodes, which are absolute, so /mgmt is not kept.
  const Case cases[] = {
      {"/mgmt/",
       R"({"rabbitmqOverviewPath":"api/overview","rabbitmqQueuesPath":"api/queues?page=1&page_size=100",)"
       R"("rabbitmqNodesPath":"./api/../api/nodes"})",
       {"/mgmt/api/overview", "/mgmt/api/queues?page=1&page_size=100", "/mgmt/api/nodes"}},
      {"/mgmt/index?x=1", R"({"rabbitmqOverviewPath":"/api/overview?columns=rabbitmq_version"})",
       {"/api/overview?columns=rabbitmq_version", "/api/queues", "/api/nodes"}},
      // Present but empty or blank: the endpoint itself. Null: the default.
      {"/mgmt/doc?x=1", R"({"rabbitmqOverviewPath":"","rabbitmqQueuesPath":"  ","rabbitmqNodesPath":null})",
       {"/mgmt/doc?x=1", "/mgmt/doc?x=1", "/api/nodes"}},
      // Query-only references keep the endpoint's path.
      {"/mgmt/doc?x=1", R"({"rabbitmqOverviewPath":"?columns=name","rabbitmqQueuesPath":"?","rabbitmqNodesPath":"#top"})",
       {"/mgmt/doc?columns=name", "/mgmt/doc?", "/mgmt/doc?x=1"}},
      // Only one credential: no authorization, same paths.
      {"", R"({"authUsername":"guest"})", {"/api/overview", "/api/queues", "/api/nodes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Every target gets "[]", even the overview, and the job still succeeds, so the overview need
    // not be an object.
    HttpServer server([](const ReceivedRequest&) { return testsupport::reply(200, "[]"); });
    const jobs::ResultPayload r = probes::executeRabbitMQJob(rabbitJob(server.url(c.endpointPath), c.config));
    EXPECT_EQ(r.Status, "success") << payloadText(r);
    EXPECT_EQ(targets(server), c.want);
    // No case sends Authorization, not even the last one, which has a username alone.
    for (const ReceivedRequest& req : server.requests()) EXPECT_EQ(req.header("Authorization"), nullptr);
  }

  // A whole URL replaces the endpoint.
  HttpServer main([](const ReceivedRequest&) { return testsupport::reply(200, "[]"); });
  // The other server's "[1,2]" makes nodeCount 2, because the count is the array's length whatever
  // its elements are.
  HttpServer other([](const ReceivedRequest&) { return testsupport::reply(200, "[1,2]"); });
  const std::string config = R"({"rabbitmqNodesPath":")" + other.url("/other/nodes?x=1") + "\"}";
  const jobs::ResultPayload r = probes::executeRabbitMQJob(rabbitJob(main.url("/"), config.c_str()));
  EXPECT_EQ(r.Metrics, *base::parseJSON(R"({"queueCount":0,"nodeCount":2})"));
  // Only two requests reach the endpoint's server; the nodes request went to the other one, with
  // its query.
  EXPECT_EQ(targets(main), (std::vector<std::string>{"/api/overview", "/api/queues"}));
  EXPECT_EQ(targets(other), (std::vector<std::string>{"/other/nodes?x=1"}));
}

// A list answer is counted whole and previewed to its first ten items. Any non-array answer (a
// paged object, null or a string) counts 0 and is copied unchanged into the preview. The nodes
// route gives twelve items, so every case expects nodeCount 12 and a ten-item node preview.
TEST(RabbitMqProbe, CountsWholeListsAndCutsPreviewsToTen) {
  struct Case {
    std::string queues;
    const char* count;
    std::string preview;
  };
  const Case cases[] = {
      {queueList(25), "25", queueList(10)},
      {queueList(10), "10", queueList(10)},
      {queueList(3), "3", queueList(3)},
      {"[]", "0", "[]"},
      {R"({"items":[{"name":"q0"}],"page":1,"page_count":1,"total_count":1})", "0",
       R"({"items":[{"name":"q0"}],"page":1,"page_count":1,"total_count":1})"},
      {"null", "0", "null"},
      {"\"none\"", "0", "\"none\""},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters are traced, so the 25-queue list does not flood the output.
    SCOPED_TRACE(c.queues.substr(0, 60));
    HttpServer server = routeServer({
        {"/api/overview", testsupport::reply(200, "{}")},
        {"/api/queues", testsupport::reply(200, c.queues)},
        {"/api/nodes", testsupport::reply(200, queueList(12))},
    });
    const jobs::ResultPayload r = probes::executeRabbitMQJob(rabbitJob(server.url("")));
    EXPECT_EQ(payloadText(r), R"({"status":"success","errorTag":null,"summary":"RabbitMQ 管理接口检测通过",)"
                          R"("failureReason":null,"metrics":{"nodeCount":12,"queueCount":)" +
                              std::string(c.count) + R"(},"details":{"nodePreview":)" + queueList(10) +
                              R"(,"overview":{},"queuePreview":)" + c.preview + R"(},"logExcerpt":null})");
  }
}

// The failing route is swapped in per case, and want lists every target requested, which shows
// that nothing is asked after the failure.
TEST(RabbitMqProbe, FirstFailedRequestEndsTheJob) {
  const std::string html = "<!DOCTYPE html><html><body>RabbitMQ Management</body></html>";
  struct Case {
    const char* failing;
    ScriptedReply reply;
    std::string reason;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/api/overview", testsupport::reply(401, " \r\n\t "), "HTTP_401: ", {"/api/overview"}},
      {"/api/overview", testsupport::reply(200, ""), base::parseFirstJSON("").error().message, {"/api/overview"}},
      {"/api/queues", testsupport::reply(500, "\n{\"error\":\"internal\"}\n"), "HTTP_500: {\"error\":\"internal\"}",
       {"/api/overview", "/api/queues"}},
      {"/api/nodes", testsupport::reply(200, html), base::parseFirstJSON(html).error().message,
       {"/api/overview", "/api/queues", "/api/nodes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " " + c.reason);
    Routes routes{
        {"/api/overview", testsupport::reply(200, "{}")},
        {"/api/queues", testsupport::reply(200, "[]")},
        {"/api/nodes", testsupport::reply(200, "[]")},
    };
    // The default reply for the failing path is overwritten.
    routes[c.failing] = c.reply;
    HttpServer server = routeServer(routes);
    EXPECT_EQ(payloadText(probes::executeRabbitMQJob(rabbitJob(server.url("/")))), failedPayload(c.reason));
    EXPECT_EQ(targets(server), c.want);
  }
}

// No server is involved: the reason is "parse", the quoted endpoint and the URL parser's message.
TEST(RabbitMqProbe, UnparsableEndpointFailsTheJob) {
  struct Case {
    const char* endpoint;
    std::string reason;
  };
  const Case cases[] = {
      {"", "parse \"\": Bad scheme"},
      {"127.0.0.1:15672", "parse \"127.0.0.1:15672\": Unsupported number of slashes following scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(payloadText(probes::executeRabbitMQJob(rabbitJob(c.endpoint))), failedPayload(c.reason));
  }
}

}  // namespace
