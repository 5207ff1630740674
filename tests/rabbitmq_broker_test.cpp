// The RabbitMQ probe against a real broker with its management API.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/wire.h"
#include "base/json.h"
#include "probes/rabbitmq_probe.h"
#include "tests/support/rabbitmq_broker.h"
#include "tests/support/results.h"

namespace {

using base::Json;

// Fixture for tests that need the live broker. One broker is shared by every test in the suite,
// and SetUp stops each test with the broker's own failure text if it never became ready.
class RabbitMqBrokerProbe : public ::testing::Test {
 protected:
  // The broker is built once before the first test and destroyed after the last, so its start-up
  // cost is paid once per suite.
  static void SetUpTestSuite() { broker_ = std::make_unique<testsupport::RabbitMqBroker>(); }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override { ASSERT_TRUE(broker_->ready()) << broker_->failure(); }

  // The parse result is dereferenced, so the config literal must be valid JSON.
  static jobs::Job job(const std::string& endpoint, const std::string& config) {
    return testsupport::makeJob("rabbitmq", endpoint, *base::parseJSON(config));
  }

  static std::unique_ptr<testsupport::RabbitMqBroker> broker_;
};

std::unique_ptr<testsupport::RabbitMqBroker> RabbitMqBrokerProbe::broker_;

TEST_F(RabbitMqBrokerProbe, CountsTheDeclaredQueuesAndTheNode) {
  for (int i = 0; i < 12; ++i) {
    // Names are two digits, zero-padded: i = 3 gives "probe-q03" and i = 11 gives "probe-q11", so
    // sorting by name keeps declaration order. Each declaration must answer with status 201.
    ASSERT_EQ(broker_->declareQueue("probe-q" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i % 10)), 201);
  }
  const jobs::ResultPayload r = probes::executeRabbitMQJob(
      job(broker_->managementUrl(), R"({"authUsername":"guest","authPassword":"guest","timeoutMs":10000})"));
  ASSERT_EQ(r.Status, "success") << r.FailureReason.value_or("");
  EXPECT_EQ(r.ErrorTag, std::nullopt);
  EXPECT_EQ(r.Summary, "RabbitMQ 管理接口检测通过");
  EXPECT_EQ(r.Metrics, *base::parseJSON(R"({"queueCount":12,"nodeCount":1})"));
  EXPECT_EQ(r.LogExcerpt, std::nullopt);

  // The broker lists queues by name: the preview holds the first ten.
  const Json& preview = r.Details.at("queuePreview");
  ASSERT_TRUE(preview.is_array());
  // All twelve queues are counted, but only ten reach the preview.
  ASSERT_EQ(preview.size(), 10u);
  for (size_t i = 0; i < preview.size(); ++i) {
    // The preview runs from probe-q00 to probe-q09, which leaves out probe-q10 and probe-q11.
    EXPECT_EQ(preview[i].at("name"), "probe-q0" + std::to_string(i));
    EXPECT_EQ(preview[i].at("vhost"), "/");
  }
  const Json& nodes = r.Details.at("nodePreview");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].at("running"), true);
  const Json& overview = r.Details.at("overview");
  EXPECT_EQ(overview.at("node"), nodes[0].at("name"));
  // The comparison is against 12.0, so the total is checked by value and not by integer type.
  EXPECT_EQ(overview.at("object_totals").at("queues"), 12.0);
  EXPECT_TRUE(overview.at("management_version").is_string());
}

// The endpoint ends in "/api/", so the relative settings resolve beneath it. "overview" becomes
// /api/overview, and "queues/%2F" becomes the queues of vhost "/", percent-encoded.
TEST_F(RabbitMqBrokerProbe, RelativePathsUnderTheApiBase) {
  const jobs::ResultPayload r = probes::executeRabbitMQJob(
      job(broker_->managementUrl() + "/api/",
          R"({"authUsername":"guest","authPassword":"guest","rabbitmqOverviewPath":"overview",)"
          R"("rabbitmqQueuesPath":"queues/%2F","rabbitmqNodesPath":"nodes"})"));
  ASSERT_EQ(r.Status, "success") << r.FailureReason.value_or("");
  EXPECT_EQ(r.Metrics.at("nodeCount"), 1);
}

TEST_F(RabbitMqBrokerProbe, WrongOrMissingCredentialsFailWithTheBrokersAnswer) {
  struct Case {
    const char* config;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"authUsername":"guest","authPassword":"wrong"})",
       R"(HTTP_401: {\"error\":\"not_authorized\",\"reason\":\"Login failed\"})"},
      // Without credentials the broker answers 401 with an empty body.
      {R"({"authUsername":"guest"})", "HTTP_401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const jobs::ResultPayload r = probes::executeRabbitMQJob(job(broker_->managementUrl(), c.config));
    // The whole serialized payload is compared, so a failure must leave metrics and details empty
    // and logExcerpt null.
    EXPECT_EQ(*wire::writeResultPayload(r),
              R"({"status":"failed","errorTag":"RABBITMQ_REQUEST_FAILED","summary":"RabbitMQ 检测失败",)"
              R"("failureReason":")" +
                  std::string(c.reason) + R"(","metrics":{},"details":{},"logExcerpt":null})");
  }
}

}  // namespace
