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

// ---- Reading -------------------------------------------------------------

// How many bytes of an unterminated string longer than kMaxJsonTokenBytes
// the lexer is shown before the end of the text: enough for the error text
// to quote its start.
constexpr size_t kUnterminatedPreview = 1024;

// A run of white space longer than this is shown to the lexer as its first
// byte only.
constexpr size_t kLongSpace = 64 * 1024;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text under the parser, with how far the lexer has read and whether it
// has met the end; numbers look back at their literal through it.
//
// The lexer collects what it reads from the start of one string, number or
// literal to the start of the next (the token, then the punctuation and
// white space after it) in buffers of its own, and quotes all of it in its
// error texts, several copies at once. So before the lexer reads a string or
// a number, its extent is looked up in the text, and one longer than
// kMaxJsonTokenBytes is never handed over: the read ends there with
// `overlong` set. A string that does not close before the end of the text
// is shown only up to kUnterminatedPreview bytes, after which the text ends
// for the lexer (the string does run to the end: the error is the same). A
// run of white space longer than kLongSpace is shown as its first byte. And
// past kMaxJsonLexerBytes handed over since the start of the last string,
// number or literal, the read ends with `overlong` set.
struct InputState {
  explicit InputState(std::string_view text) : begin(text.data()), size(text.size()) {}

  const char* begin = nullptr;
  size_t size = 0;
  size_t consumed = 0;
  bool atEnd = false;
  // Where the run that the byte at `consumed` belongs to ends.
  size_t runEnd = 0;
  // The text ends for the lexer here (a shortened unterminated string).
  size_t cutAt = std::numeric_limits<size_t>::max();
  // The error of a run over the limit, or empty.
  std::string overlong;
  // The index of the last byte handed over.
  size_t last = 0;
  // Bytes handed over since the start of the last string, number or literal.
  size_t sinceValue = 0;
  // The rest of the current run (long white space) is skipped once its
  // first byte is handed over.
  bool skipRun = false;

  // The integer literal just read was "-0". The lexer has read one byte past
  // the number (or met the end), so the literal ends just before that byte.
  bool negativeZero() const {
    const size_t end = atEnd ? size : last;
    return end >= 2 && begin[end - 1] == '0' && begin[end - 2] == '-';
  }

  std::char_traits<char>::int_type next() {
    if (!overlong.empty()) return std::char_traits<char>::eof();
    if (consumed >= runEnd && consumed < size && !startRun()) return std::char_traits<char>::eof();
    if (consumed < size && consumed < cutAt) {
      if (++sinceValue > kMaxJsonLexerBytes) {
        char text[128];
        std::snprintf(text, sizeof text, "json: more than %zu bytes without a string, number, true, false or null",
                      kMaxJsonLexerBytes);
        overlong = text;
        return std::char_traits<char>::eof();
      }
      last = consumed;
      const char c = begin[consumed++];
      if (skipRun) {
        consumed = runEnd;
        skipRun = false;
      }
      return std::char_traits<char>::to_int_type(c);
    }
    atEnd = true;
    return std::char_traits<char>::eof();
  }

 private:
  // The end of the string whose opening quote is at `at`: one past its
  // closing quote, or npos when it does not close.
  size_t stringEnd(size_t at) const {
    for (size_t i = at + 1; i < size; ++i) {
      const void* hit = std::memchr(begin + i, '"', size - i);
      if (hit == nullptr) return std::string_view::npos;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - begin);
      // Escaped when an odd number of backslashes stands before it.
      size_t slashes = 0;
      while (quote - slashes > at + 1 && begin[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote + 1;
      i = quote;
    }
    return std::string_view::npos;
  }

  template <class Pred>
  size_t runOf(size_t at, Pred pred) const {
    size_t end = at;
    while (end < size && pred(begin[end])) ++end;
    return end;
  }

  // Looks up the run that starts at `consumed`; false when it is over the
  // limit and the read ends here.
  bool startRun() {
    const size_t at = consumed;
    const char c = begin[at];
    const char* kind = nullptr;
    if (c == '"' || isNumberByte(c) || c == 't' || c == 'f' || c == 'n') sinceValue = 0;
    if (c == '"') {
      runEnd = stringEnd(at);
      if (runEnd == std::string_view::npos) {
        runEnd = size;
        if (size - at > kMaxJsonTokenBytes) cutAt = at + 1 + kUnterminatedPreview;
        return true;
      }
      kind = "string";
    } else if (isNumberByte(c)) {
      runEnd = runOf(at, isNumberByte);
      kind = "number";
    } else if (isJsonSpace(c)) {
      runEnd = runOf(at, isJsonSpace);
      skipRun = runEnd - at > kLongSpace;
      return true;
    } else {
      runEnd = at + 1;
      return true;
    }
    // A string's length counts the bytes between its quotes.
    const size_t length = c == '"' ? runEnd - at - 2 : runEnd - at;
    if (length <= kMaxJsonTokenBytes) return true;
    char text[128];
    std::snprintf(text, sizeof text, "json: %s of %zu bytes exceeds the limit of %zu bytes", kind, length,
                  kMaxJsonTokenBytes);
    overlong = text;
    cutAt = at;
    return false;
  }
};

// The parser's input: the bytes of a text, one at a time.
class TextInput {
 public:
  using char_type = char;
  explicit TextInput(InputState* state) : state_(state) {}
  std::char_traits<char>::int_type get_character() { return state_->next(); }

 private:
  InputState* state_;
};

// What a kept value costs: about the memory it takes once built (the value
// slot with room for its container's growth, map nodes, string storage) and
// never less than the bytes the writer makes of it.
constexpr size_t kValueCost = 32;
constexpr size_t kContainerCost = 48;
constexpr size_t kMemberCost = 96;
constexpr size_t kStringCost = 32;

// The bytes `s` takes once written, beyond its own length: escapes of six
// bytes for one.
size_t escapeCost(std::string_view s) {
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '<' || b == '>' || b == '&' || b == '"' || b == '\\') {
      extra += 5;
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      extra += 3;
    }
  }
  return extra;
}

size_t stringCost(std::string_view s) { return kStringCost + s.size() + escapeCost(s); }

std::string budgetError(const JsonBudget& budget) {
  char text[96];
  std::snprintf(text, sizeof text, "json: values to keep exceed the limit of %zu bytes", budget.limit());
  return text;
}

// The library's message without its "[json.exception.parse_error.101] "
// prefix.
std::string parseErrorText(const nlohmann::detail::exception& ex) {
  std::string text = ex.what();
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Builds one Json value from parser events, charging each part to a budget
// (none: no limit).
class TreeBuilder {
 public:
  explicit TreeBuilder(JsonBudget* budget) : budget_(budget) {}

  // A value that is not a container.
  bool scalar(Json v, size_t cost) {
    Json* s = slot(cost);
    if (s == nullptr) return false;
    *s = std::move(v);
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(bool array) {
    Json* s = slot(kContainerCost);
    if (s == nullptr) return false;
    *s = array ? Json::array() : Json::object();
    stack_.push_back(s);
    return true;
  }
  void key(std::string& k) { pendingKey_ = std::move(k); }
  void close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
  }

  bool done() const { return done_; }
  bool overBudget() const { return overBudget_; }
  Json take() { return std::move(root_); }

 private:
  // The place of the value that starts now, or nullptr past the budget.
  Json* slot(size_t cost) {
    cost += kValueCost;
    const bool member = !stack_.empty() && stack_.back()->is_object();
    if (member) cost += kMemberCost + pendingKey_.size() + escapeCost(pendingKey_);
    if (budget_ != nullptr && !budget_->take(cost)) {
      overBudget_ = true;
      return nullptr;
    }
    if (stack_.empty()) return &root_;
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    // A repeated key: the later value wins.
    return &parent[pendingKey_];
  }

  JsonBudget* budget_;
  Json root_;
  // Open containers. Pointers stay valid: a container only grows while it
  // is the innermost open one, and its parent does not change meanwhile.
  std::vector<Json*> stack_;
  std::string pendingKey_;
  bool done_ = false;
  bool overBudget_ = false;
};

// The event types the library's SAX interface names.
struct SaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Reads the first value of a text into Json, keeping only what `keep` asks
// for and counting the elements of a top-level array.
class KeptReader : public SaxTypes {
 public:
  KeptReader(const InputState* input, JsonKeep keep, size_t items, JsonBudget* budget)
      : input_(input), keep_(keep), items_(items), tree_(budget) {}

  bool null() { return scalar(Json(nullptr), 0); }
  bool boolean(bool b) { return scalar(Json(b), 0); }
  bool number_integer(number_integer_t v) {
    const double d = (v == 0 && input_->negativeZero()) ? -0.0 : static_cast<double>(v);
    return scalar(Json(d), 0);
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(static_cast<double>(v)), 0); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v), 0); }
  bool string(string_t& s) {
    const size_t cost = stringCost(s);
    return scalar(Json(std::move(s)), cost);
  }
  bool binary(binary_t&) { return scalar(Json(nullptr), 0); }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool key(string_t& k) {
    if (skipFrom_ == 0) tree_.key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = parseErrorText(ex);
    return false;
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  bool overBudget() const { return tree_.overBudget(); }
  int64_t count() const { return count_; }
  Json take() { return tree_.take(); }

 private:
  // Whether the value that starts now is built.
  bool kept() {
    const bool topElement = depth_ == 1 && rootArray_;
    if (topElement) ++count_;
    if (skipFrom_ != 0) return false;
    if (depth_ == 0) return keep_ != JsonKeep::Nothing;
    return !(topElement && keep_ == JsonKeep::FirstItems && static_cast<size_t>(count_) > items_);
  }
  bool scalar(Json v, size_t cost) {
    if (kept() && !tree_.scalar(std::move(v), cost)) return false;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool open(bool array) {
    const bool build = kept();
    if (depth_ == 0) rootArray_ = array;
    if (depth_ >= kMaxJsonDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    ++depth_;
    if (!build) {
      if (skipFrom_ == 0) skipFrom_ = depth_;
      return true;
    }
    return tree_.open(array);
  }
  bool close() {
    if (skipFrom_ == 0) {
      tree_.close();
    } else if (skipFrom_ == depth_) {
      skipFrom_ = 0;
    }
    if (--depth_ == 0) done_ = true;
    return true;
  }

  const InputState* input_;
  JsonKeep keep_;
  size_t items_;
  TreeBuilder tree_;
  size_t depth_ = 0;
  // Depth of the outermost container being skipped; 0 when none is.
  size_t skipFrom_ = 0;
  bool rootArray_ = false;
  int64_t count_ = 0;
  bool done_ = false;
  std::string error_;
};

// Reads a text into a JsonNode tree; with a filter, only the parts it names
// are built, the rest is skipped as it is read.
class NodeReader : public SaxTypes {
 public:
  NodeReader(const InputState* input, const JsonFilter* filter, JsonBudget* budget)
      : input_(input), rootFilter_(filter), budget_(budget), tree_(budget) {}

  bool null() { return scalar(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = (v == 0 && input_->negativeZero()) ? -0.0 : static_cast<double>(v);
    n.isInt64 = true;
    n.int64 = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = static_cast<double>(v);
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.isInt64 = true;
      n.int64 = static_cast<int64_t>(v);
    }
    return scalar(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.number = v;
    return scalar(std::move(n));
  }
  bool string(string_t& s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(s);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) { return scalar(JsonNode{}); }
  bool start_object(size_t) { return open(JsonNode::Kind::Object); }
  bool start_array(size_t) { return open(JsonNode::Kind::Array); }
  bool key(string_t& k) {
    if (skipFrom_ != 0) return true;
    if (treeFrom_ != 0) {
      tree_.key(k);
    } else {
      pendingKey_ = std::move(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = parseErrorText(ex);
    return false;
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  bool overBudget() const { return overBudget_ || tree_.overBudget(); }
  JsonNode take() { return std::move(root_); }

 private:
  // How the value that starts now is read.
  enum class Mode { Skip, Node, KindOnly, Tree };

  struct Frame {
    JsonNode* node;
    // Filter of this container's members; nullptr builds them all.
    const JsonFilter* filter;
  };

  Mode modeOfNext(const JsonFilter*& filter) {
    filter = nullptr;
    if (skipFrom_ != 0) return Mode::Skip;
    if (treeFrom_ != 0) return Mode::Tree;
    const JsonFilter* f = rootFilter_;
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      f = parent.filter;
      if (f != nullptr && parent.node->kind == JsonNode::Kind::Object) {
        f = f->member(pendingKey_);
        if (f == nullptr) return Mode::Skip;
      } else if (f != nullptr) {
        // The elements of an array read by a filter are not looked at.
        return Mode::Skip;
      }
    }
    if (f == nullptr) return Mode::Node;
    filter = f;
    switch (f->keep) {
      case JsonFilter::Keep::Kind: return Mode::KindOnly;
      case JsonFilter::Keep::Fields: return Mode::Node;
      case JsonFilter::Keep::Value: return Mode::Tree;
    }
    return Mode::Node;
  }

  // The node the value that starts now goes into.
  JsonNode* place() {
    if (stack_.empty()) return &root_;
    JsonNode& parent = *stack_.back().node;
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.emplace_back();
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pendingKey_), JsonNode{});
    return &parent.members.back().second;
  }

  bool charge(size_t cost) {
    if (budget_ == nullptr || budget_->take(cost)) return true;
    overBudget_ = true;
    return false;
  }

  bool scalar(JsonNode n) {
    const JsonFilter* filter;
    const Mode mode = modeOfNext(filter);
    if (mode == Mode::Tree) {
      const bool top = treeFrom_ == 0;
      JsonNode* target = top ? place() : nullptr;
      if (top) target->kind = n.kind;
      const size_t cost = n.kind == JsonNode::Kind::String ? stringCost(n.string) : 0;
      if (!tree_.scalar(scalarJson(n), cost)) return false;
      if (top) {
        target->value = tree_.take();
        tree_ = TreeBuilder(budget_);
      }
    } else if (mode != Mode::Skip) {
      if (n.kind == JsonNode::Kind::String && !charge(stringCost(n.string))) return false;
      *place() = std::move(n);
    }
    if (depth_ == 0) done_ = true;
    return true;
  }

  static Json scalarJson(JsonNode& n) {
    switch (n.kind) {
      case JsonNode::Kind::Bool: return Json(n.boolean);
      case JsonNode::Kind::Number: return Json(n.number);
      case JsonNode::Kind::String: return Json(std::move(n.string));
      default: return Json(nullptr);
    }
  }

  bool open(JsonNode::Kind kind) {
    const JsonFilter* filter;
    const Mode mode = modeOfNext(filter);
    if (depth_ >= kMaxJsonDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    ++depth_;
    switch (mode) {
      case Mode::Skip:
        if (skipFrom_ == 0) skipFrom_ = depth_;
        return true;
      case Mode::Tree:
        if (treeFrom_ == 0) {
          treeFrom_ = depth_;
          treeNode_ = place();
          treeNode_->kind = kind;
        }
        return tree_.open(kind == JsonNode::Kind::Array);
      case Mode::KindOnly:
        place()->kind = kind;
        skipFrom_ = depth_;
        return true;
      case Mode::Node: {
        // A filter that reads fields reads only an object's; of another
        // container the kind is enough.
        if (filter != nullptr && kind != JsonNode::Kind::Object) {
          place()->kind = kind;
          skipFrom_ = depth_;
          return true;
        }
        JsonNode* n = place();
        n->kind = kind;
        stack_.push_back({n, filter});
        return true;
      }
    }
    return true;
  }

  bool close() {
    if (skipFrom_ != 0) {
      if (skipFrom_ == depth_) skipFrom_ = 0;
    } else if (treeFrom_ != 0) {
      tree_.close();
      if (treeFrom_ == depth_) {
        treeFrom_ = 0;
        treeNode_->value = tree_.take();
        tree_ = TreeBuilder(budget_);
      }
    } else {
      stack_.pop_back();
    }
    if (--depth_ == 0) done_ = true;
    return true;
  }

  const InputState* input_;
  const JsonFilter* rootFilter_;
  JsonBudget* budget_;
  JsonNode root_;
  // Open nodes being built. Pointers stay valid: a container's vector only
  // grows while it is the innermost open one, and its parent does not change
  // meanwhile.
  std::vector<Frame> stack_;
  std::string pendingKey_;
  // A value being built as Json (a filter's Keep::Value) and the node that
  // receives it.
  TreeBuilder tree_;
  JsonNode* treeNode_ = nullptr;
  size_t treeFrom_ = 0;
  size_t depth_ = 0;
  size_t skipFrom_ = 0;
  bool done_ = false;
  bool overBudget_ = false;
  std::string error_;
};

// Runs the parser over `text` with `handler`; `strict` asks for nothing but
// white space after the value.
template <class Handler>
Status runParser(InputState& input, Handler& handler, bool strict, const JsonBudget* budget) {
  bool ok = false;
  try {
    nlohmann::detail::parser<Json, TextInput> parser(TextInput(&input), nullptr, true, false);
    ok = parser.sax_parse(&handler, strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The run over the limit ended the read before anything else could.
  if (!input.overlong.empty()) return fail(input.overlong);
  if (handler.overBudget()) return fail(budgetError(*budget));
  if (!ok || !handler.done()) {
    return fail(handler.error().empty() ? "unexpected end of JSON input" : handler.error());
  }
  return {};
}
}  // namespace

JsonNode::JsonNode() = default;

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

Result<JsonNode> parseJSONNode(std::string_view text) {
  InputState input(text);
  NodeReader reader(&input, nullptr, nullptr);
  if (auto s = runParser(input, reader, true, nullptr); !s) return std::unexpected(s.error());
  return reader.take();
}

Result<JsonNode> parseJSONNode(std::string_view text, const JsonFilter& filter, JsonBudget& budget) {
  InputState input(text);
  NodeReader reader(&input, &filter, &budget);
  if (auto s = runParser(input, reader, true, &budget); !s) return std::unexpected(s.error());
  return reader.take();
}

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

namespace {

Result<Json> readWhole(std::string_view text, bool strict) {
  InputState input(text);
  KeptReader reader(&input, JsonKeep::Whole, 0, nullptr);
  if (auto s = runParser(input, reader, strict, nullptr); !s) return std::unexpected(s.error());
  return reader.take();
}

}  // namespace

Result<Json> parseJSON(std::string_view text) { return readWhole(text, true); }

Result<Json> parseFirstJSON(std::string_view text) { return readWhole(text, false); }

Result<KeptJson> readFirstJSON(std::string_view text, JsonKeep keep, size_t items, JsonBudget& budget,
                               bool* endOfInput) {
  InputState input(text);
  KeptReader reader(&input, keep, items, &budget);
  auto s = runParser(input, reader, false, &budget);
  if (endOfInput != nullptr) *endOfInput = !s && input.atEnd && !reader.overBudget();
  if (!s) return std::unexpected(s.error());
  KeptJson out;
  out.value = reader.take();
  out.count = reader.count();
  return out;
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
