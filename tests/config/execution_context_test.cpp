#include "config/execution_context.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "env_scope.hpp"

namespace runtime {
namespace {

HostedExecutionContext context(const char* home, std::vector<SkillDefinition> skills = {}) {
  return HostedExecutionContext{std::string("/work/") + home, home, std::move(skills), std::nullopt};
}

TEST(ExecutionContext, NestedGuardsRestoreInReverseOrder) {
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "/user-home");
  EXPECT_EQ(current_config_home(), std::filesystem::path("/user-home"));
  EXPECT_FALSE(current_visible_skills());
  {
    auto outer = enter_hosted_execution_context(context("outer", {SkillDefinition{.name = "s"}}));
    {
      auto inner = enter_hosted_execution_context(context("inner"));
      EXPECT_EQ(current_config_home(), std::filesystem::path("inner"));
      EXPECT_EQ(*current_working_dir(), std::filesystem::path("/work/inner"));
      // An installed context with no skills hides every skill.
      ASSERT_TRUE(current_visible_skills());
      EXPECT_TRUE(current_visible_skills()->empty());
    }
    EXPECT_EQ(current_config_home(), std::filesystem::path("outer"));
    ASSERT_EQ(current_visible_skills()->size(), 1u);
  }
  EXPECT_EQ(current_config_home(), std::filesystem::path("/user-home"));
  EXPECT_EQ(*current_working_dir(), std::filesystem::current_path());
}

TEST(ExecutionContext, OtherThreadsDoNotSeeIt) {
  auto guard = enter_hosted_execution_context(context("hosted"));
  std::optional<std::vector<SkillDefinition>> seen{std::vector<SkillDefinition>{}};
  std::thread([&] { seen = current_visible_skills(); }).join();
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace runtime
