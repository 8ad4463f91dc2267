/*
 * Builds slash commands from skill definitions and checks the fields they carry and the prompt
 * they render with arguments. The first tests convert definitions made in memory, so no disk or
 * environment is involved. The fixture's tests write Markdown files under a temp directory, point
 * the configuration variables at it, and then look commands up by typed name or load them all. The
 * lookup depends on that environment, so it has to be set before a command is resolved.
 */
#include "commands/loader.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
using runtime::DefinitionSource;
using runtime::SkillDefinition;
using runtime::SkillKind;
using testing_support::EnvScope;

SkillDefinition definition(std::string name, SkillKind kind, std::string prompt, std::string description) {
  SkillDefinition d;
  d.name = std::move(name);
  d.kind = kind;
  d.prompt = std::move(prompt);
  d.description = std::move(description);
  return d;
}

// A blank prompt or description is replaced by a text built from the name and kind, and the
// replacement prompt still takes the arguments. Blank covers spaces, tabs, newlines and the wide
// space U+3000. A text with any other character keeps its outer spaces: "  Ship $0  " with "x"
// gives "  Ship x  ".
TEST(SkillToCommand, FallbacksForBlankTexts) {
  struct Case {
    const char* name;
    SkillDefinition skill;
    const char* description;
    const char* rendered_with_x;
  };
  const Case cases[] = {
      {"blank command file", definition("review", SkillKind::Command, " \n\t", ""), "Run the review command",
       "Execute the /review command with arguments: x"},
      {"blank skill", definition("plan", SkillKind::Skill, "", "\u3000"), "Run the plan skill",
       "Execute the /plan command with arguments: x"},
      {"texts kept as they are", definition("ship", SkillKind::Skill, "  Ship $0  ", " Ships "), " Ships ",
       "  Ship x  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SlashCommandDef command = skill_to_command(c.skill);
    EXPECT_EQ(command.name, c.skill.name);
    EXPECT_EQ(command.description, c.description);
    EXPECT_EQ(render_command(command, "x"), c.rendered_with_x);
  }
}

TEST(SkillToCommand, CarriesHintFolderAndSource) {
  struct Case {
    DefinitionSource from;
    CommandSource to;
    const char* label;
  };
  const Case cases[] = {
      {DefinitionSource::Managed, CommandSource::Managed, "managed"},
      {DefinitionSource::Project, CommandSource::Project, "project"},
      {DefinitionSource::User, CommandSource::User, "user"},
  };
  for (const auto& c : cases) {
    // Both placeholders are filled at render time: the folder from skill_dir and $ARGUMENTS from
    // the typed text, so "make" gives "cd /skills/deploy && make".
    SkillDefinition skill = definition("deploy", SkillKind::Skill, "cd ${TARVIK_SKILL_DIR} && $ARGUMENTS", "d");
    skill.source = c.from;
    skill.argument_hint = "[env]";
    skill.skill_dir = fs::path("/skills/deploy");
    const SlashCommandDef command = skill_to_command(skill);
    EXPECT_EQ(command.source, c.to);
    EXPECT_EQ(command_source_label(command.source), c.label);
    EXPECT_EQ(command.argument_hint, std::optional<std::string>("[env]"));
    EXPECT_EQ(render_command(command, "make"), "cd /skills/deploy && make");
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  // dir_ must be filled before workspace() or any other path helper runs, since they all go
  // through root(), which dereferences it. The managed path is named but not created here, so
  // these tests see project and user definitions only.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-commands-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    fs::create_directories(workspace());
    env_.set("TARVIK_MANAGED_CONFIG", (root() / "no-managed").string())
        .set("TARVIK_CONFIG_HOME", user().string())
        .set("HOME", (root() / "home").string())
        .unset("USERPROFILE")
        .unset("ROREZ_EZID");
  }
  fs::path root() const { return dir_->path(); }
  fs::path user() const { return root() / "user"; }
  fs::path workspace() const { return root() / "ws"; }
  // A failed ASSERT_TRUE here leaves only this helper; the calling test is marked failed but runs
  // on.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }

  EnvScope env_;
  std::optional<support::TempDir> dir_;
};

TEST_F(ResolveTest, LooksUpByNameIgnoringAsciiCase) {
  // Two names that differ only in case, in different folders, so both files can exist even where
  // the file system ignores case.
  write(workspace() / ".tarvik" / "commands" / "Deploy.md", "project $ARGUMENTS");
  write(user() / "commands" / "deploy.md", "user $ARGUMENTS");
  write(user() / "skills" / "secret" / "SKILL.md", "---\nuser-invocable: false\n---\nhidden");
  write(user() / "skills" / "plan" / "SKILL.md", "---\ndescription: Plans\n---\nPlan $0");

  struct Case {
    const char* typed;
    std::optional<std::string> found;
  };
  // Outer blanks and all leading slashes are dropped before the comparison, so " //plan " looks
  // for "plan". The name found keeps the spelling of its file, not the typed one.
  const Case cases[] = {
      {"deploy", "Deploy"},  // the project definition is loaded first
      {"/DEPLOY", "Deploy"},
      {" //plan ", "plan"},
      {"secret", std::nullopt},  // model-only: listed, but no command
      {"/", std::nullopt},
      {"", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto command = resolve_custom_command(c.typed, workspace());
    EXPECT_EQ(command ? std::optional<std::string>(command->name) : std::nullopt, c.found);
  }

  const auto plan = resolve_custom_command("plan", workspace());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->description, "Plans");
  EXPECT_EQ(plan->source, CommandSource::User);
  // $0 is the first word of the arguments; "now" has no placeholder and is dropped.
  EXPECT_EQ(render_command(*plan, "launch now"), "Plan launch");

  // Loading keeps both spellings, so it is the lookup that settles on the first match. The names
  // are sorted to make the check independent of load order; 'D' sorts before 'd' by character
  // code.
  std::vector<std::string> names;
  for (const auto& command : SkillCommandLoader().load(workspace())) names.push_back(command.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Deploy", "deploy", "plan"}));
}

}  // namespace
}  // namespace commands
