/*
 * Checks the execution contexts that a thread can enter and leave. Entering returns a guard, the
 * current_ functions read the innermost context of the calling thread, and the end of the guard
 * brings back the one before it. With none left, the environment and the process working directory
 * answer. The same context decides whether create_through_door runs a write at once, refuses it,
 * or hands it to the installed door.
 */
#include "config/execution_context.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env_scope.hpp"

namespace runtime {
namespace {

// context("inner") works in "/work/inner" and has "inner" as its config home. The hosted flag is
// not set here; the door test sets it itself.
HostedExecutionContext context(const char* home, std::vector<SkillDefinition> skills = {}) {
  return HostedExecutionContext{std::string("/work/") + home, home, std::move(skills), std::nullopt};
}

TEST(ExecutionContext, NestedGuardsRestoreInReverseOrder) {
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "/user-home");
  EXPECT_EQ(current_config_home(), std::filesystem::path("/user-home"));
  // No context means no list at all, which differs from the empty list of a context without
  // skills.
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
  // Starts out holding an empty list, so that the missing value expected below can only come from
  // the other thread's read.
  std::optional<std::vector<SkillDefinition>> seen{std::vector<SkillDefinition>{}};
  std::thread([&] { seen = current_visible_skills(); }).join();
  EXPECT_FALSE(seen);
}

// A hosted turn's own writes in its tenant's folder pass the door its
// context installs, which decides; without a door they are refused and
// never run. Threads acting for nobody in particular write at once.
TEST(ExecutionContext, AHostedCreatePassesTheDoorOrIsRefused) {
  int wrote = 0;
  // The write counts its runs and reports success with nullopt; a text would be the reason for a
  // failure.
  const auto write = [&]() -> std::optional<std::string> {
    ++wrote;
    return std::nullopt;
  };
  EXPECT_EQ(create_through_door("memory", "/work/MEMORY.md", 10, write), std::nullopt);
  EXPECT_EQ(wrote, 1);

  HostedExecutionContext hosted = context("hosted");
  hosted.hosted = true;
  {
    auto guard = enter_hosted_execution_context(hosted);
    EXPECT_EQ(create_through_door("memory", "/work/hosted/MEMORY.md", 10, write), std::string(kNoCreateDoor));
    EXPECT_EQ(wrote, 1);
  }
  std::vector<std::string> asked;
  // The door permits a write by calling run and refuses by returning a text without calling it.
  // Here more than 100 bytes is refused.
  hosted.create_door = [&](std::string_view writer, const std::filesystem::path& path, std::uint64_t bytes,
                           const std::function<std::optional<std::string>()>& run) -> std::optional<std::string> {
    asked.push_back(fmt::format("{} {} {}", writer, path.string(), bytes));
    if (bytes > 100) return std::string("no room");
    return run();
  };
  auto guard = enter_hosted_execution_context(hosted);
  EXPECT_EQ(create_through_door("memory", "/work/hosted/MEMORY.md", 10, write), std::nullopt);
  EXPECT_EQ(create_through_door("memory", "/work/hosted/MEMORY.md", 1000, write), std::string("no room"));
  // One write came from before any context and one from the 10-byte request; the 1000-byte request
  // was asked about but not run.
  EXPECT_EQ(wrote, 2);
  EXPECT_EQ(asked, (std::vector<std::string>{"memory /work/hosted/MEMORY.md 10", "memory /work/hosted/MEMORY.md 1000"}));
}

}  // namespace
}  // namespace runtime
