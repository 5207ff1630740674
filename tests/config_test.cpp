#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "tests/support/support.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kVars[] = {"MONITORING_API_BASE_URL", "MONITORING_AGENT_KEY", "MONITORING_AGENT_TOKEN",
                                 "MONITORING_AGENT_POLL_MS", "HOST_AGENT_TEST_VAR"};

// Runs each case in a fresh working directory with the agent's variables
// cleared, and puts both back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    dir_ = std::make_unique<testsupport::TempDir>();
    ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
  }
  void writeSettings(const std::string& text) { dir_->write("agent-config.env", text); }

  std::string oldCwd_;
  std::unique_ptr<testsupport::TempDir> dir_;
};

TEST_F(ConfigTest, MissingKeyOrToken) {
  auto cfg = agent::loadConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required");

  ::setenv("MONITORING_AGENT_KEY", "k", 1);
  ::setenv("MONITORING_AGENT_TOKEN", "   ", 1);
  cfg = agent::loadConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required");
}

TEST_F(ConfigTest, SettingsFileRules) {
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
  EXPECT_EQ(cfg->PollMS, milliseconds(500));
  // The byte-order mark stays in front of the first name, so that line set
  // another variable and the base URL is the default.
  EXPECT_EQ(cfg->APIBase, "http://127.0.0.1:3001");
  EXPECT_STREQ(std::getenv("HOST_AGENT_TEST_VAR"), "\"quoted\" # not a comment");
  ::unsetenv("\xef\xbb\xbfMONITORING_API_BASE_URL");
}

TEST_F(ConfigTest, EnvironmentWinsOverFileUnlessEmpty) {
  writeSettings("MONITORING_AGENT_KEY=from-file\nMONITORING_AGENT_TOKEN=file-token\n");
  ::setenv("MONITORING_AGENT_KEY", "from-env", 1);
  ::setenv("MONITORING_AGENT_TOKEN", "", 1);
  auto cfg = agent::loadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->AgentKey, "from-env");
  EXPECT_EQ(cfg->Token, "file-token");

  // A variable holding only blanks counts as set for the file, and as absent
  // for the agent.
  ::setenv("MONITORING_AGENT_TOKEN", "  ", 1);
  EXPECT_FALSE(agent::loadConfig().has_value());
}

TEST_F(ConfigTest, BaseURLAndPollInterval) {
  ::setenv("MONITORING_AGENT_KEY", "k", 1);
  ::setenv("MONITORING_AGENT_TOKEN", "t", 1);
  struct Case {
    const char* base;
    const char* poll;
    std::string wantBase;
    milliseconds wantPoll;
  };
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
    SCOPED_TRACE(c.poll);
    if (c.base != nullptr) {
      ::setenv("MONITORING_API_BASE_URL", c.base, 1);
    } else {
      ::unsetenv("MONITORING_API_BASE_URL");
    }
    ::setenv("MONITORING_AGENT_POLL_MS", c.poll, 1);
    auto cfg = agent::loadConfig();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->APIBase, c.wantBase);
    EXPECT_EQ(cfg->PollMS, c.wantPoll);
  }
}

TEST_F(ConfigTest, UnreadableFileIsIgnored) {
  // A directory in place of the file cannot be read as one.
  ASSERT_EQ(::mkdir("agent-config.env", 0755), 0);
  ::setenv("MONITORING_AGENT_KEY", "k", 1);
  ::setenv("MONITORING_AGENT_TOKEN", "t", 1);
  EXPECT_TRUE(agent::loadConfig().has_value());
}

}  // namespace
