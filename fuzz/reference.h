// Plain reference versions of the text rules the fuzz targets check the
// agent's parsers against. They are written independently of base/text so a
// fault there shows up as a difference instead of being shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

// Reports a difference between the agent and the reference and aborts, so
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void mismatch(const char* what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "MISMATCH in %s\n  got:  %zu bytes [%.*s]\n  want: %zu bytes [%.*s]\n", what, got.size(),
               static_cast<int>(got.size() > 2000 ? 2000 : got.size()), got.data(), want.size(),
               static_cast<int>(want.size() > 2000 ? 2000 : want.size()), want.data());
  std::abort();
}

inline void expectEqual(const char* what, std::string_view got, std::string_view want) {
  if (got != want) mismatch(what, got, want);
}

// One code point of a UTF-8 text: its value (or -1 when the byte at this
// place starts no valid sequence), where it starts and how many bytes it
// takes (1 for an invalid byte).
struct CodePoint {
  int32_t value;
  size_t offset;
  size_t width;
};

// Decodes the code point at s[i] by the rules of RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF; a byte that starts no valid
// sequence stands alone.
inline CodePoint decodeAt(std::string_view s, size_t i) {
  const unsigned b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {static_cast<int32_t>(b), i, 1};
  size_t len = 0;
  uint32_t cp = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  if (len == 0 || i + len > s.size()) return {-1, i, 1};
  for (size_t k = 1; k < len; ++k) {
    const unsigned c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {-1, i, 1};
    cp = cp << 6 | (c & 0x3F);
  }
  return {static_cast<int32_t>(cp), i, len};
}

// The code point that ends just before s[end] (end > 0). A valid sequence
// cannot start inside another one, so this is the code point a forward
// decoding reaches there.
inline CodePoint decodeBefore(std::string_view s, size_t end) {
  for (size_t w = 1; w <= 4 && w <= end; ++w) {
    const CodePoint cp = decodeAt(s, end - w);
    if (cp.value >= 0 && cp.width == w) return cp;
  }
  return {-1, end - 1, 1};
}

inline std::vector<CodePoint> decodeUtf8(std::string_view s) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < s.size(); i += out.back().width) out.push_back(decodeAt(s, i));
  return out;
}

// The Unicode White_Space property.
inline bool isSpace(int32_t cp) {
  static constexpr int32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t s : kSpaces) {
    if (cp == s) return true;
  }
  return false;
}

// `s` without white space at either end.
inline std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint cp = decodeAt(s, begin);
    if (!isSpace(cp.value)) break;
    begin += cp.width;
  }
  size_t end = s.size();
  while (end > begin) {
    const CodePoint cp = decodeBefore(s, end);
    if (!isSpace(cp.value)) break;
    end = cp.offset;
  }
  return s.substr(begin, end - begin);
}

// Pieces of `s` between the bytes `sep`; n separators give n+1 pieces.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// "[+-]?[0-9]+" within the signed 64-bit range.
inline bool parseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate as a negative number, whose range is one larger.
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int digit = s[i] - '0';
    if (value < (INT64_MIN + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return false;
    value = -value;
  }
  out = value;
  return true;
}

}  // namespace fuzzref
