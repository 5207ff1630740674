/*
 * Tests the log excerpt code against real files in a temporary directory: lexical path cleaning,
 * picking the last pieces of a file by line feed and filtering them by a pattern, access checks
 * for a given process user and allowed directories, reading the allowed directories from the
 * environment, and the byte limit on reading back from the end. Every excerpt test writes its own
 * file and then compares the result of buildLogExcerpt with the expected text. The access test
 * relies on running as root so that it can chown files to other ids.
 */
#include "java/log_excerpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace java {
namespace {

// An alternation used as the filter in several tests; a piece is kept when it contains any one of
// the five words.
constexpr const char* kDefaultKeyword = "ERROR|WARN|Exception|Timeout|Refused";

// A temporary directory that everyone may search: the plain excerpt reads
// for an unknown user, who gets through only such directories.
class OpenDir : public testsupport::TempDir {
 public:
  OpenDir() { ::chmod(path().c_str(), 0755); }
};

// An empty path becomes ".", and a trailing slash is dropped. A ".." at the root stays at the
// root, but a leading ".." in a relative path is kept. Names such as "..a" or "..." are ordinary
// elements. For example, in "a/../../b/..", the first ".." removes "a", the second has nothing to
// remove and stays, and the last removes "b", which gives "..".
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

// tailLines is the window size in pieces, pattern is the filter, and want is the expected excerpt.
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
  // The first read-chunk cases make the file one byte longer than kBackwardReadChunk, so the last
  // chunk starts on the line feed. With the extra trailing line feed, that line feed falls just
  // before the chunk.
  OpenDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ExcerptCase& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case gets its own file, named by its index, so no case reads another's content.
    const std::string path = dir.write("log" + std::to_string(i) + ".log", c.content);
    EXPECT_EQ(buildLogExcerpt(path, c.tailLines, c.pattern), c.want);
  }
}

// The path is cleaned lexically before it is opened, so ".." removes the
// element before it even when that element does not exist.
TEST(BuildLogExcerptTest, PathIsCleanedLexically) {
  OpenDir dir;
  dir.write("app.log", "started\nWARN slow\n");
  // "//no-such-dir/../app.log" cleans to dir/app.log before opening, and a slash after a file name
  // is dropped too.
  EXPECT_EQ(buildLogExcerpt(dir.path() + "//no-such-dir/../app.log", 120, kDefaultKeyword), "WARN slow");
  EXPECT_EQ(buildLogExcerpt(dir.path() + "/./app.log/", 120, kDefaultKeyword), "WARN slow");
}

TEST(BuildLogExcerptTest, UnreadableGivesEmptyText) {
  OpenDir dir;
  EXPECT_EQ(buildLogExcerpt(dir.path() + "/missing.log", 120, ""), "");
  EXPECT_EQ(buildLogExcerpt(dir.path(), 120, ""), "");
  // A four-byte path with an embedded NUL cannot name a file and must give empty text.
  EXPECT_EQ(buildLogExcerpt(dir.path() + std::string("/a\0b", 4), 120, ""), "");
  // A device is no log: an endless one must not hold the agent.
  EXPECT_EQ(buildLogExcerpt("/dev/zero", 120, ""), "");
  EXPECT_EQ(buildLogExcerpt("/dev/null", 120, ""), "");
}

// Who may read which log. Files are made by root (the tests run as root)
// and handed to other ids with chown.
TEST(BuildLogExcerptTest, ReadsOnlyWhatTheJavaProcesssUserCould) {
  OpenDir dir;
  // Writes a two-piece file, then sets owner and mode; with the pattern "ERROR" a readable file
  // yields "ERROR secret <name>".
  const auto file = [&](const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    const std::string path = dir.write(name, "boot\nERROR secret " + name + "\n");
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Owned by root with mode 0700, this directory cannot be searched by any of the non-root ids
  // below.
  ASSERT_EQ(::mkdir((dir.path() + "/private").c_str(), 0700), 0);
  // The link target under /proc is what the refusal judges, not the link's own location.
  ASSERT_EQ(::symlink("/proc/self/status", (dir.path() + "/status.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo.log").c_str(), 0666), 0);
  // A writer that never closes: reading the pipe would wait for good.
  const int fifoWriter = ::open((dir.path() + "/fifo.log").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifoWriter, 0);
  ASSERT_EQ(::write(fifoWriter, "ERROR x\n", 8), 8);

  // The third field holds supplementary groups; bob gets group access to gid 1234 through it.
  const ProcessUser alice{1234, 1234, {}};
  const ProcessUser bob{1235, 1235, {1234}};
  const ProcessUser carol{1236, 1236, {}};
  const ProcessUser root{0, 0, {}};
  const std::string allowed = dir.path() + "/private";
  const std::string unknown = "may not be read by an unknown user (only files everyone may read)";
  struct Case {
    const char* label;
    std::string path;
    LogAccess access;
    std::string excerpt;  // empty: refused
    std::string refusal;
  };
  // Root gets no extra rights here; it reads only world-readable files. Owner bits alone decide
  // for the owner, so 0044 refuses alice. An allowed directory overrides the mode, but only for
  // files inside it. /proc, /sys and /dev are refused even with "/" allowed, and a missing file
  // reports the system error text.
  const std::vector<Case> cases = {
      {"everyone may read, unknown user", file("a.log", 0644), {}, "ERROR secret a.log", ""},
      {"owner only, unknown user", file("b.log", 0600), {}, "", unknown},
      {"owner only, root's process", file("c.log", 0600), {root, {}}, "",
       "may not be read by root (only files everyone may read)"},
      {"everyone may read, root's process", file("d.log", 0644), {root, {}}, "ERROR secret d.log", ""},
      {"owner only, the owner", file("e.log", 0600, 1234, 1234), {alice, {}}, "ERROR secret e.log", ""},
      {"owner only, another user", file("f.log", 0600, 1234, 1234), {carol, {}}, "", "may not be read by uid 1236"},
      {"group, a supplementary member", file("g.log", 0640, 0, 1234), {bob, {}}, "ERROR secret g.log", ""},
      {"group, no member", file("h.log", 0640, 0, 1234), {carol, {}}, "", "may not be read by uid 1236"},
      {"owner bits decide for the owner", file("i.log", 0044, 1234, 1234), {alice, {}}, "",
       "may not be read by uid 1234"},
      {"others, another user", file("j.log", 0604, 1234, 1234), {carol, {}}, "ERROR secret j.log", ""},
      {"another user's secret", "/etc/shadow", {alice, {}}, "", "may not be read by uid 1234"},
      {"in a directory the user cannot search", file("private/k.log", 0644), {alice, {}}, "",
       "its directory " + dir.path() + "/private may not be searched by uid 1234"},
      {"allowed directory, whatever the mode", file("private/l.log", 0600), {alice, {allowed}},
       "ERROR secret private/l.log", ""},
      {"allowed directory does not cover its parent", file("m.log", 0600), {alice, {allowed}}, "",
       "may not be read by uid 1234"},
      {"the agent's environment", "/proc/self/environ", {root, {"/"}}, "", "lies under /proc, /sys or /dev"},
      {"a link into /proc", dir.path() + "/status.log", {root, {"/"}}, "", "lies under /proc, /sys or /dev"},
      {"a kernel file", "/sys/kernel/uevent_seqnum", {root, {"/"}}, "", "lies under /proc, /sys or /dev"},
      {"a device", "/dev/zero", {root, {"/"}}, "", "not a regular file"},
      {"a named pipe", dir.path() + "/fifo.log", {root, {"/"}}, "", "not a regular file"},
      {"a directory", dir.path(), {root, {"/"}}, "", "not a regular file"},
      {"a missing file", dir.path() + "/missing.log", {root, {"/"}}, "", "cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The "untouched" sentinel shows that the refusal text is written only when reading is
    // refused.
    std::string refusal = "untouched";
    EXPECT_EQ(buildLogExcerpt(c.path, 120, "ERROR", c.access, &refusal), c.excerpt);
    EXPECT_EQ(refusal, c.refusal.empty() ? "untouched" : c.refusal);
  }
  ::close(fifoWriter);
}

// The allowed directories come from the environment, their links resolved.
TEST(BuildLogExcerptTest, AllowedDirectoriesFromTheEnvironment) {
  OpenDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/logs").c_str(), 0700), 0);
  // "current" is a link to "logs", so the excerpt below is reached through the link.
  ASSERT_EQ(::symlink((dir.path() + "/logs").c_str(), (dir.path() + "/current").c_str()), 0);
  const std::string log = dir.write("logs/app.log", "WARN low\n");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  testsupport::ScopedEnv env;
  // Blank entries, a nonexistent directory and a trailing slash are mixed in. Only the two
  // existing directories come back, and the link is resolved to ".../logs".
  env.set("MONITORING_JAVA_LOG_DIRS", " /nonexistent:" + dir.path() + "/current/: :/etc");
  const std::vector<std::string> dirs = logDirsFromEnvironment();
  EXPECT_EQ(dirs, (std::vector<std::string>{dir.path() + "/logs", "/etc"}));
  // No user is known, yet a 0600 file inside an allowed directory is read through the link path.
  EXPECT_EQ(buildLogExcerpt(dir.path() + "/current/app.log", 120, "", LogAccess{std::nullopt, dirs}), "WARN low");
  env.unset("MONITORING_JAVA_LOG_DIRS");
  // With the variable unset, the list is empty.
  EXPECT_EQ(logDirsFromEnvironment(), std::vector<std::string>{});
}

// Only the last kLogReadLimit bytes are read; a piece reaching further back
// is cut and marked.
TEST(BuildLogExcerptTest, ReadsAtMostTheLimitBackFromTheEnd) {
  OpenDir dir;
  const std::string longPiece(kLogReadLimit + 1000, 'x');
  const std::string longFile = "start ERROR\n" + longPiece + "\nERROR end\n";
  // The last kLogReadLimit bytes start inside longPiece, so that piece is cut at the start of the
  // read.
  const std::string kept = longFile.substr(longFile.size() - kLogReadLimit);
  // Three pieces filling the limit exactly, after a line feed.
  const std::string exact = "head\n" + std::string(kLogReadLimit - 3, 'y') + "\nz\n";
  // After "head\n", exactly kLogReadLimit bytes remain: the y run, "z" and the empty last piece.
  // This drops "head\n" and the final line feed.
  const std::string exactPieces = exact.substr(5, exact.size() - 6);
  struct Case {
    const char* label;
    const std::string* content;
    int64_t tailLines;
    std::string pattern;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole window, first piece cut", &longFile, 120, "",
       std::string(kCutMarker) + kept.substr(0, kept.size() - 1)},
      {"filtered, the cut piece not selected", &longFile, 120, "ERROR", "ERROR end"},
      {"filtered, the cut piece selected", &longFile, 120, "^x+$",
       std::string(kCutMarker) + kept.substr(0, kept.find('\n'))},
      {"window inside the limit", &longFile, 2, "", "ERROR end"},
      {"window of three filling the limit", &exact, 3, "", exactPieces},
      {"window of four reaching past the limit", &exact, 4, "", std::string(kCutMarker) + exactPieces},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("long" + std::to_string(i) + ".log", *c.content);
    const std::string got = buildLogExcerpt(path, c.tailLines, c.pattern);
    EXPECT_EQ(got.size(), c.want.size());
    // The comparison uses EXPECT_TRUE so a failure prints only 40 bytes from each end instead of
    // megabytes.
    EXPECT_TRUE(got == c.want) << got.substr(0, 40) << " ... " << got.substr(got.size() - std::min<size_t>(got.size(), 40));
  }
}

// A sparse file of several GiB without a line feed, and one that is cut
// short while it is read, both end with at most the limit read.
TEST(BuildLogExcerptTest, HugeAndShrinkingFiles) {
  OpenDir dir;
  const std::string path = dir.write("sparse.log", "");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A 5 GiB sparse file reads as NUL bytes with no line feed. It is one cut piece, and since the
    // pattern misses it, the whole window is returned.
    ASSERT_EQ(::ftruncate(fd, off_t{5} << 30), 0);
    ::close(fd);
  }
  const std::string want = std::string(kCutMarker) + std::string(kLogReadLimit, '\0');
  const std::string got = buildLogExcerpt(path, 120, kDefaultKeyword);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // Another thread keeps cutting the file to nothing and growing it again.
  std::atomic<bool> stop{false};
  // Alternates the size between 0 and 1 GiB so that reads race with truncation.
  std::thread shrinker([&] {
    while (!stop) {
      ::truncate(path.c_str(), 0);
      ::truncate(path.c_str(), off_t{1} << 30);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string text = buildLogExcerpt(path, 120, "");
    // Only two results are accepted: the empty file, or the same cut excerpt as the 5 GiB file.
    EXPECT_TRUE(text.empty() || text == want) << text.size();
  }
  stop = true;
  shrinker.join();
}

}  // namespace
}  // namespace java
