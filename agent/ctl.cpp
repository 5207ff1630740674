/*
 * Dispatches host-agentctl's command line and builds its version text. runCtl looks only at the
 * first word: --help and --version take no further words, check-config takes only --connect, and
 * run-job's remaining words go to runJobCommand unchanged. All output is appended to the caller's
 * CtlStreams rather than printed. ctlVersion reports libcurl from run-time data, RE2 from a
 * build-time define plus the loaded shared object's name, and nlohmann/json from its header
 * macros.
 */
#include "agent/ctl.h"

#include <curl/curl.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/ctl_config.h"
#include "agent/ctl_run_job.h"
#include "agent/wire.h"

#ifndef HOST_AGENT_RE2_VERSION
// Without a build-time value the RE2 line reads "RE2 unknown".
#define HOST_AGENT_RE2_VERSION "unknown"
#endif

namespace agent {

namespace {

constexpr std::string_view kUsage =
    "usage: host-agentctl --version | --help\n"
    "       host-agentctl check-config [--connect]\n"
    "       host-agentctl run-job [--pretty] [--timings] [--format json|plugin] [FILE|-]\n"
    "       host-agentctl run-job [--pretty] [--timings] [--format json|plugin]\n"
    "                             --type TYPE [--endpoint ENDPOINT] [--set KEY=VALUE]...\n"
    "\n"
    "check-config    show the settings the agent would start with, where each came from\n"
    "                (environment, agent-config.env in this directory, default) and\n"
    "                warnings about the settings file\n"
    "  --connect     also send one heartbeat and show the control plane's answer\n"
    "run-job         run one job (the object a claim answer carries under \"job\", from\n"
    "                FILE or standard input) as the agent would, without contacting the\n"
    "                control plane, and print the result the agent would post\n"
    "  --pretty      indent the result\n"
    "  --timings     each step's times on standard error\n"
    "  --format plugin  one monitoring-plugins status line with performance data\n"
    "  --type, --endpoint, --set  the job from the command line; a --set value is\n"
    "                JSON when it reads as JSON, else text\n"
    "\n"
    "exit status: 0 ok; 1 check-config: the agent would not start;\n"
    "  2 unknown command or option, run-job: the check failed;\n"
    "  3 check-config --connect: control plane unreachable or refusing,\n"
    "    run-job: the job or the arguments cannot be used\n";

// The file name of the loaded shared object whose name holds `stem`
// ("libre2.so.9"), or the empty text.
std::string loadedLibrary(const char* stem) {
  // dl_iterate_phdr's void pointer carries the stem in and the found name out, because the
  // callback is a captureless lambda turned into a function pointer.
  struct Search {
    const char* stem;
    std::string found;
  } search{stem, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* name = info->dlpi_name;
        // Returning 0 moves on to the next loaded object; the first match returns 1, which ends
        // the walk.
        if (name == nullptr || std::strstr(name, s->stem) == nullptr) return 0;
        const char* slash = std::strrchr(name, '/');
        // Only the part after the last slash is kept, so "/usr/lib/libre2.so.9" gives
        // "libre2.so.9".
        s->found = slash != nullptr ? slash + 1 : name;
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace

std::string_view ctlUsage() { return kUsage; }

std::string ctlVersion() {
  std::string out(wire::kAgentVersion);
  out += "\n";
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out += "libcurl ";
  // A null info record or version still yields a line, reading "libcurl unknown".
  out += curl != nullptr && curl->version != nullptr ? curl->version : "unknown";
  if (curl != nullptr && curl->ssl_version != nullptr) {
    out += " (";
    out += curl->ssl_version;
    out += ")";
  }
  out += "\nRE2 " HOST_AGENT_RE2_VERSION;
  if (const std::string lib = loadedLibrary("libre2.so"); !lib.empty()) out += " (" + lib + ")";
  char json[64];
  // Three integers of at most 11 characters each, plus the fixed text, fit in 64 bytes.
  std::snprintf(json, sizeof json, "\nnlohmann/json %d.%d.%d\n", NLOHMANN_JSON_VERSION_MAJOR,
                NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
  out += json;
  return out;
}

int runCtl(std::span<const std::string> args, CtlStreams& io) {
  // Each usage failure writes the usage to stderr only and leaves stdout untouched.
  auto usageError = [&io] {
    io.err += kUsage;
    return kExitUsage;
  };
  if (args.empty()) return usageError();
  const std::string& command = args[0];
  const auto rest = args.subspan(1);
  if (command == "--help" || command == "-h") {
    // "--help" followed by any other word is a usage error, not help.
    if (!rest.empty()) return usageError();
    io.out += kUsage;
    return kExitOK;
  }
  if (command == "--version") {
    if (!rest.empty()) return usageError();
    io.out += ctlVersion();
    return kExitOK;
  }
  if (command == "check-config") {
    bool connect = false;
    for (const std::string& a : rest) {
      // Any word but --connect fails; a repeated --connect is accepted.
      if (a != "--connect") return usageError();
      connect = true;
    }
    return checkConfigCommand(connect, io);
  }
  // run-job checks its own arguments, so its usage failures are decided there.
  if (command == "run-job") return runJobCommand(rest, io);
  return usageError();
}

}  // namespace agent
