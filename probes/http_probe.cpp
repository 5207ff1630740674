/*
 * Runs one HTTP check for a job. It builds a client with the job's timeout (8 seconds unless the
 * settings give one) and sends a single GET with the job's Basic authorization, reading at most
 * kBodyLimit body bytes. A request that cannot be built or sent fails with the no-response summary
 * and the client's error text. A status from 200 to 399 succeeds with the status and body size as
 * metrics, and any other status fails; every answered outcome carries the endpoint and the read
 * body as details.
 */
#include "probes/http_probe.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/http_client.h"
#include "jobs/basic_auth.h"
#include "jobs/error_tags.h"
#include "jobs/result.h"
#include "jobs/settings.h"

namespace probes {

using base::Json;

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{8000};
// At most this many body bytes are read, counted and previewed.
constexpr size_t kBodyLimit = 65536;

constexpr std::string_view kSummaryPassed = "HTTP 目标检测通过";
constexpr std::string_view kSummaryStatusFailed = "HTTP 目标检测失败";
constexpr std::string_view kSummaryNoResponse = "HTTP 检测失败";

jobs::ResultPayload noResponse(const jobs::Job& job, const std::string& reason) {
  return jobs::failed(jobs::tags::kHttpCheckFailed, kSummaryNoResponse, reason, Json::object(), Json{{"endpoint", job.Endpoint}});
}

// Formats a status as its reason text, so 404 becomes "HTTP_404"; 32 bytes hold any long value.
std::string statusReason(long status) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "HTTP_%ld", status);
  return buf;
}

}  // namespace

jobs::ResultPayload executeHTTPJob(const jobs::Job& job) {
  const std::chrono::milliseconds timeout = jobs::timeoutFor(job.Config, kDefaultTimeout);
  const base::HttpClient client(timeout);

  base::Result<base::HttpRequest> req = base::newRequest("GET", job.Endpoint);
  if (!req) return noResponse(job, req.error().message);
  jobs::applyBasicAuth(*req, job.Config);

  // A failure while reading the body is not reported: the bytes read until
  // then count, and the status alone decides.
  base::Result<base::HttpResponse> resp = client.send(*req, kBodyLimit);
  if (!resp) return noResponse(job, resp.error().message);

  const int64_t status = resp->status;
  Json details{{"endpoint", job.Endpoint}, {"bodyPreview", resp->body}};
  // 3xx statuses that reach this point count as passed, like 2xx.
  if (status >= 200 && status <= 399) {
    Json metrics{{"statusCode", status}, {"responseBytes", static_cast<int64_t>(resp->body.size())}};
    return jobs::success(kSummaryPassed, std::move(metrics), std::move(details));
  }
  return jobs::failed(jobs::tags::kHttpCheckFailed, kSummaryStatusFailed, statusReason(resp->status), Json{{"statusCode", status}},
                std::move(details));
}

}  // namespace probes
