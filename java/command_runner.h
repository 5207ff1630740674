// Running an external program without a shell and collecting what it prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace java {

// The longest one run may take. A slow `jcmd <pid> Thread.print` against a
// large, busy JVM takes a few seconds; a minute leaves ample room while
// keeping a hung program from holding the agent for good.
inline constexpr std::chrono::milliseconds kRunTimeLimit{60000};

// How much of one run's output is kept. Far above anything `ps`, `jcmd` or
// `jstat` print on a real host; beyond it the output is read and dropped so
// that a program flooding its output cannot exhaust the agent's memory.
inline constexpr size_t kRunOutputCap = size_t{64} << 20;

struct RunLimits {
  std::chrono::milliseconds time = kRunTimeLimit;
  size_t outputCap = kRunOutputCap;
};

struct CommandRun {
  // Standard output and standard error, interleaved as written; at most
  // `outputCap` bytes (the first ones).
  std::string output;
  // Absent when the program ran and exited with status 0.
  base::Status status;
};

// Runs `name` with `args` (the program name is not part of `args`). A name
// without a "/" is looked up in PATH; one with a "/" is used as given. The
// program inherits the environment and working directory, gets the null
// device as standard input, default signal dispositions, an empty signal
// mask, no descriptor of the agent's besides 0-2, and runs in a process group
// of its own. Blocks until the program has ended and its output is drained.
//
// Error texts:
//   "exit status N"                     a non-zero exit status N;
//   "signal: killed" (and the like)     ended by a signal;
//   `cannot run "NAME": executable file not found in PATH`
//                                       a bare name found in no PATH entry;
//   `cannot run "NAME": CAUSE`          any other failure to start it, CAUSE
//                                       the system's words in lower case
//                                       ("permission denied");
//   `wait for "NAME": CAUSE`            the program could not be waited for;
//   "stopped at the time limit of N ms" the run reached `limits.time`: the
//                                       program's whole process group was
//                                       killed and the output read until then
//                                       is returned.
// The output text is returned in every case.
[[nodiscard]] CommandRun runCommand(const std::string& name, const std::vector<std::string>& args,
                                    const RunLimits& limits = {});

// Process-wide stop deadline for the agent's shutdown: a run still going at
// `deadline` is stopped like one at its time bound (its process group killed
// and reaped) with the text "stopped as the agent is shutting down", and a
// run asked for after it does not start and gets that text. Only moves the
// deadline earlier. Async-signal-safe.
inline constexpr std::string_view kStoppedForShutdown = "stopped as the agent is shutting down";
void setRunStopDeadline(std::chrono::steady_clock::time_point deadline) noexcept;

// Kills the process group of the run in progress, if any, without reaping
// it: for a process that is about to end at once. Async-signal-safe.
void killRunningCommand() noexcept;

}  // namespace java
