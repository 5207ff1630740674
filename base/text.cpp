/*
 * Decodes and encodes UTF-8 one code point at a time, and builds the white-space, trimming,
 * splitting, integer-parsing and case-mapping helpers on top of decodeRune. The forward scanners
 * step by the width decodeRune reports, so an invalid byte counts as one non-space character of
 * width 1 and never halts a walk. Both case mappers share one lazily made C.UTF-8 ctype locale,
 * and they leave non-ASCII code points unchanged when that locale cannot be made.
 */
#include "base/text.h"

#include <clocale>
#include <cwctype>
#include <limits>

#include <locale.h>
#include <wctype.h>

namespace base {

DecodedRune decodeRune(std::string_view s, size_t pos) {
  // Every failure has width 1, so callers step over exactly one byte and resynchronise on the next
  // one.
  const DecodedRune bad{kReplacementChar, 1, false};
  if (pos >= s.size()) return bad;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t rune;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch, and so do stray continuation bytes 80
  // to BF. need counts the continuation bytes still to read, and min is the smallest code point
  // allowed to use this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // The last continuation byte sits at pos + need. For example, a lead E2 with only one byte after
  // it is truncated.
  if (pos + need >= s.size()) return bad;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return bad;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Overlong forms fail the min test, as E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives
  // 0x110000, above the limit, and UTF-16 surrogates are rejected too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, need + 1, true};
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space character ending at s[end-1], or 0.
size_t trailingSpaceWidth(std::string_view s, size_t end) {
  // A white-space character is at most three bytes long.
  for (size_t w = 1; w <= 3 && w <= end; ++w) {
    // Tries the one-, two- and then three-byte candidate, and the first valid decoding of exactly
    // that width decides. For E3 80 80 (U+3000), widths 1 and 2 start on a continuation byte and
    // fail, and width 3 matches.
    const DecodedRune d = decodeRune(s, end - w);
    if (d.valid && d.width == w) return isWhiteSpace(d.rune) ? w : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = decodeRune(s, begin);
    if (!d.valid || !isWhiteSpace(d.rune)) break;
    begin += d.width;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t w = trailingSpaceWidth(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

size_t findWhiteSpace(std::string_view s, size_t from) {
  size_t pos = from;
  while (pos < s.size()) {
    const DecodedRune d = decodeRune(s, pos);
    if (d.valid && isWhiteSpace(d.rune)) return pos;
    pos += d.width;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const DecodedRune d = decodeRune(s, pos);
    // start holds the first byte of the current field, or npos between fields. For " a  b", it
    // yields "a" at 1 and "b" at 4.
    const bool space = d.valid && isWhiteSpace(d.rune);
    if (space && start != std::string_view::npos) {
      fields.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.width;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // value*10 - digit would fall below the minimum exactly when value is below (kMin + digit) /
    // 10, because that negative quotient truncates toward zero, that is, it rounds up. For
    // "-9223372036854775808", the last step has value -922337203685477580 and digit 8, which meets
    // the bound and lands on the minimum.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

namespace {

locale_t utf8Locale() {
  // Made on the first call and shared by both mappers. If newlocale fails, this holds zero and the
  // mappers leave non-ASCII code points unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = decodeRune(s, pos);
    // An invalid byte decodes to U+FFFD, which is not below 0x80, so it is written as its
    // three-byte encoding.
    if (d.rune < 0x80) {
      out.push_back(static_cast<char>(map(static_cast<wint_t>(d.rune))));
    } else {
      appendUtf8(out, static_cast<char32_t>(map(static_cast<wint_t>(d.rune))));
    }
    pos += d.width;
  }
  return out;
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
  locale_t loc = utf8Locale();
  return mapRunes(s, [loc](wint_t c) -> wint_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return loc ? towlower_l(c, loc) : c;
  });
}

std::string toUpperUnicode(std::string_view s) {
  locale_t loc = utf8Locale();
  return mapRunes(s, [loc](wint_t c) -> wint_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return loc ? towupper_l(c, loc) : c;
  });
}

}  // namespace base
