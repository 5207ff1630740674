// The JSON readers on arbitrary bytes, and the writer's round trip: a value
// the agent writes reads back equal.
//
// Two halves, picked by the first byte: the bytes as a document (read, and
// when that succeeds written and read again), or the bytes as the recipe of
// a value built here (written, then read back).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/reference.h"

namespace {

using base::Json;

// Numbers are compared bit for bit as the doubles they read back as, so a
// -0 that came back as 0 is a difference.
bool sameNumber(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double asDouble(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  return v.get<double>();
}

bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return sameNumber(asDouble(a), asDouble(b));
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// The written form is JSON text made of valid UTF-8 only.
void checkWritten(std::string_view text) {
  for (const fuzzref::CodePoint& cp : fuzzref::decodeUtf8(text)) {
    if (cp.value < 0) fuzzref::mismatch("writer output is not valid UTF-8", text, "");
    if (cp.value < 0x20) fuzzref::mismatch("writer output holds a raw control character", text, "");
  }
}

void documentHalf(std::string_view doc) {
  auto parsed = base::parseJSON(doc);
  (void)base::parseFirstJSON(doc);
  auto node = base::parseJSONNode(doc);
  if (parsed.has_value() != node.has_value()) {
    fuzzref::mismatch("parseJSON and parseJSONNode disagree", parsed ? "ok" : parsed.error().message,
                      node ? "ok" : node.error().message);
  }
  if (!parsed) {
    if (parsed.error().message.empty()) fuzzref::mismatch("empty error text", doc, "");
    return;
  }
  (void)base::defaultText(*parsed);
  auto written = base::writeJSON(*parsed);
  if (!written) fuzzref::mismatch("a read value cannot be written", written.error().message, "");
  checkWritten(*written);
  auto again = base::parseJSON(*written);
  if (!again) fuzzref::mismatch("written text does not read", again.error().message, *written);
  if (!same(*parsed, *again))
    fuzzref::mismatch("round trip of a read document", base::writeJSON(*again).value_or(""), *written);
}

// A string of valid UTF-8 (only such strings survive writing unchanged;
// invalid bytes are written as U+FFFD by design).
std::string makeString(FuzzedDataProvider& in) {
  std::string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        cp = in.ConsumeIntegralInRange<uint32_t>(0, 0x7F);
        break;
      case 1:
        cp = in.ConsumeIntegralInRange<uint32_t>(0x80, 0x7FF);
        break;
      case 2:
        cp = in.ConsumeIntegralInRange<uint32_t>(0x800, 0xFFFF);
        break;
      default:
        cp = in.ConsumeIntegralInRange<uint32_t>(0x10000, 0x10FFFF);
        break;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028 + (cp & 1);  // no surrogates; the line separators instead
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

Json makeValue(FuzzedDataProvider& in, int depth) {
  const int kind = in.ConsumeIntegralInRange<int>(0, depth > 6 ? 5 : 7);
  switch (kind) {
    case 0:
      return Json(nullptr);
    case 1:
      return Json(in.ConsumeBool());
    case 2:
      return Json(in.ConsumeIntegral<int64_t>());
    case 3: {
      double d = in.ConsumeFloatingPoint<double>();
      if (!std::isfinite(d)) d = in.ConsumeBool() ? -0.0 : 5e-324;
      return Json(d);
    }
    case 4: {
      // Doubles from raw bits reach every exponent and every digit count.
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) d = 0;
      return Json(d);
    }
    case 5:
      return Json(makeString(in));
    case 6: {
      Json arr = Json::array();
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 5);
      for (size_t i = 0; i < n; ++i) arr.push_back(makeValue(in, depth + 1));
      return arr;
    }
    default: {
      Json obj = Json::object();
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 5);
      for (size_t i = 0; i < n; ++i) obj[makeString(in)] = makeValue(in, depth + 1);
      return obj;
    }
  }
}

void valueHalf(FuzzedDataProvider& in) {
  const Json value = makeValue(in, 0);
  auto written = base::writeJSON(value);
  if (!written) fuzzref::mismatch("a finite value cannot be written", written.error().message, "");
  checkWritten(*written);
  auto back = base::parseJSON(*written);
  if (!back) fuzzref::mismatch("written text does not read", back.error().message, *written);
  if (!same(value, *back))
    fuzzref::mismatch("round trip of a built value", base::writeJSON(*back).value_or(""), *written);

  // Arbitrary bytes in a string are written as valid UTF-8 that reads back.
  const std::string raw = in.ConsumeRemainingBytesAsString();
  auto rawWritten = base::writeJSON(Json(raw));
  if (!rawWritten) fuzzref::mismatch("a string cannot be written", rawWritten.error().message, "");
  checkWritten(*rawWritten);
  auto rawBack = base::parseJSON(*rawWritten);
  if (!rawBack || !rawBack->is_string()) fuzzref::mismatch("written string does not read back", *rawWritten, raw);
  // Each byte that starts no valid sequence becomes one U+FFFD.
  std::string want;
  for (const fuzzref::CodePoint& cp : fuzzref::decodeUtf8(raw)) {
    if (cp.value < 0) {
      want += "\xEF\xBF\xBD";
    } else {
      want.append(raw, cp.offset, cp.width);
    }
  }
  fuzzref::expectEqual("string with invalid bytes, written and read back", rawBack->get<std::string>(), want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    documentHalf(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    valueHalf(in);
  }
  return 0;
}
