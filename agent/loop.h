// The agent's poll loop.
#pragma once

#include "agent/config.h"

namespace agent {

// Each pass: heartbeat; adopt a positive heartbeat interval; while both
// switches are on, claim one job, run it and post its result, then start the
// next pass at once. Every other pass ends in a sleep of the current
// interval. Control-plane failures become one stderr line each.
//
// Self-status, never on stderr or the wire: "READY=1" to the service manager
// at the start, a status line after each pass (notify.h), and, when
// MONITORING_AGENT_METRICS_FILE names a file, the counters written there
// after each pass (metrics.h).
//
// Runs until a stop signal (stop_signals.h): no claim is made after it, a
// job in progress is finished and its result posted, a sleep ends at once.
// Returns only then.
void loop(const AgentConfig& cfg);

}  // namespace agent
