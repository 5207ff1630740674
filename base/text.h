// Text helpers with the agent's own rules: the white-space set is the
// Unicode White_Space property (U+FEFF is not white space), integers use the
// plain decimal syntax "[+-]?[0-9]+" within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the UTF-8 sequence at s[pos]. Returns the code point and its length
// in bytes; an invalid or truncated sequence, a surrogate or an overlong form
// gives {kReplacementChar, 1} and `valid` false.
struct DecodedRune {
  char32_t rune;
  size_t width;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, size_t pos);
void appendUtf8(std::string& out, char32_t rune);

bool isWhiteSpace(char32_t rune);

// Removes leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Index of the first white-space character at or after `from`, or npos.
size_t findWhiteSpace(std::string_view s, size_t from = 0);

// "[+-]?[0-9]+" and nothing else, within the signed 64-bit range.
std::optional<int64_t> parseDecimalInt64(std::string_view s);

// Unicode simple case mapping, code point by code point. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string toLowerUnicode(std::string_view s);
std::string toUpperUnicode(std::string_view s);

}  // namespace base
