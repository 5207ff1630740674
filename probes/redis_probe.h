// The Redis probe: AUTH (only with a password), PING and INFO over one
// connection.
#pragma once

#include <cstddef>

#include "jobs/job.h"

namespace probes {

// The bound on every reply the probe reads (AUTH, PING, INFO): a real INFO
// reply is a few KiB. A larger announced bulk size, or a longer reply line,
// fails the step with "bulk string size N exceeds the limit of 1048576
// bytes" or "reply line exceeds the limit of 1048576 bytes" before the reply
// is read whole.
inline constexpr size_t kMaxRedisProbeReplyBytes = size_t{1} << 20;

// Settings: "tcpHost" (default Job.Endpoint), "tcpPort" (default 6379),
// "timeoutMs" (default 5 seconds), "authPassword" (default empty: no AUTH).
// The timeout bounds the connect, and once more the whole conversation after
// it: one deadline set after the connect covers every read and write. Each
// failed step has its own tag (REDIS_CONNECT_FAILED, REDIS_AUTH_FAILED,
// REDIS_PING_FAILED, REDIS_INFO_FAILED) and the step's error text as reason;
// a PING reply without "PONG" (any letter case) gives "PING 未返回 PONG".
// The connection is closed before the function returns, on every path.
jobs::ResultPayload executeRedisJob(const jobs::Job& job);

}  // namespace probes
