/*
 * Sends the agent's control-plane calls, each through doJSON. doJSON builds the request to APIBase
 * plus the path with the JSON content type and token header, and caps the answer at
 * kMaxAnswerBytes. It turns transport, body-read, limit and HTTP-status failures into errors
 * before a reader sees the body. postForAnswer serializes a body and binds a wire reader to a
 * fresh answer record for heartbeat and claimJob. submitResult posts without reading any answer.
 */
#include "agent/control_plane.h"

#include <cstdio>

#include "base/host.h"
#include "base/text.h"

namespace agent {

namespace {

std::string answerLimitText() {
  char text[96];
  // The text is built at run time so that it carries the real limit.
  std::snprintf(text, sizeof text, "control-plane answer exceeds the limit of %zu bytes", kMaxAnswerBytes);
  return text;
}

// Posts `body` to `path` and reads the answer into a fresh `Answer` with
// `read`; the record is returned only when the whole call succeeded.
template <class Answer>
base::Result<Answer> postForAnswer(const base::HttpClient& client, const AgentConfig& cfg, std::string_view path,
                                   const base::Json& body,
                                   base::Status (*read)(std::string_view, Answer&)) {
  auto text = base::writeJSON(body);
  if (!text) return std::unexpected(text.error());
  Answer answer;
  // The lambda holds answer by reference; doJSON uses it only during the call below, while answer
  // is alive.
  const BodyReader reader = [&answer, read](std::string_view received) { return read(received, answer); };
  if (auto s = doJSON(client, cfg, "POST", path, std::move(*text), &reader); !s) return std::unexpected(s.error());
  return answer;
}

}  // namespace

base::Status doJSON(const base::HttpClient& client, const AgentConfig& cfg, std::string_view method,
                    std::string_view path, std::optional<std::string> body, const BodyReader* out) {
  auto req = base::newRequest(std::string(method), cfg.APIBase + std::string(path), std::move(body));
  if (!req) return std::unexpected(req.error());
  req->setHeader("Content-Type", "application/json");
  req->setHeader(kTokenHeader, cfg.Token);
  auto resp = client.send(*req, kMaxAnswerBytes, kMaxAnswerBytes);
  if (!resp) return std::unexpected(resp.error());
  // The order matters: a failed body read is reported first, then truncation, then the status. A
  // truncated error page therefore reports the limit, not its HTTP status.
  if (resp->bodyError) return std::unexpected(*resp->bodyError);
  if (resp->truncated) return base::fail(answerLimitText());
  if (resp->status >= 400) return base::fail(base::statusErrorText(resp->status, resp->body));
  // An empty body with a success status leaves the answer record at its defaults and counts as
  // success.
  if (out != nullptr && !resp->body.empty()) return (*out)(resp->body);
  return {};
}

base::Result<wire::HeartbeatResponse> heartbeat(const base::HttpClient& client, const AgentConfig& cfg) {
  return postForAnswer(client, cfg, kHeartbeatPath, wire::heartbeatBody(cfg.AgentKey, base::hostname()),
                       &wire::readHeartbeatResponse);
}

base::Result<wire::ClaimResponse> claimJob(const base::HttpClient& client, const AgentConfig& cfg) {
  return postForAnswer(client, cfg, kClaimPath, wire::claimBody(cfg.AgentKey), &wire::readClaimResponse);
}

base::Status submitResult(const base::HttpClient& client, const AgentConfig& cfg, const std::string& runID,
                          const jobs::ResultPayload& result) {
  auto body = wire::writeResultPayload(result);
  if (!body) return std::unexpected(body.error());
  // The run id is joined into the path unescaped.
  return doJSON(client, cfg, "POST", "/api/monitoring/agent/jobs/" + runID + "/result", std::move(*body), nullptr);
}

}  // namespace agent
