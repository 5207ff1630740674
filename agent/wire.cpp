#include "agent/wire.h"

#include <functional>
#include <initializer_list>
#include <span>

namespace wire {

namespace {

using base::JsonNode;
using Kind = JsonNode::Kind;

// Letter-case-insensitive key comparison with Unicode simple folding for the
// letters that occur in the agent's keys: ASCII, plus the Kelvin sign (k) and
// the long s (s), which fold to ASCII letters.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct Field {
  std::string_view key;
  std::function<base::Status(JsonNode&, const std::string& path)> apply;
};

// What the readers build of an answer: the values of the fields below, and
// of each container in a field that wants another type only its kind (for
// the error text). Everything else is skipped unbuilt.
bool keyNames(std::string_view key, std::initializer_list<std::string_view> names) {
  const std::string folded = foldKey(key);
  for (std::string_view name : names) {
    if (foldKey(name) == folded) return true;
  }
  return false;
}

constexpr base::JsonFilter kScalar{base::JsonFilter::Keep::Kind, nullptr};
constexpr base::JsonFilter kSettings{base::JsonFilter::Keep::Value, nullptr};

const base::JsonFilter* controlMember(std::string_view key) {
  return keyNames(key, {"enabled", "monitoringEnabled", "logIngestEnabled", "proactivePushEnabled",
                        "heartbeatIntervalMs"})
             ? &kScalar
             : nullptr;
}
constexpr base::JsonFilter kControl{base::JsonFilter::Keep::Fields, &controlMember};

const base::JsonFilter* heartbeatMember(std::string_view key) {
  if (keyNames(key, {"ok"})) return &kScalar;
  return keyNames(key, {"control"}) ? &kControl : nullptr;
}
constexpr base::JsonFilter kHeartbeat{base::JsonFilter::Keep::Fields, &heartbeatMember};

const base::JsonFilter* jobMember(std::string_view key) {
  if (keyNames(key, {"config"})) return &kSettings;
  return keyNames(key, {"runId", "traceId", "targetId", "targetName", "serviceKey", "type", "endpoint"}) ? &kScalar
                                                                                                        : nullptr;
}
constexpr base::JsonFilter kJob{base::JsonFilter::Keep::Fields, &jobMember};

const base::JsonFilter* claimMember(std::string_view key) { return keyNames(key, {"job"}) ? &kJob : nullptr; }
constexpr base::JsonFilter kClaim{base::JsonFilter::Keep::Fields, &claimMember};

base::Error typeError(const JsonNode& value, const std::string& path, std::string_view want) {
  return base::Error{"json: cannot read " + std::string(base::jsonKindName(value.kind)) +
                     " into field " + path + " of type " + std::string(want)};
}

base::Status applyObject(JsonNode& node, const std::string& prefix,
                         std::span<const Field> fields) {
  for (auto& [key, value] : node.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      const std::string folded = foldKey(key);
      for (const Field& f : fields) {
        if (foldKey(f.key) == folded) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    const std::string path = prefix.empty() ? std::string(match->key) : prefix + "." + std::string(match->key);
    if (auto s = match->apply(value, path); !s) return s;
  }
  return {};
}

Field boolField(std::string_view key, bool& target) {
  return {key, [&target](JsonNode& v, const std::string& path) -> base::Status {
            if (v.kind == Kind::Null) return {};
            if (v.kind != Kind::Bool) return std::unexpected(typeError(v, path, "boolean"));
            target = v.boolean;
            return {};
          }};
}

Field intField(std::string_view key, int64_t& target) {
  return {key, [&target](JsonNode& v, const std::string& path) -> base::Status {
            if (v.kind == Kind::Null) return {};
            if (v.kind != Kind::Number) return std::unexpected(typeError(v, path, "integer"));
            if (!v.isInt64) {
              return base::fail("json: cannot read number " + base::defaultNumberText(v.number) +
                                " into field " + path + " of type integer");
            }
            target = v.int64;
            return {};
          }};
}

Field stringField(std::string_view key, std::string& target) {
  return {key, [&target](JsonNode& v, const std::string& path) -> base::Status {
            if (v.kind == Kind::Null) return {};
            if (v.kind != Kind::String) return std::unexpected(typeError(v, path, "string"));
            target = std::move(v.string);
            return {};
          }};
}

base::Status readControl(JsonNode& v, const std::string& path, HeartbeatControl& c) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Object) return std::unexpected(typeError(v, path, "object"));
  const Field fields[] = {
      boolField("enabled", c.Enabled),
      boolField("monitoringEnabled", c.MonitoringEnabled),
      boolField("logIngestEnabled", c.LogIngestEnabled),
      boolField("proactivePushEnabled", c.ProactivePushEnabled),
      intField("heartbeatIntervalMs", c.HeartbeatIntervalMs),
  };
  return applyObject(v, path, fields);
}

base::Status readJobNode(JsonNode& v, const std::string& path, std::optional<Job>& slot) {
  if (v.kind != Kind::Object) return std::unexpected(typeError(v, path, "object"));
  // A repeated "job" key fills the same record again, as with any other field.
  if (!slot) slot.emplace();
  Job& job = *slot;
  const Field fields[] = {
      stringField("runId", job.RunID),
      stringField("traceId", job.TraceID),
      stringField("targetId", job.TargetID),
      stringField("targetName", job.TargetName),
      stringField("serviceKey", job.ServiceKey),
      stringField("type", job.Type),
      stringField("endpoint", job.Endpoint),
      {"config",
       [&job](JsonNode& c, const std::string& p) -> base::Status {
         if (c.kind == Kind::Null) {
           job.Config = nullptr;
           return {};
         }
         if (c.kind != Kind::Object) return std::unexpected(typeError(c, p, "object"));
         // Each occurrence adds its keys to the settings; later values win.
         if (!job.Config.is_object() || job.Config.empty()) {
           job.Config = std::move(c.value);
           return {};
         }
         for (auto& [key, member] : c.value.items()) job.Config[key] = std::move(member);
         return {};
       }},
  };
  return applyObject(v, path, fields);
}

base::Status readTop(std::string_view body, std::string_view record, const base::JsonFilter& filter,
                     std::span<const Field> fields) {
  base::JsonBudget budget(kKeptAnswerLimit);
  auto node = base::parseJSONNode(body, filter, budget);
  if (!node) return std::unexpected(node.error());
  if (node->kind == Kind::Null) return {};
  if (node->kind != Kind::Object) {
    return base::fail("json: cannot read " + std::string(base::jsonKindName(node->kind)) + " into " +
                      std::string(record));
  }
  return applyObject(*node, "", fields);
}

void appendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    base::appendJSONString(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

base::Result<std::string> writeResultPayload(const ResultPayload& r) {
  std::string out = "{\"status\":";
  base::appendJSONString(out, r.Status);
  out += ",\"errorTag\":";
  appendOptional(out, r.ErrorTag);
  out += ",\"summary\":";
  base::appendJSONString(out, r.Summary);
  out += ",\"failureReason\":";
  appendOptional(out, r.FailureReason);
  out += ",\"metrics\":";
  if (auto s = base::appendJSON(out, r.Metrics); !s) return std::unexpected(s.error());
  out += ",\"details\":";
  if (auto s = base::appendJSON(out, r.Details); !s) return std::unexpected(s.error());
  out += ",\"logExcerpt\":";
  appendOptional(out, r.LogExcerpt);
  out += "}";
  return out;
}

base::Status readHeartbeatResponse(std::string_view body, HeartbeatResponse& out) {
  const Field fields[] = {
      boolField("ok", out.OK),
      {"control", [&out](JsonNode& v, const std::string& p) { return readControl(v, p, out.Control); }},
  };
  return readTop(body, "HeartbeatResponse", kHeartbeat, fields);
}

base::Status readClaimResponse(std::string_view body, ClaimResponse& out) {
  const Field fields[] = {
      {"job", [&out](JsonNode& v, const std::string& p) -> base::Status {
         if (v.kind == Kind::Null) {
           // null sets the field back to its default: no job.
           out.Job.reset();
           return {};
         }
         return readJobNode(v, p, out.Job);
       }},
  };
  return readTop(body, "ClaimResponse", kClaim, fields);
}

base::Status readJob(std::string_view body, Job& out) {
  base::JsonBudget budget(kKeptAnswerLimit);
  auto node = base::parseJSONNode(body, kJob, budget);
  if (!node) return std::unexpected(node.error());
  if (node->kind != Kind::Object) {
    return base::fail("json: cannot read " + std::string(base::jsonKindName(node->kind)) + " into Job");
  }
  std::optional<Job> slot(std::move(out));
  auto s = readJobNode(*node, "", slot);
  out = std::move(*slot);
  return s;
}

Json heartbeatBody(const std::string& agentKey, const std::string& host) {
  Json meta = Json::object();
  meta["arch"] = std::string(buildArch());
  Json body = Json::object();
  body["agentKey"] = agentKey;
  body["host"] = host;
  body["platform"] = std::string(buildPlatform());
  body["version"] = std::string(kAgentVersion);
  body["meta"] = std::move(meta);
  return body;
}

Json claimBody(const std::string& agentKey) {
  Json body = Json::object();
  body["agentKey"] = agentKey;
  return body;
}

std::string_view buildPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace wire
