#include "java/log_excerpt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace java {
namespace {

constexpr const char* kDefaultKeyword = "ERROR|WARN|Exception|Timeout|Refused";

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/var/log/app/../app.log", "/var/log/app.log"},
      {"..a/.b/...", "..a/.b/..."},
      {".", "."},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

struct ExcerptCase {
  const char* label;
  std::string content;
  int64_t tailLines;
  std::string pattern;
  std::string want;
};

TEST(BuildLogExcerptTest, Table) {
  const std::string f = "a\nERROR one\nb\nWARN two\n";
  const std::string chunk(kBackwardReadChunk, 'y');
  // Pieces far longer than the first backward read, so that reading has to
  // go on backwards over several growing chunks.
  const std::string l1(200000, 'a');
  const std::string l2 = "ERROR " + std::string(300000, 'b');
  const std::string l3(700000, 'c');
  const std::string longLines = l1 + "\n" + l2 + "\n" + l3;
  std::string manyLines;
  for (int i = 1; i <= 500; ++i) {
    manyLines += "line " + std::to_string(i) + (i % 50 == 0 ? " ERROR" : "") + "\n";
  }
  const std::vector<ExcerptCase> cases = {
      {"keyword lines of F", f, 120, kDefaultKeyword, "ERROR one\nWARN two"},
      {"no piece matches: whole window", f, 120, "FATAL", "a\nERROR one\nb\nWARN two"},
      {"empty pattern: whole window", f, 120, "", "a\nERROR one\nb\nWARN two"},
      {"pattern does not compile: whole window", f, 120, "(ERROR", "a\nERROR one\nb\nWARN two"},
      {"repetition above the limit: whole window", f, 120, "a{1001}", "a\nERROR one\nb\nWARN two"},
      {"look-around is not supported: whole window", f, 120, "(?=ERROR)", "a\nERROR one\nb\nWARN two"},
      {"window of two, no hit", f, 2, "ERROR", "WARN two"},
      {"window of the empty last piece", f, 1, "ERROR", ""},
      {"tail 0 behaves as 120", f, 0, kDefaultKeyword, "ERROR one\nWARN two"},
      {"negative tail behaves as 120", f, -5, "", "a\nERROR one\nb\nWARN two"},
      {"no final line feed", "x\ny", 1, "", "y"},
      {"CRLF: carriage return stays inside", "a ERROR\r\nb ERROR\r\n", 120, "ERROR", "a ERROR\r\nb ERROR"},
      {"CRLF: end anchor meets the carriage return", "a ERROR\r\nb ERROR\r\n", 120, "ERROR$", "a ERROR\r\nb ERROR"},
      {"only the empty last piece matches", "x\n", 120, "^$", ""},
      {"indentation of the first piece goes", "  first ERROR\n  second ERROR\n", 120, "ERROR",
       "first ERROR\n  second ERROR"},
      {"case-sensitive", "ERROR one\nother\n", 120, "error", "ERROR one\nother"},
      {"case folding with (?i)", "ERROR one\nother\n", 120, "(?i)error", "ERROR one"},
      {"Perl classes", "id 12\nid x\n", 120, "\\d+\\b", "id 12"},
      {"invalid UTF-8 passes unchanged", "ok\n\xff\xfe ERROR \xc3\n", 120, "ERROR", "\xff\xfe ERROR \xc3"},
      {"empty file", "", 120, "", ""},
      {"white space only", " \n\t\n\u3000\n", 120, "", ""},
      {"more pieces than the window", manyLines, 120, "ERROR",
       "line 400 ERROR\nline 450 ERROR\nline 500 ERROR"},
      {"more pieces than the window, no filter", manyLines, 3, "", "line 499\nline 500 ERROR"},
      {"long lines, window inside the file", longLines, 2, "", l2 + "\n" + l3},
      {"long lines, filtered", longLines, 2, "ERROR", l2},
      {"long lines, window is the whole file", longLines, 5, "c$", l3},
      {"line feed on the first byte of the first read", "X\n" + chunk.substr(1), 1, "", chunk.substr(1)},
      {"line feed on the first byte of the first read, two pieces", "X\n" + chunk.substr(1), 2, "",
       "X\n" + chunk.substr(1)},
      {"line feed just before the first read", "X\n" + chunk.substr(1) + "\n", 2, "", chunk.substr(1)},
  };
  testsupport::TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ExcerptCase& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("log" + std::to_string(i) + ".log", c.content);
    EXPECT_EQ(buildLogExcerpt(path, c.tailLines, c.pattern), c.want);
  }
}

// The path is cleaned lexically before it is opened, so ".." removes the
// element before it even when that element does not exist.
TEST(BuildLogExcerptTest, PathIsCleanedLexically) {
  testsupport::TempDir dir;
  dir.write("app.log", "started\nWARN slow\n");
  EXPECT_EQ(buildLogExcerpt(dir.path() + "//no-such-dir/../app.log", 120, kDefaultKeyword), "WARN slow");
  EXPECT_EQ(buildLogExcerpt(dir.path() + "/./app.log/", 120, kDefaultKeyword), "WARN slow");
}

TEST(BuildLogExcerptTest, UnreadableGivesEmptyText) {
  testsupport::TempDir dir;
  EXPECT_EQ(buildLogExcerpt(dir.path() + "/missing.log", 120, ""), "");
  EXPECT_EQ(buildLogExcerpt(dir.path(), 120, ""), "");
  EXPECT_EQ(buildLogExcerpt(dir.path() + std::string("/a\0b", 4), 120, ""), "");
  // A device is no log: an endless one must not hold the agent.
  EXPECT_EQ(buildLogExcerpt("/dev/zero", 120, ""), "");
  EXPECT_EQ(buildLogExcerpt("/dev/null", 120, ""), "");
}

// Files without a size (here a /proc file) are read forwards.
TEST(BuildLogExcerptTest, FileWithoutSize) {
  const std::string status = testsupport::readFile("/proc/self/status");
  ASSERT_EQ(status.substr(0, 5), "Name:");
  EXPECT_EQ(buildLogExcerpt("/proc/self/status", 120, "^Name:"), status.substr(0, status.find('\n')));
}

}  // namespace
}  // namespace java
