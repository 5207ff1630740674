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

// The longest string (bytes between its quotes, escapes as written) or
// number literal the readers accept; a longer one fails the read with
// "json: string of N bytes exceeds the limit of 4194304 bytes" ("number"
// likewise) before any of it is read, skipped parts included. A string that
// does not close before the end of the text fails as it always does
// (missing closing quote), its error text quoting at most its first 1024
// bytes when it is longer than the limit.
inline constexpr size_t kMaxJsonTokenBytes = size_t{4} << 20;

// The most the readers take in from the start of one string, number or
// literal to the start of the next (the token, then brackets, commas,
// colons and white space); past it the read fails with "json: more than
// 8388608 bytes without a string, number, true, false or null". A run of
// white space longer than 65536 bytes counts as one byte (also in the line
// and column of an error text after it).
inline constexpr size_t kMaxJsonLexerBytes = size_t{8} << 20;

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
  // Defined out of line: clang checks a pair's members while the node
  // itself is still incomplete when the constructor is implicit.
  JsonNode();
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  // Set when the number was an integer literal within the int64 range.
  bool isInt64 = false;
  int64_t int64 = 0;
  std::string string;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
  // The whole value, for a node read under a filter's Keep::Value.
  Json value;
};

// A limit on what the bounded readers build. Each kept value is charged
// about the memory it takes once built (a value slot with room for its
// container's growth, a map node per object member, string storage) and at
// least the bytes the writer makes of it, escapes included; whatever is
// skipped costs nothing. One budget may be shared by several reads.
class JsonBudget {
 public:
  explicit JsonBudget(size_t limit) : limit_(limit) {}
  // Charges `cost`; false (and stays exhausted) once the limit is passed.
  bool take(size_t cost) {
    if (cost > limit_ - used_) {
      used_ = limit_;
      return false;
    }
    used_ += cost;
    return true;
  }
  size_t limit() const { return limit_; }
  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

// What a filtered node reader builds of one value.
struct JsonFilter {
  enum class Keep {
    // Scalars whole; of an array or object only its kind (no elements).
    Kind,
    // An object's members as `member` says; of any other value as Kind.
    Fields,
    // The value whole, as Json in JsonNode::value (kind set as usual).
    Value,
  };
  Keep keep = Keep::Kind;
  // For Fields: the filter of the member named `key`, or nullptr to skip
  // its value unbuilt.
  const JsonFilter* (*member)(std::string_view key) = nullptr;
};

// What readFirstJSON keeps of a document.
enum class JsonKeep {
  Whole,       // the document
  FirstItems,  // a top-level array's first items; any other document whole
  Nothing,     // nothing: the document is read, checked and counted only
};

struct KeptJson {
  Json value;         // null when nothing was kept
  int64_t count = 0;  // element count of a top-level array, else 0
};

// Reads a body that must hold exactly one JSON value with only JSON white
// space around it.
[[nodiscard]] Result<JsonNode> parseJSONNode(std::string_view text);

// The same, building only what `filter` names for the document; strings
// and Keep::Value parts are charged to `budget`. Past the budget the read
// fails with "json: values to keep exceed the limit of N bytes". Syntax is
// checked over the whole text, skipped parts included.
[[nodiscard]] Result<JsonNode> parseJSONNode(std::string_view text, const JsonFilter& filter, JsonBudget& budget);

// The node as a Json value: numbers as doubles, a repeated key's last value
// wins.
Json toJson(const JsonNode& node);

// Reads a body that must hold exactly one JSON value.
[[nodiscard]] Result<Json> parseJSON(std::string_view text);

// Reads the first JSON value at the front of `text` (after JSON white space)
// and ignores whatever follows it.
[[nodiscard]] Result<Json> parseFirstJSON(std::string_view text);

// Reads the first JSON value at the front of `text` like parseFirstJSON,
// building only what `keep` asks for (FirstItems: the first `items`
// elements of a top-level array) and counting a top-level array's elements
// as they pass; what is not kept is checked and dropped unbuilt. Kept values
// are charged to `budget`; past it the read fails with "json: values to keep
// exceed the limit of N bytes". `endOfInput`, when given, tells whether a
// failed read ran out of text (a value cut short) rather than meeting bad
// syntax. Numbers are doubles; "-0" reads as -0.
[[nodiscard]] Result<KeptJson> readFirstJSON(std::string_view text, JsonKeep keep, size_t items, JsonBudget& budget,
                                             bool* endOfInput = nullptr);

// Name of a JSON type for error texts: "string", "number", "object", ...
std::string_view jsonKindName(JsonNode::Kind kind);

}  // namespace base
