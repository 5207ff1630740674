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

// Resolves the URI reference `ref` against the absolute URL `base` exactly
// as RFC 3986 section 5.2 does it (strict: a reference with a scheme is
// absolute; merge of paths; remove_dot_segments), composing the result from
// the texts as given: an absolute path replaces the base path and drops its
// query, a relative path replaces the last segment of the base path, a query
// alone keeps the base path, the empty reference gives the base without its
// fragment, "//host/..." or a whole URL replaces the base; empty queries,
// fragments and path segments are kept. Blanks and non-ASCII bytes in the
// path, query and fragment of a reference without scheme are percent-encoded
// (%20, %c3%a4). libcurl judges whether the base and the reference are
// usable; a reference with a scheme and no authority ("g:h") only must hold
// no blank or control byte.
// Errors: `parse "TEXT": <libcurl's text>` naming the base or the reference (a
// password in it shown as "xxxxx").
[[nodiscard]] Result<std::string> resolveReference(std::string_view base, std::string_view ref);

}  // namespace base
