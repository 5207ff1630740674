/*
 * Maps a job's type to a probe function through the fixed kProbes table, with the HTTP probe as
 * the catch-all. executeJob and probeName walk the same table, so the probe that runs a job and
 * the name its stats are counted under agree.
 */
#include "agent/dispatch.h"

#include <array>

#include "java/java_probe.h"
#include "probes/http_probe.h"
#include "probes/elasticsearch_probe.h"
#include "probes/rabbitmq_probe.h"
#include "probes/redis_probe.h"
#include "probes/tcp_probe.h"

namespace agent {

namespace {

// Each probe with a type of its own. Add a row per probe, e.g.
// {"tcp", probes::executeTCPJob}.
constexpr std::array<ProbeEntry, 5> kProbes{{
    {"tcp", probes::executeTCPJob},
    {"redis", probes::executeRedisJob},
    {"rabbitmq", probes::executeRabbitMQJob},
    {"elasticsearch", probes::executeESJob},
    {"java-app", java::executeJavaJob},
}};

}  // namespace

jobs::ResultPayload executeJobWith(std::span<const ProbeEntry> table, ProbeFn fallback, const jobs::Job& job) {
  for (const ProbeEntry& e : table) {
    // The first row whose type matches exactly wins.
    if (e.type == job.Type) return e.probe(job);
  }
  return fallback(job);
}

std::string_view probeName(std::string_view type) {
  for (const ProbeEntry& e : kProbes) {
    if (e.type == type) return e.type;
  }
  // Matches the fallback that executeJob uses.
  return "http";
}

jobs::ResultPayload executeJob(const jobs::Job& job) { return executeJobWith(kProbes, probes::executeHTTPJob, job); }

}  // namespace agent
