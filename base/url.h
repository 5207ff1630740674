// URLs: the one owner of a libcurl URL handle, and resolution of a
// reference against a base URL.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owner of one libcurl URL handle (move-only; a handle that could not be
// made reports CURLUE_OUT_OF_MEMORY on every set).
class Url {
 public:
  Url();
  ~Url();
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  CURLU* get() const { return h_; }
  // Parses `text` as a whole URL (or, on a handle already holding a URL, as
  // a reference resolved against it) with libcurl's `flags`.
  CURLUcode set(const std::string& text, unsigned int flags);
  // Sets or (with nullptr) clears one part.
  CURLUcode setPart(CURLUPart which, const char* value, unsigned int flags = 0);
  // One part, or the empty text when it is absent.
  std::string part(CURLUPart which) const;
  // One part; false when it is absent or cannot be given.
  bool part(CURLUPart which, std::string& out, unsigned int flags = 0) const;

 private:
  CURLU* h_;
};

// Resolves the URI reference `ref` against the absolute URL `base` as a
// browser or any RFC 3986 client would: an absolute path replaces the base
// path and drops its query, a relative path replaces the last segment of the
// base path, a query alone keeps the base path, a fragment alone or the
// empty reference gives the base itself, a whole URL (or "//host/...")
// replaces the base; dot segments are removed. Characters a URL cannot hold
// (blanks, non-ASCII) in a relative reference are percent-encoded.
// Errors: `parse "TEXT": <cause>` naming the base or the reference that
// cannot be parsed.
[[nodiscard]] Result<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace base
