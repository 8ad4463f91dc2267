/*
 * Reads an editor companion's port, token and workspace from environment variables, and checks how
 * they become an MCP server entry and a one-line summary. The fixture starts from cleared
 * variables and announce() sets the two required ones, so a test has to announce before it calls
 * from_env(), inject_if_present() or diagnostic_summary(). These read the environment at the time
 * of the call, which lets one test change the variables between calls.
 */
#include "engine/ide_companion.hpp"

#include <gtest/gtest.h>

#include "config/environment.hpp"

namespace runtime {
namespace {

// The companion variables, cleared and then set as given.
class IdeCompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("TARVIK_CLI_IDE_SERVER_PORT").unset("TARVIK_CLI_IDE_AUTH_TOKEN").unset(
        "TARVIK_CLI_IDE_WORKSPACE_PATH");
  }
  void announce(const std::string& port, const std::string& token) {
    env_.set("TARVIK_CLI_IDE_SERVER_PORT", port).set("TARVIK_CLI_IDE_AUTH_TOKEN", token);
  }
  EnvOverride env_;
};

// Blanks around the number are trimmed, one leading plus is accepted, and digits are read as
// decimal, so "0080" is 80. The value must lie in 1 to 65535: 0 and 65536 give no companion at all
// rather than a clamped or wrapped port.
TEST_F(IdeCompanionTest, PortRules) {
  struct Case {
    const char* port;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"8123", 8123},
      {" 8123\t", 8123},  // blanks around it
      {"+8123", 8123},
      {"65535", 65535},
      {"1", 1},
      {"0080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"8123x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"81 23", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    announce(c.port, "tok");
    const auto companion = IdeCompanion::from_env();
    // Fatal on purpose: the next lines dereference c.expected, which is empty for the rejected
    // ports.
    ASSERT_EQ(companion.has_value(), c.expected.has_value());
    if (companion) {
      EXPECT_EQ(companion->port, *c.expected);
    }
  }
}

// Blankness is judged on the trimmed token, but the stored token keeps its spaces and newline. A
// missing token or a missing port also means no companion.
TEST_F(IdeCompanionTest, TokenKeptUntrimmedButMustNotBeBlank) {
  announce("8123", "  secret \n");
  auto companion = IdeCompanion::from_env();
  ASSERT_TRUE(companion);
  EXPECT_EQ(*companion, (IdeCompanion{8123, "  secret \n", std::nullopt}));

  announce("8123", " \t ");
  EXPECT_FALSE(IdeCompanion::from_env());
  env_.unset("TARVIK_CLI_IDE_AUTH_TOKEN");
  EXPECT_FALSE(IdeCompanion::from_env());
  env_.set("TARVIK_CLI_IDE_AUTH_TOKEN", "ok").unset("TARVIK_CLI_IDE_SERVER_PORT");
  EXPECT_FALSE(IdeCompanion::from_env());
}

TEST_F(IdeCompanionTest, ScopedConfigIsALoopbackHttpServer) {
  const IdeCompanion companion{8123, "abc", "/w"};
  McpHttpServerConfig expected;
  expected.url = "http://127.0.0.1:8123/mcp";
  expected.headers = {{"Authorization", "Bearer abc"}};
  EXPECT_EQ(companion.to_scoped_config(), (ScopedMcpServerConfig{ConfigSource::User, expected}));
}

// The return value says whether an entry was added. With nothing announced the collection stays
// empty; once announced, the entry goes in under the key "ide".
TEST_F(IdeCompanionTest, InjectAddsIdeUnlessConfigured) {
  McpConfigCollection servers;
  EXPECT_FALSE(inject_if_present(servers));
  EXPECT_TRUE(servers.empty());

  announce("8123", "abc");
  EXPECT_TRUE(inject_if_present(servers));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.at("ide"), (IdeCompanion{8123, "abc", std::nullopt}.to_scoped_config()));

  // The companion is still announced at this point, so the false result comes from the existing
  // "ide" key alone. The user's entry wins even though it is of another transport kind.
  McpConfigCollection configured{
      {"ide", ScopedMcpServerConfig{ConfigSource::Project, McpStdioServerConfig{"my-ide", {}, {}}}}};
  const auto before = configured;
  EXPECT_FALSE(inject_if_present(configured));
  EXPECT_EQ(configured, before);
}

// The token is shortened to its first four and last three characters, so "abcdefgh" gives
// abcd...fgh. Shorter tokens overlap: "ab" appears on both sides. The accented case has five
// characters of two bytes each and shows that the cut counts characters, not bytes.
TEST_F(IdeCompanionTest, DiagnosticSummary) {
  EXPECT_EQ(diagnostic_summary(), std::nullopt);
  struct Case {
    const char* token;
    std::optional<std::string> workspace;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdefgh", std::nullopt, "IDE companion: port 8123 | workspace <no folder open> | token abcd...fgh"},
      {"abcdefgh", "/home/u/site", "IDE companion: port 8123 | workspace /home/u/site | token abcd...fgh"},
      {"ab", std::nullopt, "IDE companion: port 8123 | workspace <no folder open> | token ab...ab"},
      {"\u00e9\u00e8\u00ea\u00eb\u00ee", std::nullopt,
       "IDE companion: port 8123 | workspace <no folder open> | token "
       "\u00e9\u00e8\u00ea\u00eb...\u00ea\u00eb\u00ee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    announce("8123", c.token);
    // The cases share one environment, so a workspace set by an earlier case has to be removed
    // again.
    if (c.workspace) env_.set("TARVIK_CLI_IDE_WORKSPACE_PATH", *c.workspace);
    else env_.unset("TARVIK_CLI_IDE_WORKSPACE_PATH");
    EXPECT_EQ(diagnostic_summary(), c.expected);
  }
}

}  // namespace
}  // namespace runtime
