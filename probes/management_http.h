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

// One GET of `path` resolved against `base`, with the Basic authorization of
// the job settings `config` (only when the resolved URL's host is the host
// of `base` or one of its subdomains, port ignored), sent with `client` (whose overall limit covers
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
