#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// The shortest round-trip digits of a finite double in plain decimal
// notation, padded with zeros where needed (1.2345678901234567e19 gives
// 12345678901234567000, not the double's exact value).
std::string plainDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out.push_back('.');
    out.append(digits, intDigits);
  }
  return out;
}

Status appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent) {
    out += plainDecimal(d);
    return {};
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  {
    // e-07 becomes e-7; positive exponents keep their form (e+21).
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return {};
    }
  }
  out.append(text);
  return {};
}

Status appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float:
      return appendDouble(out, v.get<double>());
    case Json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary:
      out += "null";
      return {};
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = appendValue(out, item); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, it.key());
        out.push_back(':');
        if (auto s = appendValue(out, it.value()); !s) return s;
      }
      out.push_back('}');
      return {};
    }
  }
  out += "null";
  return {};
}

void appendDefaultText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += defaultNumberText(v.get<double>());
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        appendDefaultText(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        appendDefaultText(out, it.value());
      }
      out.push_back(']');
      return;
    }
  }
}

// Builds a JsonNode tree from the library's SAX events.
class NodeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = static_cast<double>(v);
    n.isInt64 = true;
    n.int64 = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = static_cast<double>(v);
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.isInt64 = true;
      n.int64 = static_cast<int64_t>(v);
    }
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = v;
    return put(std::move(n));
  }
  bool string(string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(s);
    return put(std::move(n));
  }
  bool binary(binary_t&) { return put(JsonNode{}); }
  bool start_object(size_t) { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!error_.empty() && error_[0] == '[') {
      const size_t close = error_.find("] ");
      if (close != std::string::npos) error_.erase(0, close + 2);
    }
    return false;
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  JsonNode take() { return std::move(root_); }

 private:
  bool put(JsonNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    JsonNode& parent = *stack_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.emplace_back(std::move(pendingKey_), std::move(n));
    }
    return true;
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    JsonNode n;
    n.kind = kind;
    JsonNode* slot;
    if (stack_.empty()) {
      root_ = std::move(n);
      slot = &root_;
    } else {
      JsonNode& parent = *stack_.back();
      if (parent.kind == JsonNode::Kind::Array) {
        parent.items.push_back(std::move(n));
        slot = &parent.items.back();
      } else {
        parent.members.emplace_back(std::move(pendingKey_), std::move(n));
        slot = &parent.members.back().second;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  JsonNode root_;
  // Pointers stay valid: a container's vector only grows while it is the
  // innermost open one, and its parent does not change meanwhile.
  std::vector<JsonNode*> stack_;
  std::string pendingKey_;
  std::string error_;
  bool done_ = false;
};

Result<JsonNode> parseNode(std::string_view text, bool strict) {
  NodeBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok || !builder.done()) {
    return fail(builder.error().empty() ? "unexpected end of JSON input" : builder.error());
  }
  return builder.take();
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendEscape(out, b); break;
        default:
          if (b < 0x20) {
            appendEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++pos;
      continue;
    }
    const DecodedRune d = decodeRune(s, pos);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      appendEscape(out, d.rune);
    } else {
      out.append(s.substr(pos, d.width));
    }
    pos += d.width;
  }
  out.push_back('"');
}

Status appendJSON(std::string& out, const Json& value) { return appendValue(out, value); }

Result<std::string> writeJSON(const Json& value) {
  std::string out;
  if (auto s = appendValue(out, value); !s) return std::unexpected(s.error());
  return out;
}

std::string defaultNumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= -4 && exp < 6) return plainDecimal(d);
  return std::string(sci);
}

std::string defaultText(const Json& value) {
  std::string out;
  appendDefaultText(out, value);
  return out;
}

Result<JsonNode> parseJSONNode(std::string_view text) { return parseNode(text, true); }

Json toJson(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return Json(nullptr);
    case JsonNode::Kind::Bool: return Json(node.boolean);
    case JsonNode::Kind::Number: return Json(node.number);
    case JsonNode::Kind::String: return Json(node.string);
    case JsonNode::Kind::Array: {
      Json arr = Json::array();
      for (const JsonNode& item : node.items) arr.push_back(toJson(item));
      return arr;
    }
    case JsonNode::Kind::Object: {
      Json obj = Json::object();
      for (const auto& [key, member] : node.members) obj[key] = toJson(member);
      return obj;
    }
  }
  return Json(nullptr);
}

Result<Json> parseJSON(std::string_view text) {
  auto node = parseNode(text, true);
  if (!node) return std::unexpected(node.error());
  return toJson(*node);
}

Result<Json> parseFirstJSON(std::string_view text) {
  auto node = parseNode(text, false);
  if (!node) return std::unexpected(node.error());
  return toJson(*node);
}

std::string_view jsonKindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return "boolean";
    case JsonNode::Kind::Number: return "number";
    case JsonNode::Kind::String: return "string";
    case JsonNode::Kind::Array: return "array";
    case JsonNode::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace base
