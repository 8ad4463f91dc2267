/*
 * Covers how a slash command is split into name and arguments and how the name is looked up.
 * Parsing yields the full text, a name without slashes and optional arguments; lookup returns a
 * pointer to a table row, so two names mean the same command exactly when their pointers are
 * equal. The table tests rest on that: they compare rows by address to show that aliases share a
 * row and that separate commands do not.
 */
#include "orchestrator/slash_dispatch.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orchestrator::slash {
namespace {

TEST(SlashParse, SplitsAtTheFirstWhiteSpaceAfterEveryLeadingSlash) {
  struct Case {
    std::string text;
    std::string full_text;
    std::string name;
    std::optional<std::string> args;
  };
  // A missing leading slash is added to the full text, so " /status" becomes "/ /status"; the
  // blank then follows the slash directly and the name is empty. Arguments are absent when no
  // white space follows the name, but an empty string when only white space does. They are trimmed
  // at both ends, while blanks inside stay, as in "code  fast". Letter case is kept.
  const std::vector<Case> cases = {
      {"model", "/model", "model", std::nullopt},
      {"/model", "/model", "model", std::nullopt},
      {"//model", "//model", "model", std::nullopt},
      {"/ask", "/ask", "ask", std::nullopt},
      {"/ask   ", "/ask   ", "ask", ""},
      {"/route\tcode  fast ", "/route\tcode  fast ", "route", "code  fast"},
      {"/add-dir\u3000docs", "/add-dir\u3000docs", "add-dir", "docs"},  // an ideographic space ends the name
      {" /status", "/ /status", "", "/status"},
      {"/ status", "/ status", "", "status"},
      {"/", "/", "", std::nullopt},
      {"", "/", "", std::nullopt},
      {"/Model x", "/Model x", "Model", "x"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.text);
    EXPECT_EQ(parsed.full_text, c.full_text) << c.text;
    EXPECT_EQ(parsed.name, c.name) << c.text;
    EXPECT_EQ(parsed.args, c.args) << c.text;
  }
}

// Every name selects exactly one command, and aliases select the same row
// as the command's own name.
TEST(SlashTable, NamesAreUniqueAndAliasesShareTheirRow) {
  std::map<std::string_view, int> uses;
  for (const auto group : {status_commands(), screen_commands(), model_commands(), session_commands(),
                           knowledge_commands(), prompt_commands(), git_commands(), workspace_commands(),
                           mcp_commands(), app_commands(), localai_commands(), export_commands()}) {
    for (const auto& row : group) {
      for (const auto name : row.names) {
        // Rows may carry empty name entries; counting them would report a false duplicate.
        if (!name.empty()) ++uses[name];
      }
    }
  }
  for (const auto& [name, count] : uses) EXPECT_EQ(count, 1) << name;
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"st", "status"},   {"cfg", "config"},        {"ctx", "context"}, {"add-directory", "add-dir"},
      {"marketplace", "plugins"}, {"style", "output-style"}, {"m", "model"}, {"routing", "route"},
      {"budget", "effort"}, {"perm", "permissions"}, {"count-tokens", "tokens"}, {"dtc", "debug-tool-call"},
      {"api", "json"},    {"revert", "undo"},       {"up", "user-prompt"}, {"mem", "memory"},
      {"apps", "app"},    {"connect", "app"},       {"local-ai", "localai"}, {"serve", "localai"}};
  for (const auto& [alias, name] : aliases) {
    // Two unknown names would both give a null pointer and compare equal, so the name has to be
    // found before its alias is compared.
    ASSERT_NE(find_command(name), nullptr) << name;
    EXPECT_EQ(find_command(alias), find_command(name)) << alias;
  }
  EXPECT_EQ(find_command(""), nullptr);
  // Lookup is case sensitive and the parser keeps the case, so "/Model x" finds no row.
  EXPECT_EQ(find_command("Model"), nullptr);
  EXPECT_EQ(find_command("exit"), nullptr);
  for (const auto* name : {"mcp", "app", "localai", "export", "session"}) EXPECT_NE(find_command(name), nullptr) << name;
  // Being found is not enough here: the two names must also lead to different commands.
  EXPECT_NE(find_command("export"), find_command("session"));
}

// The prompt, git and workspace commands answer to every one of their names;
// none of them falls through to the shared handler or the unknown-command
// warning.
TEST(SlashTable, PromptGitAndWorkspaceNamesAreBuiltIn) {
  const std::vector<std::vector<std::string>> commands = {
      {"commit", "ci"},
      {"branch", "br"},
      {"scrape"},
      {"vision", "describe-image"},
      {"explore", "repo-explore"},
      {"diagram", "diag", "mermaid"},
      {"dev", "browser", "playwright"},
      {"ask", "btw"},
      {"changelog", "release-notes"},
      {"pr"},
      {"commit-push-pr", "cpp"},
      {"issue"},
      {"diff", "d"},
      {"diff-review", "review", "dr"},
      {"bughunter", "bh"},
      {"worktree", "wt"},
      {"teleport"},
      {"tarvik", "qx"},
      {"hooks", "hook"},
      {"trust"},
      {"rules"},
      {"init"},
      {"help"},
      {"image", "img"},
      {"voice", "whisper", "transcribe"},
      {"speak", "tts"},
      {"swarm"},
      {"translate", "tr"},
      {"ultraplan"},
  };
  // Holds the rows found so far. Each new row is compared with them before it is added, so every
  // pair of commands is checked once and a name listed under two commands would show up.
  std::vector<const CommandRow*> rows;
  for (const auto& names : commands) {
    const CommandRow* row = find_command(names.front());
    ASSERT_NE(row, nullptr) << names.front();
    for (const auto& name : names) EXPECT_EQ(find_command(name), row) << name;
    for (const auto* other : rows) EXPECT_NE(other, row) << names.front();
    rows.push_back(row);
  }
}

}  // namespace
}  // namespace orchestrator::slash
