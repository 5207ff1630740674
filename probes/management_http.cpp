#include "probes/management_http.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "base/text.h"
#include "jobs/basic_auth.h"

namespace probes {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// Bases of any scheme parse; the HTTP client refuses the ones it cannot
// fetch when the request is built, with its own text.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

base::Error parseError(std::string_view text, CURLUcode code) {
  std::string msg = "parse \"";
  msg.append(text);
  msg += "\": ";
  msg += curl_url_strerror(code);
  return base::Error{std::move(msg)};
}

base::Result<std::string> urlText(CURLU* u, std::string_view source) {
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::unique_ptr<char, CurlStringDeleter> owned(out);
  if (rc != CURLUE_OK) return std::unexpected(parseError(source, rc));
  return std::string(out);
}

// The text has a query component ("?" before any "#") and it is empty.
bool hasEmptyQuery(std::string_view text) {
  const size_t q = text.substr(0, text.find('#')).find('?');
  return q != std::string_view::npos && (q + 1 == text.size() || text[q + 1] == '#');
}

}  // namespace

base::Result<std::string> resolveReference(std::string_view base, std::string_view ref) {
  UrlHandle u(curl_url());
  if (!u) return base::fail("parse: out of memory");
  const std::string baseText(base);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), kUrlFlags); rc != CURLUE_OK) {
    return std::unexpected(parseError(base, rc));
  }
  // libcurl resolves an empty reference or a lone fragment like a relative
  // path (dropping the last segment and the query); both stand for the base
  // document itself, so only the fragment changes.
  const bool sameDocument = ref.empty() || ref.front() == '#';
  if (sameDocument) {
    const std::string fragment(ref.empty() ? std::string_view() : ref.substr(1));
    const CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_FRAGMENT, ref.empty() ? nullptr : fragment.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(parseError(ref, rc));
  } else {
    const std::string refText(ref);
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, refText.c_str(), kUrlFlags); rc != CURLUE_OK) {
      return std::unexpected(parseError(ref, rc));
    }
  }
  const std::string_view source = sameDocument ? base : ref;
  // libcurl drops a query that is present but empty ("x?"); the resolved
  // URL keeps it, and so does the request line.
  if (!hasEmptyQuery(source)) return urlText(u.get(), source);
  std::string fragment;
  if (char* raw = nullptr; curl_url_get(u.get(), CURLUPART_FRAGMENT, &raw, 0) == CURLUE_OK) {
    fragment = raw;
    curl_free(raw);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  }
  auto url = urlText(u.get(), source);
  if (!url) return url;
  *url += '?';
  if (!fragment.empty()) *url += "#" + fragment;
  return url;
}

base::Result<Json> fetchJSON(const base::HttpClient& client, std::string_view base, std::string_view path,
                             const Json& config) {
  auto url = resolveReference(base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto req = base::newRequest("GET", std::move(*url));
  if (!req) return std::unexpected(std::move(req.error()));
  jobs::applyBasicAuth(*req, config);

  auto resp = client.send(*req, base::kNoBodyLimit, kErrorBodyLimit);
  if (!resp) return std::unexpected(std::move(resp.error()));

  // A failed read only shortens the text.
  if (resp->status >= 400) return base::fail(base::statusErrorText(resp->status, resp->body));
  auto value = base::parseFirstJSON(resp->body);
  if (value) return value;
  // A value cut short by a failed read reports the read failure, as a
  // reader pulling from the connection would.
  if (resp->bodyError) return std::unexpected(std::move(*resp->bodyError));
  return value;
}

int64_t arrayLen(const Json& value) { return value.is_array() ? static_cast<int64_t>(value.size()) : 0; }

Json firstItems(const Json& value, size_t limit) {
  if (!value.is_array() || value.size() <= limit) return value;
  Json out = Json::array();
  for (size_t i = 0; i < limit; ++i) out.push_back(value[i]);
  return out;
}

}  // namespace probes
