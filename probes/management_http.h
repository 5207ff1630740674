// Reading JSON documents from a service's HTTP management interface, shared
// by the RabbitMQ and Elasticsearch probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace probes {

using base::Json;

// Error bodies of answers with a status of 400 or more are cut to this many
// bytes before they go into the error text.
inline constexpr size_t kErrorBodyLimit = 16384;

// Resolves the URI reference `ref` against the absolute URL `base` as a
// browser or any RFC 3986 client would: an absolute path replaces the base
// path and drops its query, a relative path replaces the last segment of the
// base path, a query alone keeps the base path, a fragment alone or the
// empty reference gives the base itself, a whole URL (or "//host/...")
// replaces the base; dot segments are removed. Characters a URL cannot hold
// (blanks, non-ASCII) in a relative reference are percent-encoded.
// Errors: `parse "TEXT": <cause>` naming the base or the reference that
// cannot be parsed.
[[nodiscard]] base::Result<std::string> resolveReference(std::string_view base, std::string_view ref);

// One GET of `path` resolved against `base`, with the Basic authorization of
// the job settings `config`, sent with `client` (whose overall limit covers
// the request). Returns the first JSON value at the front of the body; what
// follows it is ignored. An answer with a status of 400 or more is the error
// "HTTP_<status>: <text>", the text being at most kErrorBodyLimit bytes of
// the body with white space removed from both ends. Other errors carry the
// text of the URL parser, the HTTP client or the JSON reader unchanged.
[[nodiscard]] base::Result<Json> fetchJSON(const base::HttpClient& client, std::string_view base,
                                           std::string_view path, const Json& config);

// The element count of an array; 0 for any other value.
int64_t arrayLen(const Json& value);

// An array cut to its first `limit` elements; any other value unchanged.
Json firstItems(const Json& value, size_t limit);

}  // namespace probes
