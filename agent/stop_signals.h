// How the agent stops: on SIGTERM or SIGINT it finishes the job in progress,
// posts its result and ends; a second one ends it at once. SIGHUP is ignored.
#pragma once

#include <chrono>

#include "base/error.h"

namespace agent {

// How long a program that the current job runs may go on after the first
// stop signal before it is stopped like one at its time bound.
inline constexpr std::chrono::seconds kStopGrace{15};

// Installs the handlers. The first SIGTERM or SIGINT marks the stop
// (stopRequested), wakes sleepUnlessStopped, and sets the command runner's
// stop deadline kStopGrace ahead. A second one kills the process group of
// the program in progress, if any, and ends the process by that signal.
// SIGHUP is ignored (settings are read once, at start). Nothing is written.
// Errors: "stop signals: <system text>" when the wake-up pipe cannot be made.
[[nodiscard]] base::Status installStopSignals();

// True once a stop signal has arrived.
[[nodiscard]] bool stopRequested();

// Sleeps `interval` (a century at most), or less when a stop signal arrives
// or has arrived. Returns stopRequested().
bool sleepUnlessStopped(std::chrono::milliseconds interval);

}  // namespace agent
