// HTTP Basic authorization taken from the job settings.
#pragma once

#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"

namespace jobs {

// Reads "authUsername" and "authPassword" with stringValue (trimmed, empty
// fallback). When both are non-empty, sets the header "Authorization" to
// "Basic " + base64(user + ":" + password), replacing any earlier value;
// otherwise leaves the request untouched.
void applyBasicAuth(base::HttpRequest& req, const base::Json& config);

// Standard Base64 (RFC 4648, section 4) with "=" padding.
std::string base64Encode(std::string_view bytes);

}  // namespace jobs
