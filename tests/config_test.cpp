/*
 * Checks how the agent builds its configuration from the process environment and from
 * agent-config.env in the working directory, through loadConfig, readSettingsFile and
 * parseSettingsText. The ConfigTest fixture gives each case an empty temporary directory as
 * working directory and clears every variable in kVars, so a case sees only the variables and file
 * it sets up itself. The cases cover the required key and token, the line rules of the settings
 * file, which source wins per name, the base URL and poll interval forms, and which kinds of file
 * are read at all.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;

// Every variable a case reads or the settings file may set, the one behind a
// byte-order mark included.
constexpr const char* kVars[] = {"MONITORING_API_BASE_URL", "MONITORING_AGENT_KEY", "MONITORING_AGENT_TOKEN",
                                 "MONITORING_AGENT_POLL_MS", "HOST_AGENT_TEST_VAR",
                                 "\xef\xbb\xbfMONITORING_API_BASE_URL"};

// Runs each case in a fresh working directory with the agent's variables
// cleared, and puts both back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting through env_ rather than directly lets the fixture put back whatever value each
    // variable had before the case ran.
    for (const char* v : kVars) env_.unset(v);
  }
  // The file lands in dir_, which is also the working directory, so loadConfig finds it under its
  // bare name.
  void writeSettings(const std::string& text) { dir_.write("agent-config.env", text); }

  // dir_ must be declared before cwd_: cwd_ is built from dir_.path(), and members are destroyed
  // in reverse order, so the old working directory is restored before the temporary directory goes
  // away.
  testsupport::TempDir dir_;
  testsupport::ScopedWorkingDir cwd_{dir_.path()};
  testsupport::ScopedEnv env_;
};

TEST_F(ConfigTest, MissingKeyOrToken) {
  auto cfg = agent::loadConfig();
  ASSERT_FALSE(cfg.has_value());
  // With neither variable set, the error names both, whichever is missing.
  EXPECT_EQ(cfg.error().message, "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required");

  env_.set("MONITORING_AGENT_KEY", "k");
  // A token of blanks only is trimmed to empty and fails the same way as an absent one.
  env_.set("MONITORING_AGENT_TOKEN", "   ");
  cfg = agent::loadConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required");
}

TEST_F(ConfigTest, SettingsFileRules) {
  // Each CRLF line is trimmed of the CR and blanks; a line whose first non-blank is '#' is a
  // comment; lines without '=' or with an empty name are skipped, and the value may itself hold
  // '='. A non-empty value is not replaced by a later line of the same name, while an empty one
  // is: the empty POLL_MS line gives way to " +0500 ", which then keeps 700 out.
  writeSettings(
      "\xef\xbb\xbfMONITORING_API_BASE_URL=http://bom-hides-this\r\n"
      "  # MONITORING_AGENT_KEY=commented\r\n"
      "no equals sign here\r\n"
      "=orphan value\r\n"
      "  MONITORING_AGENT_KEY  =  agent-7 \t\r\n"
      "MONITORING_AGENT_TOKEN=abc==\r\n"
      "MONITORING_AGENT_KEY=second-wins-not\r\n"
      "MONITORING_AGENT_POLL_MS=\r\n"
      "MONITORING_AGENT_POLL_MS= +0500 \r\n"
      "MONITORING_AGENT_POLL_MS=700\r\n"
      "HOST_AGENT_TEST_VAR=\"quoted\" # not a comment\r\n");
  auto cfg = agent::loadConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->AgentKey, "agent-7");
  EXPECT_EQ(cfg->Token, "abc==");
  // " +0500 " is trimmed to "+0500", and the leading plus sign and zeros still read as 500 ms.
  EXPECT_EQ(cfg->PollMS, milliseconds(500));
  // The byte-order mark stays in front of the first name, so that line set
  // another variable and the base URL is the default.
  EXPECT_EQ(cfg->APIBase, "http://127.0.0.1:3001");
  // Values from the file reach the process environment unchanged: no unquoting, and '#' after the
  // value is not a comment.
  EXPECT_STREQ(std::getenv("HOST_AGENT_TEST_VAR"), "\"quoted\" # not a comment");
}

TEST_F(ConfigTest, EnvironmentWinsOverFileUnlessEmpty) {
  writeSettings("MONITORING_AGENT_KEY=from-file\nMONITORING_AGENT_TOKEN=file-token\n");
  env_.set("MONITORING_AGENT_KEY", "from-env");
  // An empty environment value counts as unset, so the file supplies the token while the non-empty
  // key from the environment stays.
  env_.set("MONITORING_AGENT_TOKEN", "");
  auto cfg = agent::loadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->AgentKey, "from-env");
  EXPECT_EQ(cfg->Token, "file-token");

  // A variable holding only blanks counts as set for the file, and as absent
  // for the agent.
  env_.set("MONITORING_AGENT_TOKEN", "  ");
  // "  " blocks the file's token from being used, yet trims to empty for the agent, so loading
  // fails.
  EXPECT_FALSE(agent::loadConfig().has_value());
}

TEST_F(ConfigTest, BaseURLAndPollInterval) {
  env_.set("MONITORING_AGENT_KEY", "k");
  env_.set("MONITORING_AGENT_TOKEN", "t");
  struct Case {
    const char* base;
    const char* poll;
    std::string wantBase;
    milliseconds wantPoll;
  };
  // Base URLs are trimmed and lose all trailing slashes, so "/" becomes empty. Poll values accept
  // blanks and leading zeros; zero, negatives, fractions, units, digit separators and empty fall
  // back to 10000 ms, and the largest 64-bit value is taken exactly.
  const Case cases[] = {
      {" http://cp.local:8080/agent/// ", "500", "http://cp.local:8080/agent", milliseconds(500)},
      {"/", " 500 ", "", milliseconds(500)},
      {nullptr, "00500", "http://127.0.0.1:3001", milliseconds(500)},
      {nullptr, "1", "http://127.0.0.1:3001", milliseconds(1)},
      {nullptr, "0", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "-5", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "1.5", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "10s", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "10_000", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "", "http://127.0.0.1:3001", milliseconds(10000)},
      {nullptr, "9223372036854775807", "http://127.0.0.1:3001", milliseconds(9223372036854775807)},
  };
  for (const Case& c : cases) {
    // Each poll string in the table is distinct, so it alone identifies the failing case.
    SCOPED_TRACE(c.poll);
    if (c.base != nullptr) {
      env_.set("MONITORING_API_BASE_URL", c.base);
    } else {
      // Unset rather than set empty, so the default base URL is what the case checks.
      env_.unset("MONITORING_API_BASE_URL");
    }
    env_.set("MONITORING_AGENT_POLL_MS", c.poll);
    auto cfg = agent::loadConfig();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->APIBase, c.wantBase);
    EXPECT_EQ(cfg->PollMS, c.wantPoll);
  }
}

TEST_F(ConfigTest, UnreadableFileIsIgnored) {
  // A directory in place of the file cannot be read as one.
  ASSERT_EQ(::mkdir("agent-config.env", 0755), 0);
  env_.set("MONITORING_AGENT_KEY", "k");
  env_.set("MONITORING_AGENT_TOKEN", "t");
  // The unreadable file is skipped, and the environment alone still yields a configuration.
  EXPECT_TRUE(agent::loadConfig().has_value());
}

// Only a regular file of bounded size is read; anything else is as if the
// file were absent, and readSettingsFile says why.
TEST_F(ConfigTest, SettingsFileMustBeARegularFileOfBoundedSize) {
  const std::string keyLine = "MONITORING_AGENT_KEY=from-file\nMONITORING_AGENT_TOKEN=t\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;  // empty: the file is read
  };
  const Case cases[] = {
      {"absent", [] {}, "open agent-config.env: No such file or directory"},
      {"directory", [] { ASSERT_EQ(::mkdir("agent-config.env", 0755), 0); }, "agent-config.env: not a regular file"},
      {"fifo", [] { ASSERT_EQ(::mkfifo("agent-config.env", 0644), 0); }, "agent-config.env: not a regular file"},
      {"link to /dev/zero", [] { ASSERT_EQ(::symlink("/dev/zero", "agent-config.env"), 0); },
       "agent-config.env: not a regular file"},
      {"one byte over the bound",
       [&] {
         dir_.write("agent-config.env", keyLine);
         // truncate pads the file with zero bytes past the two key lines, to one byte more than
         // the limit of 1048576.
         ASSERT_EQ(::truncate("agent-config.env", agent::kSettingsFileLimit + 1), 0);
       },
       "agent-config.env: larger than 1048576 bytes"},
      {"at the bound",
       [&] {
         dir_.write("agent-config.env", keyLine);
         // Exactly at the limit the file is read, and the key lines at its start still count
         // despite the zero padding after them.
         ASSERT_EQ(::truncate("agent-config.env", agent::kSettingsFileLimit), 0);
       },
       ""},
      {"link to a regular file",
       [&] {
         dir_.write("real.env", keyLine);
         // The link is followed: what is checked is the regular file it points to.
         ASSERT_EQ(::symlink("real.env", "agent-config.env"), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("agent-config.env");
    ::rmdir("agent-config.env");
    ::unsetenv("MONITORING_AGENT_KEY");
    ::unsetenv("MONITORING_AGENT_TOKEN");
    // Runs after the clearing above, which is needed because a case that reads the file puts its
    // key and token into the process environment, and a later case would otherwise pass on them.
    c.make();
    auto text = agent::readSettingsFile("agent-config.env");
    auto cfg = agent::loadConfig();
    if (c.reason.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().message;
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
      EXPECT_EQ(cfg->AgentKey, "from-file");
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message, c.reason);
      ASSERT_FALSE(cfg.has_value());
      // When the file is refused, loadConfig falls back to the empty environment and reports the
      // missing settings rather than the reason.
      EXPECT_EQ(cfg.error().message, "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required");
    }
  }
}

TEST(SettingsText, LinesInFileOrder) {
  // Returns every accepted name and value pair in file order, duplicates included, with comments,
  // blank lines, lines without '=' and lines with an empty name left out. The split is at the
  // first '=', so " B = x = y " gives B and "x = y", and the last line needs no newline.
  const auto lines = agent::parseSettingsText(
      "\xef\xbb\xbf" "A=1\r\n # c\n\nno equals\n=v\n B = x = y \nC=\nA=2\nD=\"q\" # not a comment");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"\xef\xbb\xbf" "A", "1"}, {"B", "x = y"}, {"C", ""}, {"A", "2"}, {"D", "\"q\" # not a comment"}};
  EXPECT_EQ(lines, want);
}

}  // namespace
