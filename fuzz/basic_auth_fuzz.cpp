// Basic authorization from arbitrary job settings: the header is set
// exactly when both trimmed texts are non-empty, replaces an earlier one,
// and carries the RFC 4648 Base64 of "user:password" (checked against an
// encoder written here, and by decoding it back).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "fuzz/reference.h"
#include "jobs/basic_auth.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[acc >> bits & 63];
    }
  }
  if (bits > 0) out += kAlphabet[acc << (6 - bits) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// A setting as the control plane may send it: absent, null, a boolean or a
// text. Returns the text the accessor reads, or nothing for a missing one.
std::optional<std::string> addSetting(FuzzedDataProvider& in, base::Json& config, const char* key) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::nullopt;
    case 1:
      config[key] = nullptr;
      return std::nullopt;
    case 2: {
      const bool b = in.ConsumeBool();
      config[key] = b;
      return std::string(b ? "true" : "false");
    }
    default: {
      std::string s = in.ConsumeRandomLengthString(300);
      config[key] = s;
      return s;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  base::Json config = base::Json::object();
  const std::optional<std::string> user = addSetting(in, config, "authUsername");
  const std::optional<std::string> password = addSetting(in, config, "authPassword");
  const bool earlier = in.ConsumeBool();

  base::HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1/";
  if (earlier) req.setHeader("authorization", "Bearer earlier");
  jobs::applyBasicAuth(req, config);

  const std::string_view u = user ? fuzzref::trim(*user) : std::string_view();
  const std::string_view p = password ? fuzzref::trim(*password) : std::string_view();
  const std::string* got = req.header("Authorization");
  if (u.empty() || p.empty()) {
    fuzzref::expectEqual("header without both settings", got ? *got : "<none>", earlier ? "Bearer earlier" : "<none>");
    return 0;
  }
  const std::string credentials = std::string(u) + ":" + std::string(p);
  if (got == nullptr) fuzzref::mismatch("no Authorization header", "<none>", credentials);
  fuzzref::expectEqual("Authorization header", *got, "Basic " + encode(credentials));
  fuzzref::expectEqual("decoded credentials", decode(std::string_view(*got).substr(6)), credentials);
  size_t count = 0;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "authorization") ++count;
  }
  if (count != 1) fuzzref::mismatch("Authorization set more than once", std::to_string(count), "1");
  return 0;
}
