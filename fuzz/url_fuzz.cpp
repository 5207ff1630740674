// Reference resolution on arbitrary bases and references, checked against
// a direct implementation of RFC 3986 section 5.2 (the strict parser of
// appendix B, "Transform References", "Merge Paths", "Remove Dot Segments"
// and the recomposition of section 5.3).
//
// Every input is resolved for faults. The results are compared where the
// RFC's answer is the agent's promise: a base that is a plain absolute URL
// (http or https, a lower-case host of letters, digits, dots and dashes, an
// optional port) and a reference of characters a URL holds as they are,
// with blanks, which the agent writes as %20, and that the agent accepts.
// With URL_FUZZ_FAULTS_ONLY=1 in the environment only faults count.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz/reference.h"

namespace {

struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appendix B, with the scheme held to its grammar (ALPHA *( ALPHA / DIGIT /
// "+" / "-" / "." )): a text before ":" that is no scheme is part of a path.
Parts parse(std::string_view s) {
  Parts p;
  const size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':' && isAlpha(s[0])) {
    bool ok = true;
    for (size_t i = 1; i < colon; ++i) {
      const char c = s[i];
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      p.scheme = std::string(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?#");
    p.authority = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  p.path = std::string(s);
  return p;
}

// Section 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Section 5.2.3.
std::string merge(const Parts& base, const std::string& refPath) {
  if (base.authority && base.path.empty()) return "/" + refPath;
  const size_t slash = base.path.rfind('/');
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + refPath;
}

// Section 5.2.2 (strict) and 5.3.
std::string resolve(std::string_view baseText, std::string_view refText) {
  const Parts base = parse(baseText);
  const Parts r = parse(refText);
  Parts t;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        t.path = r.path[0] == '/' ? removeDotSegments(r.path) : removeDotSegments(merge(base, r.path));
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = r.fragment;

  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

// http or https, a lower-case host name, an optional port, then anything
// the reference alphabet allows.
bool plainBase(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else {
    return false;
  }
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // A host starting with a letter: numeric hosts ("2", "0x7f.1") are IPv4
  // addresses to an http client, which writes them in dotted form.
  if (host.empty() || !isAlpha(host.front()) || host.back() == '.' || host.back() == '-') return false;
  for (char c : host) {
    if (!(c >= 'a' && c <= 'z') && !isDigit(c) && c != '.' && c != '-') return false;
  }
  if (host.find("..") != std::string_view::npos) return false;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 4 || port[0] == '0') return false;
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
  }
  return end == std::string_view::npos || rest[end] == '/';
}

// Characters a URL holds as they are (no "%", so no escape to judge), and
// the blank.
bool plainText(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~/?#[]@!$&'()*+,;=: ").find(c) == std::string_view::npos) return false;
  }
  // "[" and "]" only stand in an IP literal; "#" once.
  if (s.find_first_of("[]") != std::string_view::npos) return false;
  const size_t hash = s.find('#');
  return hash == std::string_view::npos || s.find('#', hash + 1) == std::string_view::npos;
}

std::string blanksEncoded(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = in.ConsumeRandomLengthString(200);
  const std::string ref = in.ConsumeRemainingBytesAsString();
  auto got = base::resolveReference(base, ref);
  if (!got && got.error().message.empty()) fuzzref::mismatch("failure without a text", base, ref);

  static const bool faultsOnly = [] {
    const char* v = std::getenv("URL_FUZZ_FAULTS_ONLY");
    return v != nullptr && v[0] == '1';
  }();
  if (faultsOnly) return 0;
  if (!plainBase(base) || !plainText(base) || base.find(' ') != std::string::npos || !plainText(ref)) return 0;
  // A reference with a scheme of its own replaces the base; it is held to
  // the same plain form ("mailto:x" or "http:g" are no URLs to fetch).
  if (parse(ref).scheme && !plainBase(ref)) return 0;
  // A colon in the first segment of a reference whose text before it is no
  // scheme matches no rule of the grammar ("r&t:8080"): nothing to compare.
  const std::string_view firstSegment = std::string_view(ref).substr(0, ref.find_first_of("/?#"));
  if (!parse(ref).scheme && firstSegment.find(':') != std::string_view::npos) return 0;
  const std::string want = blanksEncoded(resolve(base, ref));
  // Whether a base or reference is usable is libcurl's judgement; what it
  // accepts must resolve as the RFC says.
  if (!got) return 0;
  fuzzref::expectEqual(("resolved " + ref + " against " + base).c_str(), *got, want);
  return 0;
}
