// The agent's endless poll loop.
#pragma once

#include "agent/config.h"

namespace agent {

// Each pass: heartbeat; adopt a positive heartbeat interval; while both
// switches are on, claim one job, run it and post its result, then start the
// next pass at once. Every other pass ends in a sleep of the current
// interval. Control-plane failures become one stderr line each. Never returns.
[[noreturn]] void loop(const AgentConfig& cfg);

}  // namespace agent
