#include "base/url.h"

#include <memory>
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

Error parseError(std::string_view text, CURLUcode code) {
  std::string msg = "parse \"";
  msg.append(text);
  msg += "\": ";
  msg += curl_url_strerror(code);
  return Error{std::move(msg)};
}

Result<std::string> urlText(const Url& u, std::string_view source) {
  char* out = nullptr;
  const CURLUcode rc = u.get() == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  CurlString owned(out);
  if (rc != CURLUE_OK) return std::unexpected(parseError(source, rc));
  return std::string(out);
}

// The text has a query component ("?" before any "#") and it is empty.
bool hasEmptyQuery(std::string_view text) {
  const size_t q = text.substr(0, text.find('#')).find('?');
  return q != std::string_view::npos && (q + 1 == text.size() || text[q + 1] == '#');
}

}  // namespace

Url::Url() : h_(curl_url()) {}

Url::~Url() {
  if (h_ != nullptr) curl_url_cleanup(h_);
}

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
  CurlString owned(raw);
  out.assign(owned.get());
  return true;
}

std::string Url::part(CURLUPart which) const {
  std::string out;
  part(which, out);
  return out;
}

Result<std::string> resolveReference(std::string_view base, std::string_view ref) {
  Url u;
  if (u.get() == nullptr) return fail("parse: out of memory");
  if (const CURLUcode rc = u.set(std::string(base), kUrlFlags); rc != CURLUE_OK) {
    return std::unexpected(parseError(base, rc));
  }
  // libcurl resolves an empty reference or a lone fragment like a relative
  // path (dropping the last segment and the query); both stand for the base
  // document itself, so only the fragment changes.
  const bool sameDocument = ref.empty() || ref.front() == '#';
  if (sameDocument) {
    const std::string fragment(ref.empty() ? std::string_view() : ref.substr(1));
    const CURLUcode rc = u.setPart(CURLUPART_FRAGMENT, ref.empty() ? nullptr : fragment.c_str());
    if (rc != CURLUE_OK) return std::unexpected(parseError(ref, rc));
  } else {
    if (const CURLUcode rc = u.set(std::string(ref), kUrlFlags); rc != CURLUE_OK) {
      return std::unexpected(parseError(ref, rc));
    }
  }
  const std::string_view source = sameDocument ? base : ref;
  // libcurl drops a query that is present but empty ("x?"); the resolved
  // URL keeps it, and so does the request line.
  if (!hasEmptyQuery(source)) return urlText(u, source);
  std::string fragment;
  if (u.part(CURLUPART_FRAGMENT, fragment)) u.setPart(CURLUPART_FRAGMENT, nullptr);
  auto url = urlText(u, source);
  if (!url) return url;
  *url += '?';
  if (!fragment.empty()) *url += "#" + fragment;
  return url;
}

}  // namespace base
