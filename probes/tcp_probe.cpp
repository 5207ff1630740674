#include "probes/tcp_probe.h"

#include <chrono>

#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"
#include "jobs/settings_keys.h"
#include "probes/net.h"

namespace probes {

namespace {

constexpr std::string_view kSummaryConfigInvalid = "TCP 检测失败";
constexpr std::string_view kSummaryUnreachable = "TCP 端口不可达";
constexpr std::string_view kSummaryConnected = "TCP 端口连通";
constexpr std::string_view kReasonConfigInvalid = "tcpHost / tcpPort 未配置";
constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(5);

}  // namespace

std::string dialAddress(std::string_view host, int64_t port) {
  const std::string portText = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
  return std::string(host) + ":" + portText;
}

jobs::ResultPayload executeTCPJob(const jobs::Job& job) {
  const std::string host = jobs::stringValue(job.Config, jobs::keys::kTcpHost, job.Endpoint);
  const int64_t port = jobs::intValue(job.Config, jobs::keys::kTcpPort, 0);
  if (host.empty() || port == 0) {
    return jobs::failed(jobs::tags::kTcpConfigInvalid, kSummaryConfigInvalid, kReasonConfigInvalid);
  }
  const auto timeout = jobs::timeoutFor(job.Config, kDefaultTimeout);
  base::Json metrics = {{"host", host}, {"port", port}};

  auto conn = dialTCP(dialAddress(host, port), timeout);
  if (!conn) {
    return jobs::failed(jobs::tags::kTcpConnectFailed, kSummaryUnreachable, conn.error().message, std::move(metrics));
  }
  conn->close();
  return jobs::success(kSummaryConnected, std::move(metrics));
}

}  // namespace probes
