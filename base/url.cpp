/*
 * Wraps a libcurl URL handle in a move-only owner and resolves a URI reference against a base URL.
 * resolveReference uses a handle only to have libcurl accept or reject the base and the reference.
 * The text it returns is built separately: both strings are split into RFC 3986 components, and
 * the standard transform is applied through merge, removeDotSegments and recompose. Errors quote
 * the rejected text through parseError.
 */
#include "base/url.h"

#include <memory>
#include <optional>
#include <utility>

namespace base {

namespace {

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Bases of any scheme parse; the HTTP client refuses the ones it cannot
// fetch when the request is built, with its own text.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME;

// The text is shown without a password it may hold.
Error parseError(std::string_view text, CURLUcode code) {
  std::string msg = "parse \"";
  msg += redactUrl(text);
  msg += "\": ";
  msg += curl_url_strerror(code);
  return Error{std::move(msg)};
}

// The five components of a URI reference (RFC 3986, appendix B); absent
// components are nullopt, an empty path is "".
struct Components {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Components split(std::string_view s) {
  Components c;
  // A scheme exists only when a colon comes before any slash, question mark or hash and is not the
  // first byte. So "g:h" has scheme "g", while "./g:h" and ":x" have none.
  const size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    c.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    const size_t end = s.find_first_of("/?#", 2);
    // For example, "//host/p?q" gives authority "host" and leaves "/p?q".
    c.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t pathEnd = s.find_first_of("?#");
  c.path = s.substr(0, pathEnd);
  s.remove_prefix(pathEnd == std::string_view::npos ? s.size() : pathEnd);
  if (s.starts_with('?')) {
    const size_t hash = s.find('#');
    // A query keeps everything up to the first hash, so "?#f" has a present but empty query, which
    // is distinct from an absent one.
    c.query = s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (s.starts_with('#')) c.fragment = s.substr(1);
  return c;
}

// remove_dot_segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto dropLastSegment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each pass consumes part of in, so the loop ends. For "/a/b/c/./../../g", the segments "/a",
  // "/b" and "/c" are copied and "/./" becomes "/". Each "/../" then drops one copied segment, and
  // "/g" is copied, giving "/a/g".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = in.substr(0, 1);
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = in.substr(0, 1);
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// merge (RFC 3986, 5.2.3).
std::string merge(const Components& base, std::string_view refPath) {
  if (base.authority && base.path.empty()) return "/" + std::string(refPath);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(refPath);
  // Keeps the base path through its last slash and replaces what follows. Base path "/b/c/d;p"
  // with "g" gives "/b/c/g".
  std::string out(base.path.substr(0, slash + 1));
  out.append(refPath);
  return out;
}

// Blanks and bytes outside ASCII, which a URL cannot hold as they are,
// percent-encoded (lower-case hex digits, as libcurl writes them).
std::string encodeUnsafe(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes other than these, including %, are copied unchanged, so an existing escape stays as
    // written. The UTF-8 of ä becomes "%c3%a4".
    if (b == ' ' || b >= 0x80) {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Component recomposition (RFC 3986, 5.3).
std::string recompose(std::optional<std::string_view> scheme, std::optional<std::string_view> authority,
                      std::string_view path, std::optional<std::string_view> query,
                      std::optional<std::string_view> fragment) {
  std::string out;
  if (scheme) {
    out.append(*scheme);
    out.push_back(':');
  }
  if (authority) {
    out += "//";
    out.append(*authority);
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

// curl_url may give null, and the members check h_ before each libcurl call.
Url::Url() : h_(curl_url()) {}

Url::~Url() {
  if (h_ != nullptr) curl_url_cleanup(h_);
}

// The moved-from object holds null, so its destructor frees nothing.
Url::Url(Url&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (h_ != nullptr) curl_url_cleanup(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

CURLUcode Url::set(const std::string& text, unsigned int flags) {
  return h_ == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(h_, CURLUPART_URL, text.c_str(), flags);
}

CURLUcode Url::setPart(CURLUPart which, const char* value, unsigned int flags) {
  return h_ == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(h_, which, value, flags);
}

bool Url::part(CURLUPart which, std::string& out, unsigned int flags) const {
  char* raw = nullptr;
  if (h_ == nullptr || curl_url_get(h_, which, &raw, flags) != CURLUE_OK) return false;
  // libcurl allocated the text, and CurlString frees it with curl_free after it is copied into
  // out.
  CurlString owned(raw);
  out.assign(owned.get());
  return true;
}

std::string Url::part(CURLUPart which) const {
  std::string out;
  // A failure leaves out empty, so an absent part and an empty one look the same.
  part(which, out);
  return out;
}

Result<std::string> resolveReference(std::string_view base, std::string_view ref) {
  Url u;
  if (u.get() == nullptr) return fail("parse: out of memory");
  // Parsing the base both checks it and gives the handle a URL for the reference to be resolved
  // against.
  if (const CURLUcode rc = u.set(std::string(base), kUrlFlags); rc != CURLUE_OK) {
    return std::unexpected(parseError(base, rc));
  }
  const Components r = split(ref);
  // libcurl judges what a reference may hold, except for one with a scheme
  // and no authority ("g:h"), which it cannot parse at all; such a one only
  // has to be free of blanks and control bytes.
  if (r.scheme && !r.authority) {
    if (hasControlByte(ref)) return std::unexpected(parseError(ref, CURLUE_MALFORMED_INPUT));
  } else if (!ref.empty()) {
    // Only the return code is used; the URL libcurl resolved is never read back.
    if (const CURLUcode rc = u.set(std::string(ref), kUrlFlags); rc != CURLUE_OK) {
      return std::unexpected(parseError(ref, rc));
    }
  }

  // Transform references (RFC 3986, 5.2.2, strict: a scheme in the
  // reference always makes it absolute).
  if (r.scheme) return recompose(r.scheme, r.authority, removeDotSegments(r.path), r.query, r.fragment);
  const std::string path = encodeUnsafe(r.path);
  const std::optional<std::string> query = r.query ? std::optional(encodeUnsafe(*r.query)) : std::nullopt;
  const std::optional<std::string> fragment = r.fragment ? std::optional(encodeUnsafe(*r.fragment)) : std::nullopt;
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  // The base is split as the caller wrote it, not as libcurl normalised it.
  const Components b = split(base);
  if (r.authority) return recompose(b.scheme, r.authority, removeDotSegments(path), view(query), view(fragment));
  // With no path, the base path stays, and so does the base query unless the reference has one,
  // even an empty one. The fragment always comes from the reference.
  if (path.empty()) return recompose(b.scheme, b.authority, b.path, r.query ? view(query) : b.query, view(fragment));
  if (path.front() == '/') return recompose(b.scheme, b.authority, removeDotSegments(path), view(query), view(fragment));
  return recompose(b.scheme, b.authority, removeDotSegments(merge(b, path)), view(query), view(fragment));
}

}  // namespace base
