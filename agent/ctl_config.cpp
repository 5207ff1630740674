/*
 * Implements check-config. It seeds the environment from the working directory's settings file
 * through loadEnvFileReport, then reads each setting the way configFromEnvironment does. Each
 * value is printed with a source worked out from the report's per-line applied flags. Warnings
 * come from the file's lines, from unknown MONITORING_ names in the environment, and from the poll
 * text and base URL; none of them changes the exit status. Only afterwards does
 * configFromEnvironment decide whether the agent would start, and with connect a single heartbeat
 * is sent.
 */
#include "agent/ctl_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/control_plane.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"

// Declared so that every environment entry can be walked for unknown MONITORING_ names.
extern char** environ;

namespace agent {

namespace {

constexpr std::string_view kMonitoringPrefix = "MONITORING_";

bool knownSetting(std::string_view name) {
  return std::find(kSettingVars.begin(), kSettingVars.end(), name) != kSettingVars.end();
}

// A name that looks meant for the agent (MONITORING_ in any letter case)
// but is none of its settings.
bool unknownSetting(std::string_view name) {
  // Only a-z is folded to upper case for the prefix, so "monitoring_x" counts too; a known setting
  // must still match exactly.
  if (name.size() < kMonitoringPrefix.size()) return false;
  for (size_t i = 0; i < kMonitoringPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kMonitoringPrefix[i]) return false;
  }
  return !knownSetting(name);
}

std::string lineRef(std::string_view file, size_t number) {
  return std::string(file) + " line " + std::to_string(number);
}

// "export" followed by white space at the front of a name.
bool exportPrefix(std::string_view name) {
  constexpr std::string_view kExport = "export";
  // "export" alone or "exportFOO" does not count; white space must follow, as in "export KEY".
  if (name.substr(0, kExport.size()) != kExport || name.size() == kExport.size()) return false;
  return base::findWhiteSpace(name, kExport.size()) == kExport.size();
}

// A "#" at the start of the value or right after white space in it.
bool commentLike(std::string_view value) {
  for (size_t i = value.find('#'); i != std::string_view::npos; i = value.find('#', i + 1)) {
    // "a#b" is not flagged, but "#b" and "a #b" are.
    if (i == 0 || base::isWhiteSpace(static_cast<unsigned char>(value[i - 1]))) return true;
  }
  return false;
}

size_t characterCount(std::string_view s) {
  size_t n = 0;
  // The loop steps by each decoded rune's width, so the count is in characters, not bytes.
  for (size_t i = 0; i < s.size(); i += base::decodeRune(s, i).width) ++n;
  return n;
}

bool loopbackHost(std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // ".localhost" is 10 characters, so more than 10 means something precedes it: "a.localhost"
  // counts, ".localhost" alone does not.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone suffix such as "%eth0" is cut off before parsing.
    if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  // After conversion to host order, shifting by 24 leaves the first octet, so any 127.x.y.z
  // counts.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Where the variable `name` got its present value: the last settings-file
// line that set it, else the environment.
const EnvFileLine* lineThatSet(const EnvFileReport& report, std::string_view name) {
  const EnvFileLine* found = nullptr;
  for (const EnvFileLine& l : report.lines) {
    // The loop keeps overwriting, so the last applied line is returned; several applied lines
    // occur only when earlier ones set empty values.
    if (l.applied && l.name == name) found = &l;
  }
  return found;
}

// "(environment)", "(file line 3)", "(default)", with the settings-file
// lines for the name that the environment kept from taking effect.
std::string sourceText(const EnvFileReport& report, std::string_view name, std::string_view file,
                       bool fromDefault) {
  const EnvFileLine* setter = lineThatSet(report, name);
  std::string text;
  if (fromDefault) {
    text = "default";
  } else if (setter != nullptr && !setter->value.empty()) {
    text = lineRef(file, setter->number);
  } else {
    text = "environment";
  }
  std::vector<size_t> unused;
  for (const EnvFileLine& l : report.lines) {
    // A line with a value that was not applied lost to a value already present; empty ones are
    // left out since they would have changed nothing.
    if (l.name == name && !l.applied && !l.value.empty()) unused.push_back(l.number);
  }
  for (size_t i = 0; i < unused.size(); ++i) {
    text += i == 0 ? "; not used: " : ", ";
    text += lineRef(file, unused[i]);
  }
  return "(" + text + ")";
}

void warn(CtlStreams& io, const std::string& text) { io.err += "warning: " + text + "\n"; }

}  // namespace

std::vector<std::string> settingsFileWarnings(const EnvFileReport& report, std::string_view file) {
  std::vector<std::string> out;
  for (const EnvFileLine& l : report.lines) {
    const std::string where = lineRef(file, l.number) + ": ";
    if (exportPrefix(l.name)) {
      // 6 is the length of "export"; the trimmed rest is the name the line probably meant.
      const std::string_view meant = base::trimSpace(std::string_view(l.name).substr(6));
      out.push_back(where + "\"" + l.name + "\" sets a variable of that whole name, not " + std::string(meant) +
                    "; the file takes NAME=VALUE without \"export\"");
    } else if (unknownSetting(l.name)) {
      out.push_back(where + l.name + " is not a setting of the agent");
    }
    // The quote and "#" checks run apart from the name checks, so one line can get several
    // warnings.
    if (!l.value.empty() && (l.value.front() == '"' || l.value.front() == '\'')) {
      out.push_back(where + "the value of " + l.name +
                    " is in quotes; the file has no quoting, so the quotes are part of the value");
    }
    if (commentLike(l.value)) {
      out.push_back(where + "the value of " + l.name +
                    " holds \"#\"; only a line that starts with \"#\" is a comment, so it is part of the value");
    }
  }
  return out;
}

std::string baseURLWarning(const std::string& apiBase) {
  const std::string heartbeatURL = apiBase + std::string(kHeartbeatPath);
  // The heartbeat URL is tried so that the warning matches what the agent's first call would meet.
  if (auto req = base::newRequest("POST", heartbeatURL); !req) {
    return "the control-plane URL cannot carry a request: " + req.error().message;
  }
  base::Url url;
  // A URL that curl's parser rejects even with any scheme allowed gets no warning beyond this
  // point.
  if (url.set(heartbeatURL, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string scheme = url.part(CURLUPART_SCHEME);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" || loopbackHost(url.part(CURLUPART_HOST))) return {};
  return "the control plane " + apiBase +
         " is plain http:// to another host: the agent token travels unencrypted; use https://";
}

int checkConfigCommand(bool connect, CtlStreams& io) {
  const std::string file(kSettingsFile);
  std::string dir;
  // With a null buffer getcwd allocates the path, which is freed here. On failure dir stays empty
  // and the bare file name is used.
  if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
    dir = cwd;
    std::free(cwd);
  }
  // The file the agent reads from its working directory, named in full.
  const std::string path = dir.empty() ? file : (dir == "/" ? "/" : dir + "/") + file;
  const EnvFileReport report = loadEnvFileReport(path);
  if (report.read) {
    io.out += "settings file: " + path + "\n";
  } else if (report.missing) {
    io.out += "settings file: none found (looked for " + file + " in " + (dir.empty() ? "." : dir) + ")\n";
  } else {
    io.out += "settings file: not read: " + report.problem + "\n";
  }

  // These reads repeat configFromEnvironment's, so each value can be shown even when the agent
  // would not start.
  const std::string base = trimBaseURL(envOr(kBaseURLVar, kDefaultAPIBase));
  const std::string key(base::trimSpace(envOr(kKeyVar, "")));
  const std::string token(base::trimSpace(envOr(kTokenVar, "")));
  // The empty fallback separates an unset poll variable from one that fails to parse.
  const std::string pollText = envOr(kPollVar, "");
  const std::optional<std::chrono::milliseconds> poll = parsePollMS(pollText);

  io.out += std::string(kBaseURLVar) + ": " + base + " " +
            sourceText(report, kBaseURLVar, file, envOr(kBaseURLVar, "").empty()) + "\n";
  io.out += std::string(kKeyVar) + ": " + (key.empty() ? "missing" : key + " " + sourceText(report, kKeyVar, file, false)) + "\n";
  // The token itself is never printed, only its character count.
  io.out += std::string(kTokenVar) + ": " +
            (token.empty() ? "missing"
                           : std::to_string(characterCount(token)) + " characters " +
                                 sourceText(report, kTokenVar, file, false)) +
            "\n";
  // `!poll` marks the default both when the variable is unset and when it does not parse.
  io.out += std::string(kPollVar) + ": " + std::to_string(poll.value_or(kDefaultPoll).count()) + " ms " +
            sourceText(report, kPollVar, file, !poll) + "\n";

  for (const std::string& w : settingsFileWarnings(report, file)) warn(io, w);
  // Names the environment holds (with the file's lines now in it) that look
  // meant for the agent; those from the file were named above.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // Entries with an empty value are skipped, as the agent treats empty as unset.
    if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!unknownSetting(name)) continue;
    // Names that the file applied were already warned about by settingsFileWarnings, so they are
    // not repeated here.
    const bool fromFile = std::any_of(report.lines.begin(), report.lines.end(),
                                      [&](const EnvFileLine& l) { return l.applied && l.name == name; });
    if (!fromFile) warn(io, "environment: " + std::string(name) + " is not a setting of the agent");
  }
  // Only a present but unparsable value warns; an unset one quietly means the default.
  if (!pollText.empty() && !poll) {
    warn(io, std::string(kPollVar) + " \"" + pollText + "\" is not a whole number of milliseconds above 0; the agent waits " +
                 std::to_string(kDefaultPoll.count()) + " ms");
  }
  if (const std::string w = baseURLWarning(base); !w.empty()) warn(io, w);

  // The exit decision comes from configFromEnvironment itself, so the failure text is the agent's
  // own.
  auto cfg = configFromEnvironment();
  if (!cfg) {
    io.err += "load config failed: " + cfg.error().message + "\n";
    return kExitWouldStop;
  }
  io.out += "the agent would start\n";
  if (!connect) return kExitOK;

  // The client is built only when connecting, with the control plane's overall timeout.
  const base::HttpClient client(kControlPlaneTimeout);
  auto beat = heartbeat(client, *cfg);
  if (!beat) {
    io.err += "heartbeat failed: " + beat.error().message + "\n";
    return kExitUnreachable;
  }
  const wire::HeartbeatControl& c = beat->Control;
  // A server interval of 0 or less falls back to the configured poll: heartbeatIntervalMs=0 with
  // the default gives 10000 ms.
  const auto interval = c.HeartbeatIntervalMs > 0 ? std::chrono::milliseconds(c.HeartbeatIntervalMs) : cfg->PollMS;
  io.out += std::string("heartbeat: ok; enabled=") + (c.Enabled ? "true" : "false") +
            " monitoringEnabled=" + (c.MonitoringEnabled ? "true" : "false") +
            " heartbeatIntervalMs=" + std::to_string(c.HeartbeatIntervalMs) + "\n";
  // Both switches must be true for the line to say that jobs would be claimed.
  io.out += std::string("the agent would ") + (c.Enabled && c.MonitoringEnabled ? "claim jobs" : "not claim jobs") +
            " and wait " + std::to_string(interval.count()) + " ms when idle\n";
  return kExitOK;
}

}  // namespace agent
