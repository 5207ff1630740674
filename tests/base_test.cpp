/*
 * Unit tests pin down the observable behaviour of the base JSON writer, the readers and the text
 * helpers: the exact bytes written for strings and numbers, the text form from defaultText, the
 * readers' error messages, and the depth and length limits. They also cover the JsonKeep modes of
 * readFirstJSON, with their element counts and budget charges, and the Unicode-aware trimming,
 * splitting, integer parsing and case mapping. Most tests are table-driven: a local Case struct
 * pairs inputs with expected outputs, and a loop wraps each check in SCOPED_TRACE so a failure
 * names its row. No state is shared between tests.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace {

using base::Json;

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The inputs built with std::string(ptr, n) pass an explicit length so that embedded NUL bytes
  // are kept; constructing from the bare literal would stop at the first NUL.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"监测通过", "\"监测通过\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form and an encoded surrogate each become U+FFFD escapes.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // appendJSONString appends to its argument rather than returning a string, so starting from an
    // empty out makes the result exactly the quoted form.
    base::appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Integers, including int64 min and uint64 max, are written exactly, not via a double. Doubles
// print in plain decimal from 1e-6 up to 1e20 and switch to exponent form outside that range. For
// example, 1e20 gives 21 digits but 1e21 gives 1e+21, and 1.5e-7 gives 1.5e-7 with no zero padding
// in the exponent. Negative zero keeps its sign.
TEST(JsonWriter, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {Json(3.0), "3"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e-6), "0.000001"},
      {Json(123456789.25), "123456789.25"},
      {Json(2e6), "2000000"},
      {Json(int64_t{-42}), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = base::writeJSON(c.in);
    // writeJSON returns a value-or-error result, so the assertion stops the row before an error
    // result would be dereferenced.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
}

// Keys come out sorted by byte order whatever the insertion order: statusCode was inserted first
// but is written last. No white space is added. A single NaN anywhere in the tree fails the whole
// write with an error instead of producing text.
TEST(JsonWriter, CompactSortedAndFailsOnNonFinite) {
  Json v = Json::object();
  v["statusCode"] = int64_t{200};
  v["responseBytes"] = int64_t{5};
  v["b"] = Json::array({nullptr, true, false, "x"});
  v["a"] = Json::object();
  EXPECT_EQ(*base::writeJSON(v), R"({"a":{},"b":[null,true,false,"x"],"responseBytes":5,"statusCode":200})");

  Json bad = Json::object();
  bad["x"] = std::nan("");
  auto out = base::writeJSON(bad);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "json: unsupported value: NaN");
}

// defaultText writes strings without quotes and null as <nil>. Numbers take their shortest form
// and use exponent notation once the decimal exponent reaches 6 or drops below -4, with at least
// two exponent digits. So 999999 stays plain while 1e6 gives 1e+06, and 0.0001 stays plain while
// 1e-5 gives 1e-05. Arrays become space-separated lists in brackets. Objects become map[key:value
// ...] with keys sorted, so a sorts before aa, which sorts before b.
TEST(DefaultText, Forms) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {Json("text"), "text"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
      {Json(2e6), "2e+06"},
      {Json(1e6), "1e+06"},
      {Json(999999.0), "999999"},
      {Json(123456789.0), "1.23456789e+08"},
      {Json(1e-5), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(0.5), "0.5"},
      {Json(250.0), "250"},
      {Json(-2.5), "-2.5"},
      {Json(1e100), "1e+100"},
      {Json(0.0), "0"},
      {Json(int64_t{7}), "7"},
      {Json::array({"a", 3.0, nullptr, Json::array({1.0, 2.0})}), "[a 3 <nil> [1 2]]"},
      {Json::parse(R"({"b":1,"a":{"c":null},"aa":[]})"), "map[a:map[c:<nil>] aa:[] b:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::defaultText(c.in), c.want);
  }
}

// parseJSON accepts white space around the one value. parseFirstJSON stops after the first
// complete value and ignores whatever follows, even text that is not JSON.
TEST(JsonReader, StrictAndFirstValue) {
  EXPECT_TRUE(base::parseJSON(" {\"a\":1} \n").has_value());
  auto first = base::parseFirstJSON("{\"a\":[1,2]} trailing <b>text</b>");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*base::writeJSON(*first), R"({"a":[1,2]})");
}

// The readers' error texts, which reach results and stderr unchanged.
TEST(JsonReader, ErrorTexts) {
  // The reader field picks which entry point a row checks. kBoth rows require both readers to
  // report identical text, which holds for errors inside the first value. Trailing-data errors
  // only arise in the whole-body reader.
  enum class Reader { kWhole, kFirst, kBoth };
  struct Case {
    const char* text;
    Reader reader;
    const char* want;
  };
  const std::string endOfInput = "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";
  const Case cases[] = {
      {"", Reader::kBoth, "parse error at line 1, column 1: "},
      {"   ", Reader::kBoth, "parse error at line 1, column 4: "},
      {" \n ", Reader::kBoth, "parse error at line 2, column 2: "},
      {"{\"a\":", Reader::kBoth, "parse error at line 1, column 6: "},
      {"{\"a\":[1,", Reader::kBoth, "parse error at line 1, column 9: "},
      {"OK", Reader::kBoth,
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'O'"},
      {"<!DOCTYPE html><html><body>Login</body></html>", Reader::kBoth,
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"[1,2", Reader::kBoth,
       "parse error at line 1, column 5: syntax error while parsing array - unexpected end of input; expected ']'"},
      {"[1,]", Reader::kBoth,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      {"\"abc", Reader::kBoth,
       "parse error at line 1, column 5: syntax error while parsing value - invalid string: missing closing quote; "
       "last read: '\"abc'"},
      {"{\"a\" 1}", Reader::kBoth,
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
      {"tru", Reader::kBoth,
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: 'tru'"},
      {"\"\\x\"", Reader::kBoth,
       "parse error at line 1, column 3: syntax error while parsing value - invalid string: forbidden character after "
       "backslash; last read: '\"\\x'"},
      {"1e", Reader::kBoth,
       "parse error at line 1, column 3: syntax error while parsing value - invalid number; expected '+', '-', or "
       "digit after exponent; last read: '1e'"},
      // Only the whole-body reader looks past the first value.
      {"{\"a\":1} x", Reader::kWhole,
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: '1} x'; "
       "expected end of input"},
      {"{} {}", Reader::kWhole,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"01", Reader::kWhole,
       "parse error at line 1, column 2: syntax error while parsing value - unexpected number literal; expected end "
       "of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A text ending in ": " continues with the end-of-input complaint.
    std::string want = c.want;
    if (want.ends_with(": ")) want += endOfInput;
    // kBoth rows fall through both branches, so each reader is checked independently against the
    // same expected text.
    if (c.reader != Reader::kFirst) {
      auto whole = base::parseJSON(c.text);
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().message, want);
    }
    if (c.reader != Reader::kWhole) {
      auto first = base::parseFirstJSON(c.text);
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().message, want);
    }
  }
}

// Every number is read as a double, even 5. The 20-digit integer therefore loses precision and
// writes back as 12345678901234567000. With a duplicate key the last value, 2, replaces the first.
TEST(JsonReader, NumbersBecomeDoublesAndLastKeyWins) {
  auto v = base::parseJSON(R"({"n":12345678901234567890,"i":5,"k":1,"k":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["i"].is_number_float());
  EXPECT_EQ(*base::writeJSON(*v), R"({"i":5,"k":2,"n":12345678901234567000})");
}

// A 200000-deep array is refused with a plain error rather than exhausting the stack. Exactly
// kMaxJsonDepth brackets still parses. writeJSON and defaultText must then both handle that depth
// and agree, since nested empty arrays have the same text in both forms.
TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
  const std::string deep(200000, '[');
  auto v = base::parseJSON(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "exceeded max depth");

  // Just inside the limit, reading, writing and the text form all work.
  const std::string inside = std::string(base::kMaxJsonDepth, '[') + std::string(base::kMaxJsonDepth, ']');
  auto ok = base::parseFirstJSON(inside);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*base::writeJSON(*ok), inside);
  EXPECT_EQ(base::defaultText(*ok), inside);
}

// Each input must survive write, parse and write again unchanged, so a negative zero is never
// turned into 0 on the way. The later checks cover all three entry points: parseJSON,
// parseFirstJSON, and parseJSONNode followed by toJson. They also show that 0 and -0 stay distinct
// inside one array, and that -0.0 writes as -0.
TEST(JsonReader, NegativeZeroReadsBackAsWritten) {
  for (const char* text : {"-0", "[-0]", "[0,-0]", "{\"a\":-0}", "[1,-0 ]", "-0.0"}) {
    SCOPED_TRACE(text);
    auto v = base::parseJSON(text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    auto back = base::parseJSON(*base::writeJSON(*v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*base::writeJSON(*back), *base::writeJSON(*v));
  }
  EXPECT_EQ(*base::writeJSON(*base::parseJSON("[0,-0,-0.0,10,-10]")), "[0,-0,-0,10,-10]");
  EXPECT_EQ(*base::writeJSON(*base::parseFirstJSON("-0")), "-0");
  EXPECT_EQ(*base::writeJSON(base::toJson(*base::parseJSONNode("[-0, 0]"))), "[-0,0]");
}

// readFirstJSON reads only the first value, so trailing text is ignored and "7 8" yields 7. Whole
// keeps everything, and Nothing keeps only null. FirstItems keeps at most items elements of a
// top-level array and leaves any other value whole. count is the number of top-level array
// elements regardless of how many are kept, and 0 when the top level is not an array, even an
// object holding an array. For example, FirstItems with 2 on the four-element array keeps
// [1,{"a":[2]}] with count 4.
TEST(JsonReader, KeepsWhatIsAskedAndCountsTopLevelElements) {
  struct Case {
    const char* text;
    base::JsonKeep keep;
    size_t items;
    const char* want;
    int64_t count;
  };
  using K = base::JsonKeep;
  const Case cases[] = {
      {R"([1,{"a":[2]},"x",null] tail)", K::Whole, 0, R"([1,{"a":[2]},"x",null])", 4},
      {R"([1,{"a":[2]},"x",null])", K::FirstItems, 2, R"([1,{"a":[2]}])", 4},
      {R"([1,{"a":[2]},"x",null])", K::FirstItems, 10, R"([1,{"a":[2]},"x",null])", 4},
      {R"([1,2])", K::FirstItems, 0, "[]", 2},
      {R"([[1,2],[3],[]])", K::Nothing, 0, "null", 3},
      {"[]", K::FirstItems, 10, "[]", 0},
      {R"({"items":[1,2,3]})", K::FirstItems, 1, R"({"items":[1,2,3]})", 0},
      {R"({"items":[1,2,3]})", K::Nothing, 0, "null", 0},
      {R"("text")", K::FirstItems, 1, R"("text")", 0},
      {"null", K::FirstItems, 1, "null", 0},
      {"7 8", K::Whole, 0, "7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A 1 MiB budget is ample for every row, so no case here fails on the budget.
    base::JsonBudget budget(1 << 20);
    auto got = base::readFirstJSON(c.text, c.keep, c.items, budget);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*base::writeJSON(got->value), c.want);
    EXPECT_EQ(got->count, c.count);
  }
}

// Elements past the kept ones are still fully parsed. A syntax error there fails the read with the
// same message parseJSON gives. The endOfInput out-parameter separates a syntax error (false) from
// input that ends mid-value (true). The same budget serves both reads.
TEST(JsonReader, SkippedPartsAreStillCheckedAndCostNothing) {
  // Past the kept items, bad syntax still fails the read.
  base::JsonBudget budget(1 << 20);
  bool endOfInput = true;
  // endOfInput is preset to true so that the check after the call shows the reader itself sets it
  // to false.
  auto bad = base::readFirstJSON("[1,2,{\"a\":tru}]", base::JsonKeep::FirstItems, 1, budget, &endOfInput);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(endOfInput);
  EXPECT_EQ(bad.error().message, base::parseJSON("[1,2,{\"a\":tru}]").error().message);

  // A value cut short is told apart from bad syntax.
  auto cut = base::readFirstJSON("[1,2,{\"a\":[", base::JsonKeep::FirstItems, 1, budget, &endOfInput);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(endOfInput);

  // Skipped elements charge nothing; the kept ones do.
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += "{\"k\":[\"some text\"]},";
  big += "0]";
  base::JsonBudget small(4096);
  auto counted = base::readFirstJSON(big, base::JsonKeep::FirstItems, 2, small);
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_EQ(counted->count, 200001);
  EXPECT_EQ(*base::writeJSON(counted->value), R"([{"k":["some text"]},{"k":["some text"]}])");
  EXPECT_GT(small.used(), 0u);
  EXPECT_LT(small.used(), 4096u);
}

// Strings and numbers longer than the limit are refused before the lexer
// collects them (it would quote them whole in its error texts), and so is
// too much punctuation without a value; up to the limits they read as
// before.
TEST(JsonReader, TokensAreBoundedInLength) {
  // Strings and numbers are measured in raw source bytes. The escape rows show that backslashes
  // count, so limit - 2 letters plus one two-byte escape sit exactly at the limit. Both readers
  // must refuse an over-long token with the same message, including in an element FirstItems would
  // skip and in an object key. The message names the actual length, here limit + 1.
  const size_t limit = base::kMaxJsonTokenBytes;
  const std::string over = std::to_string(limit + 1);
  const std::string bound = " exceeds the limit of " + std::to_string(limit) + " bytes";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"string at the limit", "[\"" + std::string(limit, 'a') + "\",1]", ""},
      {"string with escapes at the limit", "[\"" + std::string(limit - 2, 'a') + "\\\"\"]", ""},
      {"string ending in an escaped backslash at the limit",
       "[\"" + std::string(limit - 2, 'a') + "\\\\\",\"x\"]", ""},
      {"string over the limit", "[\"" + std::string(limit + 1, 'a') + "\",1]", "json: string of " + over + " bytes" + bound},
      {"string over the limit, skipped", "[1,\"" + std::string(limit + 1, 'a') + "\"]",
       "json: string of " + over + " bytes" + bound},
      {"key over the limit", "{\"" + std::string(limit + 1, 'k') + "\":1}", "json: string of " + over + " bytes" + bound},
      {"number over the limit", "[" + std::string(limit + 1, '1') + "]", "json: number of " + over + " bytes" + bound},
      {"number over the limit at the top", std::string(limit + 1, '1'), "json: number of " + over + " bytes" + bound},
      // White space of any length reads; a long run counts as one byte.
      {"long white space", "[" + std::string(2 * base::kMaxJsonLexerBytes, '\n') + "1]", ""},
      {"long white space before an error", "[" + std::string(100000, ' ') + "x",
       "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: '[ x'"},
      {"white space just short of counting as one byte", "[" + std::string(65536, ' ') + "x",
       "parse error at line 1, column 65538: syntax error while parsing value - invalid literal; last read: '[" +
           std::string(65536, ' ') + "x'"},
      // Brackets and commas without a value in between.
      {"empty arrays past the limit",
       "[" + [] {
         // Appending "[]," until the text exceeds kMaxJsonLexerBytes makes the punctuation alone
         // pass the limit, with no scalar token in between.
         std::string s;
         while (s.size() <= base::kMaxJsonLexerBytes) s += "[],";
         return s;
       }() + "0]",
       "json: more than " + std::to_string(base::kMaxJsonLexerBytes) +
           " bytes without a string, number, true, false or null"},
      // The unterminated string fails as it always does, quoting its start.
      {"unterminated string over the limit", "[\"" + std::string(limit, 'a'),
       "parse error at line 1, column 1027: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"" + std::string(1024, 'a') + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 MiB keeps the budget out of the way, so each row fails only on the length rule it is
    // about.
    base::JsonBudget budget(size_t{64} << 20);
    bool endOfInput = false;
    auto got = base::readFirstJSON(c.text, base::JsonKeep::FirstItems, 1, budget, &endOfInput);
    auto whole = base::parseJSON(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message.substr(0, 200);
      EXPECT_TRUE(whole.has_value()) << whole.error().message.substr(0, 200);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    // Only the unterminated string counts as input that ended early. Length refusals report false,
    // which marks them as bad input rather than truncated input.
    EXPECT_EQ(endOfInput, c.want.find("missing closing quote") != std::string::npos);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message, c.want);
  }
}

// Each shape stresses a different cost: many small numbers, a string whose 10000 characters each
// write as a six-byte escape, an escaped key, and many empty objects.
TEST(JsonReader, KeptValuesAreBoundedByTheBudget) {
  // Whatever the shape, what is kept charges at least the bytes it writes,
  // escapes included.
  const std::string shapes[] = {
      "[" + [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "0,";
        return s + "0";
      }() + "]",
      "\"" + std::string(10000, '<') + "\"",
      "{\"" + std::string(5000, '&') + "\":1}",
      "[" + [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "{},";
        return s + "{}";
      }() + "]",
  };
  for (const std::string& text : shapes) {
    SCOPED_TRACE(text.substr(0, 20));
    base::JsonBudget roomy(1 << 20);
    auto whole = base::readFirstJSON(text, base::JsonKeep::Whole, 0, roomy);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_GE(roomy.used(), base::writeJSON(whole->value)->size());

    // The roomy read used at least as many bytes as the value writes, so used() is positive and
    // subtracting one cannot wrap. Failing with exactly one byte less shows the charge is
    // deterministic and is checked against the limit.
    base::JsonBudget tight(roomy.used() - 1);
    auto over = base::readFirstJSON(text, base::JsonKeep::Whole, 0, tight);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message,
              "json: values to keep exceed the limit of " + std::to_string(roomy.used() - 1) + " bytes");
  }
}

// Only leading and trailing Unicode white space is removed; the space inside "x y" survives. A
// string that is all white space trims to empty.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(base::trimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(base::trimSpace("\xc2\x85\xc2\xa0\xe3\x80\x80x\xe2\x80\x8a\xe2\x80\xa9"), "x");
  // U+FEFF is not white space; neither is an invalid byte.
  EXPECT_EQ(base::trimSpace("\xef\xbb\xbfx"), "\xef\xbb\xbfx");
  EXPECT_EQ(base::trimSpace("x\xa0"), "x\xa0");
  EXPECT_EQ(base::trimSpace("   "), "");
}

TEST(Text, SplitFields) {
  // The multibyte sequence after java separates fields just as ASCII space and tab do. Runs of
  // separators and the separators at both ends produce no empty fields.
  const auto f = base::splitFields("  12 java\xe3\x80\x80  -jar\t a.jar ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "12");
  EXPECT_EQ(f[1], "java");
  EXPECT_EQ(f[2], "-jar");
  EXPECT_EQ(f[3], "a.jar");
}

// An optional sign and leading zeros are accepted across the full int64 range. Anything else fails
// instead of being partly read: a bare sign, a fraction, a suffix, an underscore, a leading space,
// hex, an exponent, or max + 1.
TEST(Text, ParseDecimalInt64) {
  EXPECT_EQ(base::parseDecimalInt64("+500"), 500);
  EXPECT_EQ(base::parseDecimalInt64("00500"), 500);
  EXPECT_EQ(base::parseDecimalInt64("-5"), -5);
  EXPECT_EQ(base::parseDecimalInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(base::parseDecimalInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (const char* bad : {"", "+", "-", "1.5", "10s", "10_000", " 5", "9223372036854775808", "0x10", "1e3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::parseDecimalInt64(bad).has_value());
  }
}

// Mapping covers non-ASCII letters as well as ASCII. An invalid byte is replaced by a three-byte
// sequence rather than copied through.
TEST(Text, CaseMapping) {
  EXPECT_EQ(base::toLowerUnicode("GREEN"), "green");
  EXPECT_EQ(base::toLowerUnicode("ÄÖÜ PID"), "äöü pid");
  EXPECT_EQ(base::toUpperUnicode("pong"), "PONG");
  EXPECT_EQ(base::toLowerUnicode("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
