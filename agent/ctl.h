// host-agentctl, the operators' command: the same settings, dispatch and
// probes as the agent, one command per call, nothing sent to the control
// plane except the one heartbeat that "check-config --connect" asks for.
//
//   host-agentctl --version | --help
//   host-agentctl check-config [--connect]
//   host-agentctl run-job [--pretty] [--timings] [--format json|plugin] [FILE|-]
//   host-agentctl run-job [...] --type T [--endpoint E] [--set KEY=VALUE]...
//
// Every command writes into a CtlStreams; the program entry copies them to
// stdout and stderr when the command is done.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent {

// What one command writes: the bytes for stdout and for stderr.
struct CtlStreams {
  std::string out;
  std::string err;
};

// Exit statuses.
inline constexpr int kExitOK = 0;
// check-config: the agent would stop at start (key or token missing).
inline constexpr int kExitWouldStop = 1;
// An unknown command, option or word.
inline constexpr int kExitUsage = 2;
// check-config --connect: the control plane cannot be reached or refuses.
inline constexpr int kExitUnreachable = 3;
// run-job, in the monitoring-plugins convention: OK, CRITICAL, UNKNOWN.
inline constexpr int kExitJobSuccess = 0;
inline constexpr int kExitJobFailed = 2;
inline constexpr int kExitJobUnusable = 3;

// The usage text, ending in a line feed.
std::string_view ctlUsage();

// The agent's version text (as its heartbeat sends it), then one line each
// for libcurl with its TLS library, RE2 and the JSON library.
std::string ctlVersion();

// Runs the command line `args` (without the program name) and returns the
// exit status. --help: usage on stdout, 0; --version: ctlVersion() on stdout,
// 0, no settings read; an unknown command, option or word: usage on stderr,
// nothing on stdout, kExitUsage (run-job's own arguments: see runJobCommand).
int runCtl(std::span<const std::string> args, CtlStreams& io);

}  // namespace agent
