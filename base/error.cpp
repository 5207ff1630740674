#include "base/error.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace base {

std::string errnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string statusErrorText(long status, std::string_view body) {
  char head[32];
  std::snprintf(head, sizeof head, "HTTP_%ld: ", status);
  return head + std::string(trimSpace(body));
}

std::string redactUrl(std::string_view url) {
  // The authority starts after "scheme://"; a text without a scheme (which
  // the client refuses, naming it) is taken to start with its authority.
  size_t start = 0;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos && sep > 0) {
    const std::string_view scheme = url.substr(0, sep);
    if (scheme.find_first_of("/?#@") == std::string_view::npos) start = sep + 3;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace base
