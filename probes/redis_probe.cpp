#include "probes/redis_probe.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "jobs/settings_keys.h"
#include "probes/net.h"
#include "probes/redis_info.h"
#include "probes/resp.h"
#include "probes/tcp_probe.h"

namespace probes {

namespace {

constexpr std::string_view kSummaryFailed = "Redis 检测失败";
constexpr std::string_view kSummaryPassed = "Redis 检测通过";
constexpr std::string_view kReasonNoPong = "PING 未返回 PONG";
constexpr int64_t kDefaultPort = 6379;
constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(5);
constexpr size_t kInfoPreviewFields = 30;
// The INFO fields the metrics report.
constexpr std::string_view kRole = "role";
constexpr std::string_view kUsedMemory = "used_memory";
constexpr std::string_view kConnectedClients = "connected_clients";
constexpr std::string_view kMetricFields[] = {kRole, kUsedMemory, kConnectedClients};

base::Json fieldOrNull(const base::Json& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it != fields.end() ? *it : base::Json(nullptr);
}

jobs::ResultPayload stepFailed(std::string_view tag, std::string_view reason) {
  return jobs::failed(tag, kSummaryFailed, reason);
}

}  // namespace

jobs::ResultPayload executeRedisJob(const jobs::Job& job) {
  const std::string host = jobs::stringValue(job.Config, jobs::keys::kTcpHost, job.Endpoint);
  const int64_t port = jobs::intValue(job.Config, jobs::keys::kTcpPort, kDefaultPort);
  const auto timeout = jobs::timeoutFor(job.Config, kDefaultTimeout);

  auto conn = dialTCP(dialAddress(host, port), timeout);
  if (!conn) {
    return jobs::failed(jobs::tags::kRedisConnectFailed, kSummaryFailed, conn.error().message,
                        base::Json{{"host", host}, {"port", port}});
  }
  // AUTH, PING and INFO together must finish within the timeout.
  conn->setDeadline(deadlineAfter(timeout));

  // One command and its reply, reported to a step observer if there is one.
  auto exchange = [&conn](std::string_view name, const std::vector<std::string>& command) {
    const Clock::time_point started = Clock::now();
    base::Result<std::string> reply;
    if (auto sent = conn->writeAll(respCommand(command)); !sent) {
      reply = std::unexpected(sent.error());
    } else {
      reply = readRedisReply(*conn, kMaxRedisProbeReplyBytes);
    }
    reportStep(name, started, reply ? std::string_view() : std::string_view(reply.error().message));
    return reply;
  };

  const std::string password = jobs::stringValue(job.Config, jobs::keys::kAuthPassword, "");
  if (!password.empty()) {
    // The answer is not judged: a refused password shows at PING.
    if (auto reply = exchange("AUTH", {"AUTH", password}); !reply) {
      return stepFailed(jobs::tags::kRedisAuthFailed, reply.error().message);
    }
  }

  const auto pong = exchange("PING", {"PING"});
  if (!pong || base::toUpperUnicode(*pong).find("PONG") == std::string::npos) {
    return stepFailed(jobs::tags::kRedisPingFailed, base::safeErr(pong, std::string(kReasonNoPong)));
  }

  const auto info = exchange("INFO", {"INFO"});
  if (!info) return stepFailed(jobs::tags::kRedisInfoFailed, info.error().message);

  RedisInfoKept kept = keepRedisInfo(*info, kMetricFields, kInfoPreviewFields);
  base::Json metrics = {
      {"host", host},
      {"port", port},
      {"role", fieldOrNull(kept.named, kRole)},
      {"usedMemory", fieldOrNull(kept.named, kUsedMemory)},
      {"connectedClients", fieldOrNull(kept.named, kConnectedClients)},
  };
  base::Json details = {{"infoPreview", std::move(kept.preview)}};
  return jobs::success(kSummaryPassed, std::move(metrics), std::move(details));
}

}  // namespace probes
