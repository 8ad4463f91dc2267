/*
 * Runs tarvik with slash commands given as command-line arguments and checks the exit code and the
 * text on each stream. Tests of listings first plant definition files under the workspace and the
 * home folder through the fixture's writer, then start the program, which has to find them on
 * disk. Most listings are compared whole, so a change in wording, order or spacing fails them.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tarvik_exe.hpp"

namespace {

namespace fs = std::filesystem;

class DirectSlashCommands : public testing_support::TarvikExeTest {
 protected:
  void write(const fs::path& path, const std::string& text) {
    // An ofstream creates no missing folders, and a failed open would pass silently here.
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // tarvik starts.
    std::ofstream(path) << text;
  }
};

TEST_F(DirectSlashCommands, HelpPrintsTheTableWithPaddedLabels) {
  const auto result = tarvik({"/help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Interactive slash commands:\nSlash commands\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n  /model [model]       Show or switch the active model\n"), std::string::npos);
  // This label is wider than the padded column, so a single space follows it; the 14 characters of
  // `/model [model]` get seven.
  EXPECT_NE(result.out.find("\n  /worktree [list|add <path> [branch]|remove <path>|prune] List, add"), std::string::npos);
  EXPECT_NE(result.out.find("Resume-safe commands: /help, /status, /compact, /clear [--confirm],"), std::string::npos);
  EXPECT_EQ(tarvik({"--help"}).out, result.out);
}

TEST_F(DirectSlashCommands, AgentsListsProjectAndUserDefinitionsWithShadowing) {
  write(workspace() / ".tarvik/agents/reviewer.md", "---\nname: reviewer\ndescription: Reviews\n---\n");
  // Differs from the project's definition in letter case and file format, yet is still shadowed:
  // three files, two active agents.
  write(home() / ".tarvik/agents/reviewer.toml", "name = \"Reviewer\"\nmodel = \"m1\"\n");
  write(home() / ".tarvik/agents/planner.md", "---\nname: planner\neffort: high\n---\n");
  const std::string expected =
      "Agents\n  2 active agents\n\nProject (.tarvik):\n  reviewer · Reviews\n\nUser (~/.tarvik):\n"
      "  (shadowed by Project (.tarvik)) Reviewer · m1\n  planner · high\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"agents"}, {"/agents", "list"}, {"agents", "list"}}) {
    const auto result = tarvik(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected) << args[0];
  }
}

TEST_F(DirectSlashCommands, SkillsListsProjectAndUserSkillsWithShadowing) {
  // With no name in the front matter, the skill is listed under its folder's name, deploy.
  write(workspace() / ".tarvik/skills/deploy/SKILL.md", "---\ndescription: Ship it\n---\n");
  write(home() / ".tarvik/skills/deploy/SKILL.md", "---\nname: deploy\n---\n");
  write(home() / ".tarvik/commands/notes.md", "legacy\n");
  const auto result = tarvik({"skills"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "Skills\n  2 available skills\n\nProject (.tarvik):\n  deploy · Ship it\n\nUser (~/.tarvik):\n"
            "  (shadowed by Project (.tarvik)) deploy\n  notes · legacy /commands\n");
}

TEST_F(DirectSlashCommands, CreatingAnAgentTwiceKeepsTheFirstFile) {
  EXPECT_EQ(tarvik({"/agents", "create", "x"}).exit_code, 0);
  // Text of the test's own makes a second create that rewrites the file show up.
  write(workspace() / ".tarvik/agents/x.md", "mine\n");
  const auto again = tarvik({"/agents", "create", "x"});
  EXPECT_NE(again.out.find("Result           already exists"), std::string::npos) << again.out;
  std::ifstream in(workspace() / ".tarvik/agents/x.md");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "mine\n");
}

TEST_F(DirectSlashCommands, OtherCommandsAreRefusedOutsideTheRepl) {
  const auto status = tarvik({"/status"});
  EXPECT_NE(status.exit_code, 0);
  EXPECT_NE(status.err.find("unsupported direct slash command outside the REPL: /status"), std::string::npos);
  // Command names are case-sensitive: /help works, /Help is refused.
  const auto unknown = tarvik({"/Help"});
  EXPECT_NE(unknown.err.find("unsupported direct slash command outside the REPL: /Help"), std::string::npos);
}

}  // namespace
