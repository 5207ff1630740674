// JSON values, the agent's JSON writer and its readers.
//
// Json is the dynamically typed value of the system. Objects keep their keys
// in ascending byte order, so every object the agent builds is written with
// sorted keys. Numbers read from JSON are doubles; integers the agent makes
// itself (status codes, ports, counts) are stored as int64 and written as
// integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;

// Documents nested deeper than this are refused by the readers, so a hostile
// answer cannot exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 10000;

// Writes `value` compactly: no white space, object keys in byte order,
// strings escaped with \u003c \u003e \u0026 \u2028 \u2029, control
// characters as \b \f \n \r \t or \u00xx, invalid UTF-8 bytes as \ufffd;
// doubles in their shortest round-trip form (plain decimal for magnitudes 0
// and 1e-6 up to 1e21, else exponent form like 1e+21 or 1.5e-7). Fails only
// for a number that is not finite.
[[nodiscard]] Result<std::string> writeJSON(const Json& value);

// Appends `value` written as above; returns an error for a non-finite number.
[[nodiscard]] Status appendJSON(std::string& out, const Json& value);

// Appends `s` as a JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view s);

// The default text form of a value: a string is itself, booleans are
// true/false, null is <nil>, numbers use the shortest digits with the
// exponent form outside 1e-4 <= |x| < 1e6 (1e+06, 1e-05, 0.5), arrays are
// "[a b]" and objects "map[k:v k2:v2]" in key order.
std::string defaultText(const Json& value);
std::string defaultNumberText(double value);

// A parsed document that keeps every object member in document order,
// repeated keys included, and remembers whether a number was written as an
// integer literal. Used where each occurrence of a key matters.
struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  // Set when the number was an integer literal within the int64 range.
  bool isInt64 = false;
  int64_t int64 = 0;
  std::string string;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Reads a body that must hold exactly one JSON value with only JSON white
// space around it.
[[nodiscard]] Result<JsonNode> parseJSONNode(std::string_view text);

// The node as a Json value: numbers as doubles, a repeated key's last value
// wins.
Json toJson(const JsonNode& node);

// Reads a body that must hold exactly one JSON value.
[[nodiscard]] Result<Json> parseJSON(std::string_view text);

// Reads the first JSON value at the front of `text` (after JSON white space)
// and ignores whatever follows it.
[[nodiscard]] Result<Json> parseFirstJSON(std::string_view text);

// Name of a JSON type for error texts: "string", "number", "object", ...
std::string_view jsonKindName(JsonNode::Kind kind);

}  // namespace base
