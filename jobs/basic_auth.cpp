/*
 * Adds HTTP Basic authorization from the job settings: applyBasicAuth joins user and password with
 * ":" and hands the bytes to base64Encode, which turns every three bytes into four alphabet
 * characters and pads a short tail with "=".
 */
#include "jobs/basic_auth.h"

#include "jobs/settings.h"
#include "jobs/settings_keys.h"

namespace jobs {

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // A one-byte tail gives two characters and "==", a two-byte tail three characters and "="; for
  // example "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, so "TQ==".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

void applyBasicAuth(base::HttpRequest& req, const base::Json& config) {
  const std::string user = stringValue(config, keys::kAuthUsername, "");
  const std::string password = stringValue(config, keys::kAuthPassword, "");
  // stringValue trims, so a value of only white space counts as empty and skips the header.
  if (user.empty() || password.empty()) return;
  req.setHeader("Authorization", "Basic " + base64Encode(user + ":" + password));
}

}  // namespace jobs
