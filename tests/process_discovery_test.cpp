/*
 * Tests two helpers used for Java process discovery. findJavaProcess scans ps-style text line by
 * line and splits each line into a pid field and a trimmed command line. It returns the first line
 * with both fields whose text contains lowercase "java" and the keyword, matched case-sensitively,
 * or empty fields when none qualifies. firstExistingExecutable returns the first trimmed candidate
 * path that exists, following links, or an empty string.
 */
#include "java/process_discovery.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace java {
namespace {

struct FindCase {
  const char* label;
  std::string psOutput;
  std::string keyword;
  std::string pid;
  std::string commandLine;
};

TEST(FindJavaProcessTest, Table) {
  // Shared line with blanks before the pid, reused by several rows.
  const std::string orders = "  471 /usr/lib/jvm/bin/java -Xmx1g -jar orders.jar";
  // A Java command line with a class path far beyond 64 KiB.
  const std::string longLine = "  300 java -cp " + std::string(200 * 1024, 'x') + " com.example.Batch";
  // Field separators include Unicode white space such as U+3000, U+00A0 and U+2003. U+FEFF is not
  // one of them, so it stays part of the pid. The 200 KiB class path shows that lines are not cut
  // at 64 KiB.
  const std::vector<FindCase> cases = {
      {"leading blanks, pid and command line", orders + "\n", "orders", "471", "/usr/lib/jvm/bin/java -Xmx1g -jar orders.jar"},
      {"last line without line feed", orders, "orders", "471", "/usr/lib/jvm/bin/java -Xmx1g -jar orders.jar"},
      {"capital J only", "  5 /opt/Java/bin/run orders.jar\n", "orders", "", ""},
      {"keyword differs in case", orders + "\n", "Orders", "", ""},
      {"keyword only in the pid field", orders + "\n", "47", "471", "/usr/lib/jvm/bin/java -Xmx1g -jar orders.jar"},
      {"first qualifying line wins",
       "  10 java -jar orders.jar\n  11 java -jar orders.jar --second\n",
       "orders",
       "10",
       "java -jar orders.jar"},
      {"single-field line is skipped", "java-orders\n  12 java orders\n", "orders", "12", "java orders"},
      {"inner runs of blanks kept", "  12 java   -jar    a.jar  \n", "a.jar", "12", "java   -jar    a.jar"},
      {"CRLF line ends", "  1 sshd\r\n  471 java -jar orders.jar\r\n  2 bash\r\n", "orders", "471", "java -jar orders.jar"},
      {"Unicode white space separates fields", "\u3000471\u00a0java\u2003-jar orders.jar\u2029\n", "orders", "471",
       "java\u2003-jar orders.jar"},
      {"U+FEFF is no white space", "\ufeff471 java orders\n", "orders",
       "\ufeff471", "java orders"},
      {"pid field need not be a number", "PID java orders\n", "orders", "PID", "java orders"},
      {"line longer than 64 KiB before the wanted one", longLine + "\n" + orders + "\n", "orders", "471",
       "/usr/lib/jvm/bin/java -Xmx1g -jar orders.jar"},
      {"the long line itself can match", "  1 init\n" + longLine + "\n", "com.example.Batch", "300",
       longLine.substr(6)},
      {"header and warning lines", "Warning: bad ps syntax\nPID COMMAND\n" + orders + "\n", "orders", "471",
       "/usr/lib/jvm/bin/java -Xmx1g -jar orders.jar"},
      {"no qualifying line", "  1 init\n  2 python3 orders.py\n", "orders", "", ""},
      {"empty text", "", "orders", "", ""},
      {"blank lines only", "  \n\n \t \r\n", "orders", "", ""},
  };
  // Confirms the long line really exceeds 64 KiB; otherwise the two rows built on it would prove
  // nothing.
  ASSERT_GT(longLine.size(), 64u * 1024);
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessMatch m = findJavaProcess(c.psOutput, c.keyword);
    EXPECT_EQ(m.pid, c.pid);
    EXPECT_EQ(m.commandLine, c.commandLine);
  }
}

// Existence alone qualifies, even for a directory or a file without the execute bit. Links are
// followed, so a dangling one fails, and blank entries are skipped. A path holding a NUL is passed
// over rather than cut at the NUL, which would have matched tool.
TEST(FirstExistingExecutableTest, Table) {
  testsupport::TempDir dir;
  const std::string tool = dir.write("jdk/bin/jcmd", "#!/bin/sh\n");  // not executable: existence is enough
  const std::string other = dir.write("usr/bin/jcmd", "#!/bin/sh\n", true);
  const std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  const std::string missing = dir.path() + "/missing/jcmd";

  struct Case {
    const char* label;
    std::vector<std::string> paths;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first existing, trimmed", {"", "  " + tool + " \t", other}, tool},
      {"first missing, second exists", {"", missing, other}, other},
      {"directory passes", {dir.path() + "/jdk", other}, dir.path() + "/jdk"},
      {"dangling link fails, link to a file passes", {dangling, link}, link},
      {"none exists", {"", "   ", missing, dangling}, ""},
      {"empty list", {}, ""},
      {"NUL inside a path", {tool + std::string("\0x", 2), other}, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(firstExistingExecutable(c.paths), c.want);
  }
}

// A relative candidate is taken against the working directory.
TEST(FirstExistingExecutableTest, RelativeToWorkingDirectory) {
  testsupport::TempDir dir;
  dir.write("jcmd", "");
  const testsupport::ScopedWorkingDir cwd(dir.path());
  // jstat does not exist there. " jcmd " is trimmed and returned as the relative name, not made
  // absolute.
  EXPECT_EQ(firstExistingExecutable({"jstat", " jcmd "}), "jcmd");
}

}  // namespace
}  // namespace java
