/*
 * Implements run-job. runJobCommand parses the arguments, builds a job from a file, standard input
 * or --type and --set, seeds the environment from the settings file, and runs the job through
 * executeJob. It then writes the result into the caller's streams as compact JSON, indented JSON
 * or one plugin line. Argument and job errors go through a single path that reports on stderr, and
 * also on stdout when plugin output was asked for, and returns kExitJobUnusable. An optional
 * TimingRecorder lives only around executeJob, so it collects just that job's timings.
 */
#include "agent/ctl_run_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "agent/config.h"
#include "agent/ctl_timings.h"
#include "agent/dispatch.h"
#include "agent/wire.h"
#include "base/unique_fd.h"

namespace agent {

namespace {

// A job is a small object; more than this is not a job file.
constexpr size_t kMaxJobBytes = 16 << 20;

// Parsed options. file stays empty when no job file was named, and buildJob then reads standard
// input.
struct RunJobArgs {
  bool pretty = false;
  bool timings = false;
  bool plugin = false;
  std::optional<std::string> file;  // "-": standard input
  std::optional<std::string> type;
  std::optional<std::string> endpoint;
  std::vector<std::string> sets;
};

// A reason why the arguments cannot be used.
struct ArgsError {
  std::string message;
};

// "--name VALUE" or "--name=VALUE" at args[i]; advances i past the value.
// None when args[i] is not this option; an error when its value is missing.
std::optional<std::expected<std::string, ArgsError>> optionValue(std::span<const std::string> args, size_t& i,
                                                                 std::string_view name) {
  const std::string& a = args[i];
  if (a == name) {
    // The next argument is taken as the value even when it starts with "-", so "--type --pretty"
    // sets the type to "--pretty".
    if (i + 1 >= args.size()) return std::unexpected(ArgsError{std::string(name) + " needs a value"});
    return args[++i];
  }
  // A matching prefix alone is not enough: the character after the name must be "=", so "--typeX"
  // is not read as --type.
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::expected<RunJobArgs, ArgsError> parseArgs(std::span<const std::string> args) {
  RunJobArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked at the top of the pass after the file was set, so any argument after FILE, option or
    // not, fails; this is how options are kept before FILE.
    if (out.file) return std::unexpected(ArgsError{"nothing may follow the job file, found \"" + a + "\""});
    if (a == "--pretty") {
      out.pretty = true;
      continue;
    }
    if (a == "--timings") {
      out.timings = true;
      continue;
    }
    if (auto v = optionValue(args, i, "--format")) {
      if (!*v) return std::unexpected(v->error());
      if (**v != "json" && **v != "plugin") {
        return std::unexpected(ArgsError{"--format takes json or plugin, not \"" + **v + "\""});
      }
      out.plugin = **v == "plugin";
      continue;
    }
    if (auto v = optionValue(args, i, "--type")) {
      if (!*v) return std::unexpected(v->error());
      out.type = **v;
      continue;
    }
    if (auto v = optionValue(args, i, "--endpoint")) {
      if (!*v) return std::unexpected(v->error());
      out.endpoint = **v;
      continue;
    }
    if (auto v = optionValue(args, i, "--set")) {
      if (!*v) return std::unexpected(v->error());
      out.sets.push_back(**v);
      continue;
    }
    // A lone "-" is not an option: it falls through and names standard input as the file.
    if (a.size() > 1 && a[0] == '-') return std::unexpected(ArgsError{"unknown option \"" + a + "\""});
    out.file = a;
  }
  // These rules run after the loop, so they hold whatever order the options came in.
  if (out.type && out.file) return std::unexpected(ArgsError{"give either a job file or --type, not both"});
  if (!out.type && (out.endpoint || !out.sets.empty())) {
    return std::unexpected(ArgsError{"--endpoint and --set need --type"});
  }
  if (out.pretty && out.plugin) return std::unexpected(ArgsError{"--pretty goes with JSON output only"});
  return out;
}

// The bytes of `path` ("-": standard input), at most kMaxJobBytes.
base::Result<std::string> readJobText(const std::string& path) {
  const bool stdinPath = path == "-";
  base::UniqueFd owned;
  int fd = STDIN_FILENO;
  if (!stdinPath) {
    // The fd is owned here and closed on every return; standard input is never owned and stays
    // open.
    owned = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.valid()) return base::fail("cannot read the job file \"" + path + "\": " + std::strerror(errno));
    fd = owned.get();
  }
  const std::string name = stdinPath ? std::string("standard input") : "the job file \"" + path + "\"";
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("cannot read " + name + ": " + std::strerror(errno));
    }
    if (n == 0) return out;
    // Checked before appending, so exactly kMaxJobBytes (16 << 20) is accepted and one byte more
    // fails.
    if (out.size() + static_cast<size_t>(n) > kMaxJobBytes) {
      return base::fail("cannot read " + name + ": more than 16 MiB is not a job");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// With --type no file or standard input is read at all. The endpoint defaults to empty. Each --set
// is applied in order, so a later one for the same key overwrites an earlier one.
base::Result<jobs::Job> buildJob(const RunJobArgs& a) {
  jobs::Job job;
  if (a.type) {
    job.Type = *a.type;
    job.Endpoint = a.endpoint.value_or("");
    for (const std::string& s : a.sets) {
      if (auto st = applySetting(job.Config, s); !st) return std::unexpected(st.error());
    }
    return job;
  }
  auto text = readJobText(a.file.value_or("-"));
  if (!text) return std::unexpected(text.error());
  // A parse failure keeps the reader's message behind a fixed prefix.
  if (auto st = wire::readJob(*text, job); !st) return base::fail("cannot read the job: " + st.error().message);
  return job;
}

// Line breaks become blanks and "|" becomes U+00A6, so that a text fits in
// the status part of a plugin line.
std::string pluginText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte; this cannot split a UTF-8 character, because every byte of a multi-byte
  // sequence is above 0x7F.
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|') {
      out += "\xC2\xA6";
    } else {
      out += c;
    }
  }
  return out;
}

// Starts a new line indented by two blanks per depth; depth 2 gives four blanks.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

base::Json settingValue(std::string_view text) {
  auto node = base::parseJSONNode(text);
  // Anything that is not one JSON value, such as abc, is kept as the literal text.
  if (!node) return base::Json(std::string(text));
  return base::toJson(*node);
}

base::Status applySetting(base::Json& config, std::string_view assignment) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return base::fail("--set needs KEY=VALUE, not \"" + std::string(assignment) + "\"");
  // An empty key is refused, but an empty value is not: "k=" passes empty text to settingValue. In
  // "a=b=c" the key is "a" and the value is "b=c".
  if (eq == 0) return base::fail("--set needs a key before \"=\" in \"" + std::string(assignment) + "\"");
  // A config that is not an object, such as null, is replaced and its old content dropped.
  if (!config.is_object()) config = base::Json::object();
  config[std::string(assignment.substr(0, eq))] = settingValue(assignment.substr(eq + 1));
  return {};
}

std::string pluginLine(const jobs::ResultPayload& result, std::chrono::nanoseconds elapsed) {
  // Any status other than "success" counts as CRITICAL; no other state is produced.
  const bool ok = result.Status == "success";
  std::string line = ok ? "OK - " : "CRITICAL - ";
  line += pluginText(result.Summary);
  if (!ok) {
    // The tag and the reason are added only for failures, and only when present and non-empty.
    if (result.ErrorTag && !result.ErrorTag->empty()) line += " (" + pluginText(*result.ErrorTag) + ")";
    if (result.FailureReason && !result.FailureReason->empty()) line += ": " + pluginText(*result.FailureReason);
  }
  char perf[96];
  // For example, 1.5 ms elapsed prints " | time=0.001500s;;;".
  std::snprintf(perf, sizeof perf, " | time=%.6fs;;;", std::chrono::duration<double>(elapsed).count());
  line += perf;
  if (result.Metrics.is_object()) {
    const auto it = result.Metrics.find("responseBytes");
    // The size is added only for an integer responseBytes; a float or string value is skipped.
    if (it != result.Metrics.end() && it->is_number_integer()) {
      std::snprintf(perf, sizeof perf, " size=%lldB;;;", static_cast<long long>(it->get<int64_t>()));
      line += perf;
    }
  }
  line += "\n";
  return line;
}

std::string indentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // Bytes inside a string are copied unchanged. escaped remembers a backslash, so an escaped
    // quote does not end the string.
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty {} or [] stays on one line: the closer is copied and skipped here, so depth is
        // never raised for it.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(out, ++depth);
        }
        break;
      case '}':
      case ']':
        // Depth is lowered before the line break, so the closer lines up with its opener's line.
        // {"a":1} becomes "{", "  \"a\": 1", "}" on three lines.
        newline(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

int runJobCommand(std::span<const std::string> args, CtlStreams& io) {
  bool plugin = false;
  // The format is sniffed before parsing, so even an argument error is reported as a plugin line.
  // Unlike parseArgs, this scan also looks past the job file.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format=plugin" || (args[i] == "--format" && i + 1 < args.size() && args[i + 1] == "plugin")) {
      plugin = true;
    }
  }
  auto unusable = [&io, plugin](const std::string& why, bool usage) {
    if (plugin) io.out += "UNKNOWN - " + pluginText(why) + "\n";
    io.err += "host-agentctl run-job: " + why + "\n";
    if (usage) io.err += ctlUsage();
    return kExitJobUnusable;
  };

  auto parsed = parseArgs(args);
  // The usage text is added only for argument errors, not for a job that cannot be built.
  if (!parsed) return unusable(parsed.error().message, true);
  auto job = buildJob(*parsed);
  if (!job) return unusable(job.error().message, false);

  // The agent's environment: the settings file seeds it before any job runs.
  loadEnvFile(std::string(kSettingsFile));

  std::optional<TimingRecorder> recorder;
  // The recorder exists only around executeJob and is reset right after its report, so its
  // observers see only this job's calls.
  if (parsed->timings) recorder.emplace();
  const auto start = std::chrono::steady_clock::now();
  const jobs::ResultPayload result = executeJob(*job);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (recorder) {
    io.err += recorder->report(*job, elapsed);
    recorder.reset();
  }

  if (parsed->plugin) {
    io.out += pluginLine(result, elapsed);
  } else {
    auto body = wire::writeResultPayload(result);
    // A result that cannot be written still yields kExitJobUnusable, even though the job has run.
    if (!body) return unusable("cannot write the result: " + body.error().message, false);
    io.out += parsed->pretty ? indentJSON(*body) : *body;
  }
  return result.Status == "success" ? kExitJobSuccess : kExitJobFailed;
}

}  // namespace agent
