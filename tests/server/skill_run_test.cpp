// The tools a hosted skill's turn may run.

#include "server/skill_run.hpp"

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "tools/registry.hpp"

namespace {

using Names = std::set<std::string>;

TEST(HostedSkillTools, DeclaredToolsNeverReachBeyondWhatAServerTurnMayRun) {
  runtime::EnvOverride env;
  // Unset so that the expected sets below do not depend on how the machine running the tests is
  // configured.
  env.unset("TARVIK_HOSTED_SHELL").unset("TARVIK_HOSTED_EXECUTE_CODE");
  auto registry = tools::GlobalToolRegistry::with_plugin_tools({});
  ASSERT_TRUE(registry);
  const struct {
    const char* name;
    std::optional<std::string> declared;
    bool hosted;
    Names allowed;
  } cases[] = {
      {"shell declared, hosted", "Bash(git status:*), read", true, {"read_file", "StructuredOutput"}},
      {"shell declared, local server", "Bash(git status:*), read", false, {"bash", "read_file", "StructuredOutput"}},
      {"outside the safe set", "emit_artifact, Config, Write", true, {"write_file", "StructuredOutput"}},
      {"StructuredOutput always added", "Grep", true, {"grep_search", "StructuredOutput"}},
  };
  // An argument rule such as `Bash(git status:*)` comes back as the plain tool name `bash`, so the
  // result says nothing about the pattern. Known tools outside the hosted set, such as Config,
  // drop out without an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::SkillDefinition skill;
    skill.name = "s";
    skill.allowed_tools = c.declared;
    auto allowed = server::hosted_skill_tools(skill, *registry, c.hosted);
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(*allowed, c.allowed);
  }

  // No names at all: the safe set, less the names no tool has.
  Names expected = server::hosted_safe_allowed_tools(true);
  expected.erase("list_directory");
  // A list holding nothing but separators counts as no declaration at all, so it yields the whole
  // safe set and not an empty one.
  for (std::optional<std::string> declared : {std::optional<std::string>(), std::optional<std::string>(" , ")}) {
    runtime::SkillDefinition plain;
    plain.name = "plain";
    plain.allowed_tools = declared;
    auto safe = server::hosted_skill_tools(plain, *registry, true);
    ASSERT_TRUE(safe);
    EXPECT_EQ(*safe, expected);
  }

  // One unknown name refuses the whole skill, although `Read` beside it is valid.
  runtime::SkillDefinition odd;
  odd.name = "odd";
  odd.allowed_tools = "Read, Teleport";
  auto refused = server::hosted_skill_tools(odd, *registry, true);
  ASSERT_FALSE(refused);
  // `rfind(text, 0) == 0` tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(refused.error().rfind("invalid allowed-tools for `odd`: unsupported tool in --allowedTools: Teleport", 0), 0u)
      << refused.error();
}

}  // namespace
