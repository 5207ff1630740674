#include "agent/control_plane.h"

#include "base/host.h"
#include "base/text.h"

namespace agent {

base::Status doJSON(const base::HttpClient& client, const AgentConfig& cfg, std::string_view method,
                    std::string_view path, std::optional<std::string> body, const BodyReader* out) {
  auto req = base::newRequest(std::string(method), cfg.APIBase + std::string(path), std::move(body));
  if (!req) return std::unexpected(req.error());
  req->setHeader("Content-Type", "application/json");
  req->setHeader(kTokenHeader, cfg.Token);
  auto resp = client.send(*req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->bodyError) return std::unexpected(*resp->bodyError);
  if (resp->status >= 400) return base::fail(base::statusErrorText(resp->status, resp->body));
  if (out != nullptr && !resp->body.empty()) return (*out)(resp->body);
  return {};
}

base::Result<wire::HeartbeatResponse> heartbeat(const base::HttpClient& client, const AgentConfig& cfg) {
  auto body = base::writeJSON(wire::heartbeatBody(cfg.AgentKey, base::hostname()));
  if (!body) return std::unexpected(body.error());
  wire::HeartbeatResponse answer;
  const BodyReader reader = [&answer](std::string_view text) { return wire::readHeartbeatResponse(text, answer); };
  if (auto s = doJSON(client, cfg, "POST", kHeartbeatPath, std::move(*body), &reader); !s) {
    return std::unexpected(s.error());
  }
  return answer;
}

base::Result<wire::ClaimResponse> claimJob(const base::HttpClient& client, const AgentConfig& cfg) {
  auto body = base::writeJSON(wire::claimBody(cfg.AgentKey));
  if (!body) return std::unexpected(body.error());
  wire::ClaimResponse answer;
  const BodyReader reader = [&answer](std::string_view text) { return wire::readClaimResponse(text, answer); };
  if (auto s = doJSON(client, cfg, "POST", kClaimPath, std::move(*body), &reader); !s) {
    return std::unexpected(s.error());
  }
  return answer;
}

base::Status submitResult(const base::HttpClient& client, const AgentConfig& cfg, const std::string& runID,
                          const jobs::ResultPayload& result) {
  auto body = wire::writeResultPayload(result);
  if (!body) return std::unexpected(body.error());
  return doJSON(client, cfg, "POST", "/api/monitoring/agent/jobs/" + runID + "/result", std::move(*body), nullptr);
}

}  // namespace agent
