// The TCP probe: does a port accept connections? It connects, sends and
// reads nothing, and closes the connection at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jobs/job.h"

namespace probes {

// host + ":" + port, or "[" + host + "]:" + port when the host holds a ":"
// anywhere. Nothing is trimmed or checked: "" gives ":6379", "[::1]" gives
// "[[::1]]:6379", a negative port keeps its "-".
std::string dialAddress(std::string_view host, int64_t port);

// Settings: "tcpHost" (default Job.Endpoint), "tcpPort" (default 0),
// "timeoutMs" (default 5 seconds, the connect timeout). An empty host or
// port 0 fails with "TCP_CONFIG_INVALID" without touching the network; a
// failed connect with "TCP_CONNECT_FAILED" and the connect error's text.
jobs::ResultPayload executeTCPJob(const jobs::Job& job);

}  // namespace probes
