// The small rules a server turn is set up by.

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "server/turn.hpp"
#include "support/files.hpp"

namespace {

TEST(TurnSettings, EffortBecomesAThinkingBudget) {
  const struct {
    std::optional<std::string> effort;
    std::optional<std::uint32_t> budget;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"  ", std::nullopt}, {"HIGH", 15000},    {" max ", 128000},
      {"+42", 42},                  {"0", 0},             {"-5", 5000},       {"lots", 5000},
      {"4294967295", 4294967295u},  {"4294967296", 5000}, {"+", 5000},
  };
  for (const auto& c : cases) EXPECT_EQ(server::parse_effort_budget(c.effort), c.budget) << c.effort.value_or("<none>");
}

TEST(TurnSettings, HostedModeKeepsShellAndCodeOffUnlessSwitchedOn) {
  runtime::EnvOverride env;
  const struct {
    bool hosted;
    std::optional<std::string> shell;
    bool has_bash;
  } cases[] = {
      {true, std::nullopt, false}, {false, std::nullopt, true}, {true, "", true}, {true, "OFF", false}, {false, "no", false},
  };
  for (const auto& c : cases) {
    if (c.shell) {
      env.set("TARVIK_HOSTED_SHELL", *c.shell);
    } else {
      env.unset("TARVIK_HOSTED_SHELL");
    }
    env.unset("TARVIK_HOSTED_EXECUTE_CODE");
    const auto tools = server::hosted_safe_allowed_tools(c.hosted);
    EXPECT_EQ(tools.count("bash") == 1, c.has_bash) << c.hosted << " " << c.shell.value_or("<unset>");
    EXPECT_EQ(tools.count("ExecuteCode") == 1, !c.hosted);
    EXPECT_TRUE(tools.count("read_file") && tools.count("StructuredOutput") && tools.count("ToolSearch"));
  }
}

TEST(TurnSettings, ChatWorkspaceStaysInsideTheTenant) {
  auto dir = support::make_private_temp_dir("chat-workspace");
  ASSERT_TRUE(dir);
  server::TurnEnvironment env;
  env.config_home = *dir;
  const auto tenant = std::filesystem::canonical(*dir) / "workspaces" / "u1";
  std::filesystem::create_directories(*dir / "outside");
  std::filesystem::create_directories(tenant);
  std::filesystem::create_directory_symlink(*dir / "outside", tenant / "link");
  const struct {
    const char* cwd;
    std::filesystem::path expected;
  } cases[] = {
      {"", tenant},           {"///", tenant},    {"a/../../x", tenant},  {"projects/demo", tenant / "projects/demo"},
      {"//projects/demo", tenant / "projects/demo"}, {"link", tenant},
      // Folders below a link out are never made outside before the check.
      {"link/made/here", tenant}, {"projects/../link/x", tenant},
  };
  for (const auto& c : cases) EXPECT_EQ(server::chat_workspace(env, "u1", c.cwd), c.expected) << c.cwd;
  EXPECT_FALSE(std::filesystem::exists(*dir / "outside" / "made"));
  EXPECT_FALSE(std::filesystem::exists(*dir / "outside" / "x"));
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace
