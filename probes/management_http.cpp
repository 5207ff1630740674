#include "probes/management_http.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "jobs/basic_auth.h"

namespace probes {

namespace {

// The host of an absolute URL, or the empty text when it has none.
std::string hostOf(const std::string& url) {
  base::Url parsed;
  if (parsed.set(url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::string();
  return parsed.part(CURLUPART_HOST);
}

}  // namespace

base::Result<base::KeptJson> readAnswer(std::string_view body, bool truncated, std::string_view url,
                                        base::JsonKeep keep, size_t items, base::JsonBudget& budget) {
  bool endOfInput = false;
  auto doc = base::readFirstJSON(body, keep, items, budget, &endOfInput);
  if (doc || !truncated || !endOfInput) return doc;
  char limit[64];
  std::snprintf(limit, sizeof limit, "answer body exceeds the limit of %zu bytes", kAnswerBodyLimit);
  return base::fail("Get \"" + std::string(url) + "\": " + limit);
}

base::Result<base::KeptJson> fetchJSON(const base::HttpClient& client, std::string_view base, std::string_view path,
                                       const Json& config, base::JsonKeep keep, size_t items,
                                       base::JsonBudget& budget) {
  auto url = base::resolveReference(base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  // A path setting that names a whole URL (or "//host/...") may point
  // anywhere: the job's credentials go only to the endpoint's host and its
  // subdomains, as they do along redirects.
  const bool credentialsAllowed = base::sameOrSubdomain(hostOf(*url), hostOf(std::string(base)));
  auto req = base::newRequest("GET", std::move(*url));
  if (!req) return std::unexpected(std::move(req.error()));
  if (credentialsAllowed) jobs::applyBasicAuth(*req, config);

  auto resp = client.send(*req, kAnswerBodyLimit, kErrorBodyLimit);
  if (!resp) return std::unexpected(std::move(resp.error()));

  // A failed read only shortens the text.
  if (resp->status >= 400) return base::fail(base::statusErrorText(resp->status, resp->body));
  auto doc = readAnswer(resp->body, resp->truncated, resp->url, keep, items, budget);
  if (doc) return doc;
  // A value cut short by a failed read reports the read failure, as a
  // reader pulling from the connection would.
  if (resp->bodyError) return std::unexpected(std::move(*resp->bodyError));
  return doc;
}

base::Result<Json> fetchJSON(const base::HttpClient& client, std::string_view base, std::string_view path,
                             const Json& config) {
  base::JsonBudget budget(kKeptValuesLimit);
  auto doc = fetchJSON(client, base, path, config, base::JsonKeep::Whole, 0, budget);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(doc->value);
}

int64_t arrayLen(const Json& value) { return value.is_array() ? static_cast<int64_t>(value.size()) : 0; }

Json firstItems(const Json& value, size_t limit) {
  if (!value.is_array() || value.size() <= limit) return value;
  Json out = Json::array();
  for (size_t i = 0; i < limit; ++i) out.push_back(value[i]);
  return out;
}

}  // namespace probes
