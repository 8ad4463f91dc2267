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

}  // namespace
