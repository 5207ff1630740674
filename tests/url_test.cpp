/*
 * Checks base::resolveReference, which joins a base URL and a reference string into one URL and
 * returns either the joined text or an error that carries a message. Each table of Case rows is
 * run through expectResolved, which asserts success and compares the whole result string. The last
 * test walks its rows inline, because there the want field holds the expected error message
 * instead of a URL. The tables cover plain and unusual references against one fixed base, empty
 * components, percent-encoding of blanks and non-ASCII bytes, and base settings with and without a
 * trailing slash.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/url.h"

namespace {

// One table row: the base URL, the reference, and the exact expected result (or the expected error
// text in UnparsableBaseOrReference).
struct Case {
  const char* base;
  const char* ref;
  const char* want;
};

// SCOPED_TRACE tags every failure with the base and the quoted reference, so a failing row in a
// long table can be found; ASSERT_TRUE stops before got is dereferenced when resolution failed,
// printing its error message instead.
void expectResolved(const Case& c) {
  SCOPED_TRACE(std::string(c.base) + " + \"" + c.ref + "\"");
  auto got = base::resolveReference(c.base, c.ref);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, c.want);
}

// The base path ends in the segment d;p and carries the query q, so rows can show which parts a
// reference replaces: "?y" keeps the path d;p and swaps only the query, while "g" replaces the
// last segment and drops the query.
constexpr const char* kBase = "http://a/b/c/d;p?q";

TEST(ResolveReference, NormalExamplesOfTheStandard) {
  const Case cases[] = {
      {kBase, "g:h", "g:h"},
      {kBase, "g", "http://a/b/c/g"},
      {kBase, "./g", "http://a/b/c/g"},
      {kBase, "g/", "http://a/b/c/g/"},
      {kBase, "/g", "http://a/g"},
      {kBase, "//g", "http://g"},
      {kBase, "?y", "http://a/b/c/d;p?y"},
      {kBase, "g?y", "http://a/b/c/g?y"},
      {kBase, "#s", "http://a/b/c/d;p?q#s"},
      {kBase, "g#s", "http://a/b/c/g#s"},
      {kBase, "g?y#s", "http://a/b/c/g?y#s"},
      {kBase, ";x", "http://a/b/c/;x"},
      {kBase, "g;x", "http://a/b/c/g;x"},
      {kBase, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {kBase, "", "http://a/b/c/d;p?q"},
      {kBase, ".", "http://a/b/c/"},
      {kBase, "./", "http://a/b/c/"},
      {kBase, "..", "http://a/b/"},
      {kBase, "../", "http://a/b/"},
      {kBase, "../g", "http://a/b/g"},
      {kBase, "../..", "http://a/"},
      {kBase, "../../", "http://a/"},
      {kBase, "../../g", "http://a/g"},
  };
  for (const Case& c : cases) expectResolved(c);
}

TEST(ResolveReference, AbnormalExamplesOfTheStandard) {
  const Case cases[] = {
      {kBase, "../../../g", "http://a/g"},
      {kBase, "../../../../g", "http://a/g"},
      {kBase, "/./g", "http://a/g"},
      {kBase, "/../g", "http://a/g"},
      {kBase, "g.", "http://a/b/c/g."},
      {kBase, ".g", "http://a/b/c/.g"},
      {kBase, "g..", "http://a/b/c/g.."},
      {kBase, "..g", "http://a/b/c/..g"},
      {kBase, "./../g", "http://a/b/g"},
      {kBase, "./g/.", "http://a/b/c/g/"},
      {kBase, "g/./h", "http://a/b/c/g/h"},
      {kBase, "g/../h", "http://a/b/c/h"},
      {kBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {kBase, "g;x=1/../y", "http://a/b/c/y"},
      {kBase, "g?y/./x", "http://a/b/c/g?y/./x"},
      {kBase, "g?y/../x", "http://a/b/c/g?y/../x"},
      {kBase, "g#s/./x", "http://a/b/c/g#s/./x"},
      {kBase, "g#s/../x", "http://a/b/c/g#s/../x"},
      // A strict parser: a scheme in the reference makes it absolute.
      {kBase, "http:g", "http:g"},
  };
  for (const Case& c : cases) expectResolved(c);
}

// Dot removal touches only the segment it cancels: g//h/../x removes h and keeps the empty
// segment, leaving g//x.
TEST(ResolveReference, EmptyComponentsAndEncodedCharacters) {
  const Case cases[] = {
      // An empty last segment before a query, and empty segments, stay.
      {kBase, "./?x", "http://a/b/c/?x"},
      {kBase, "../?x", "http://a/b/?x"},
      {kBase, "..//x", "http://a/b//x"},
      {kBase, "g//h/../x", "http://a/b/c/g//x"},
      // Queries and fragments that are present but empty stay.
      {kBase, "?", "http://a/b/c/d;p?"},
      {kBase, "g?#s", "http://a/b/c/g?#s"},
      {kBase, "g#", "http://a/b/c/g#"},
      {kBase, "#", "http://a/b/c/d;p?q#"},
      {"http://a/b/c/d;p?", "", "http://a/b/c/d;p?"},
      {"http://a/b/c/d;p?", "g", "http://a/b/c/g"},
      // Blanks and non-ASCII bytes of a relative reference are
      // percent-encoded, in the query and the fragment too.
      {kBase, "g h", "http://a/b/c/g%20h"},
      {kBase, "g?a b", "http://a/b/c/g?a%20b"},
      {kBase, "g#a b", "http://a/b/c/g#a%20b"},
      {kBase, "/\xC3\xA4?\xC3\xA4", "http://a/%c3%a4?%c3%a4"},
      {kBase, "//x/a b", "http://x/a%20b"},
      // Escapes already present are left as they are.
      {kBase, "g%20h%2F", "http://a/b/c/g%20h%2F"},
  };
  for (const Case& c : cases) expectResolved(c);
}

// With the base path /mgmt/, the reference api/queues is appended after mgmt; with /mgmt, the last
// segment mgmt is replaced, giving /api/queues; a base with no path acts as root. An empty
// reference keeps the base query but drops its fragment (the #top row), and an absolute reference
// has its own dot segments removed.
TEST(ResolveReference, ManagementPathSettings) {
  const Case cases[] = {
      {"http://127.0.0.1:15672/mgmt/", "api/queues", "http://127.0.0.1:15672/mgmt/api/queues"},
      {"http://127.0.0.1:15672/mgmt", "api/queues", "http://127.0.0.1:15672/api/queues"},
      {"http://127.0.0.1:15672", "api/queues", "http://127.0.0.1:15672/api/queues"},
      {"http://127.0.0.1:15672", "/api/overview", "http://127.0.0.1:15672/api/overview"},
      {"http://127.0.0.1:9200/es/?pretty", "/_cluster/health?level=indices",
       "http://127.0.0.1:9200/_cluster/health?level=indices"},
      {"http://127.0.0.1:9200/es/?pretty", "_cluster/health", "http://127.0.0.1:9200/es/_cluster/health"},
      {"http://127.0.0.1:9200/es/?pretty", "", "http://127.0.0.1:9200/es/?pretty"},
      {"http://127.0.0.1:9200/es/#top", "", "http://127.0.0.1:9200/es/"},
      {"http://127.0.0.1:9200/es/", "https://127.0.0.2:9201/x/../y?y=1", "https://127.0.0.2:9201/y?y=1"},
      {"http://127.0.0.1:15672/", "/api/queues/%2F", "http://127.0.0.1:15672/api/queues/%2F"},
  };
  for (const Case& c : cases) expectResolved(c);
}

// Here want is the expected error text, shaped as parse "<input>": <reason> and naming whichever
// of base or reference failed to parse. An absolute reference containing a blank is rejected,
// while the relative //x/a b in the earlier test is encoded.
TEST(ResolveReference, UnparsableBaseOrReference) {
  const Case cases[] = {
      {"127.0.0.1:15672", "/api/overview", "parse \"127.0.0.1:15672\": Unsupported number of slashes following scheme"},
      {"", "/api/overview", "parse \"\": Bad scheme"},
      {"http://127.0.0.1:15672/", "http://[::1/x", "parse \"http://[::1/x\": Bad IPv6 address"},
      {"http://127.0.0.1:15672/", "/a\x01", "parse \"/a\x01\": Bad path"},
      {"http://127.0.0.1:15672/", "http://x/a b", "parse \"http://x/a b\": Bad path"},
      {"http://127.0.0.1:15672/", "g:a\x01", "parse \"g:a\x01\": Malformed input to a URL function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + \"" + c.ref + "\"");
    auto got = base::resolveReference(c.base, c.ref);
    // If resolution succeeds where it should fail, the streamed *got shows the URL it produced.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace
