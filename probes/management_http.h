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

// Decoded bytes read of one answer (gzip counts as it decodes); an answer
// whose first JSON value does not end within them fails with
// `Get "URL": answer body exceeds the limit of 33554432 bytes`.
inline constexpr size_t kAnswerBodyLimit = size_t{32} << 20;

// Memory the values a job keeps from all its answers may take
// (base::JsonBudget units); past it the request fails with "json: values to
// keep exceed the limit of 33554432 bytes".
inline constexpr size_t kKeptValuesLimit = size_t{32} << 20;

// One GET of `path` resolved against `base`, with the Basic authorization of
// the job settings `config` (only when the resolved URL's host is the host
// of `base` or one of its subdomains, port ignored), sent with `client`
// (whose overall limit covers the request). Reads the first JSON value at
// the front of the body (what follows it is ignored), keeping what `keep`
// asks for (FirstItems: the first `items` elements of a top-level array,
// whose elements are all counted) and charging it to `budget`. An answer
// with a status of 400 or more is the error "HTTP_<status>: <text>", the
// text being at most kErrorBodyLimit bytes of the body with white space
// removed from both ends. Other errors carry the
// text of the URL parser, the HTTP client or the JSON reader unchanged.
[[nodiscard]] base::Result<base::KeptJson> fetchJSON(const base::HttpClient& client, std::string_view base,
                                                     std::string_view path, const Json& config, base::JsonKeep keep,
                                                     size_t items, base::JsonBudget& budget);

// The same, keeping the whole document within a budget of its own.
[[nodiscard]] base::Result<Json> fetchJSON(const base::HttpClient& client, std::string_view base,
                                           std::string_view path, const Json& config);

// Reads the answer body `body` (cut at kAnswerBodyLimit when `truncated`)
// as fetchJSON does; `url` names the answer in the error of a value that
// does not end before the cut.
[[nodiscard]] base::Result<base::KeptJson> readAnswer(std::string_view body, bool truncated, std::string_view url,
                                                      base::JsonKeep keep, size_t items, base::JsonBudget& budget);

// The element count of an array; 0 for any other value.
int64_t arrayLen(const Json& value);

// An array cut to its first `limit` elements; any other value unchanged.
Json firstItems(const Json& value, size_t limit);

}  // namespace probes
