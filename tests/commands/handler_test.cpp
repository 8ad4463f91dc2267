/*
 * Checks the slash commands that can be answered without a conversation, mostly by comparing the
 * text they return. Most tests pass a typed line to the handler along with an empty session and
 * look at the first line of the answer or at the whole help page. The launcher tests run in a
 * child process, because they replace HOME and PATH and, in one case, wait for any child that has
 * ended.
 */
#include "commands/handler.hpp"

#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "../common/env_scope.hpp"
#include "../common/in_child.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"

namespace commands {
namespace {

// Keeps empty pieces, so n line breaks give n + 1 lines: "a\n" becomes "a" and "". Even an empty
// text gives one line, which makes [0] valid for every answer.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(SlashHelp, ListsEveryRowWithPaddedUncutLabels) {
  const auto lines = split_lines(render_slash_command_help());
  // Counts the heading and any blank lines as well as the commands, so adding a command changes
  // this number and may shift the indexes below.
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(lines[0], "Slash commands");
  EXPECT_EQ(lines[1], "  [resume] means the command also works with --resume SESSION.json");
  // Labels are padded to 20 characters and followed by a space, so the descriptions line up. A
  // longer label, as in the /plugin row, is not cut and pushes its description to the right.
  EXPECT_EQ(lines[2], "  /help                Show available slash commands [resume]");
  EXPECT_EQ(lines[5], "  /model [model]       Show or switch the active model");
  EXPECT_EQ(lines[28],
            "  /plugin [list|create <name> [--path <dir>]|install <path>|enable <name>|disable <name>|uninstall "
            "<id>|update <id>] Manage Tarvik plugins (aliases: /plugins, /marketplace)");
  EXPECT_EQ(lines[56], "  /exit                Save session and exit (aliases: /quit, /q)");
}

TEST(SlashHandler, AnswersOnlyTheCommandsThatNeedNoConversation) {
  const runtime::Session session;
  const runtime::CompactionConfig config{10, 100000};
  // No result means the handler leaves the line to its caller. That covers plain text and unknown
  // commands as well as real commands such as /status.
  for (const auto* line : {"hello", "/status", "/agents list", "/exit", "/foo", "/plugins"})
    EXPECT_FALSE(handle_slash_command(line, session, config)) << line;
  const auto help = handle_slash_command("/help anything", session, config);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->message, render_slash_command_help());
  const auto compact = handle_slash_command("/compact", session, config);
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->message, "Compaction skipped: session is below the compaction threshold.");
  // A skipped compaction still hands back a session, equal to the one passed in.
  EXPECT_EQ(compact->session, session);
}

TEST(SlashScreens, ReadTheirArgumentsAsWritten) {
  testing_support::EnvScope env;
  // Keeps the home folder and key of whoever runs the tests out of the answers.
  env.unset("HOME").unset("USERPROFILE").set("TARVIK_API_KEY", "");
  const runtime::Session session;
  struct Case {
    std::string line;
    std::string first_line;
  };
  // Words are compared by exact case, so `Nord` and `ON` are unknown. Counts that do not parse
  // fall back to 1, and so do -2 and 4294967296, which is 2^32 and one more than 32 bits can hold.
  // A plus sign is accepted, and 0 stays 0.
  const std::vector<Case> cases = {
      {"/theme Nord", "Unknown theme `Nord`. Available: default, nord, tokyo-night, catppuccin, gruvbox."},
      {"/theme nord", "Theme switched to `nord`."},
      {"/rewind", "Rewind 1 step(s) — drops the last 1 message(s) from the active session."},
      {"/rewind abc", "Rewind 1 step(s) — drops the last 1 message(s) from the active session."},
      {"/rewind -", "Rewind 1 step(s) — drops the last 1 message(s) from the active session."},
      {"/rewind +3", "Rewind 3 step(s) — drops the last 3 message(s) from the active session."},
      {"/rewind 4294967296", "Rewind 1 step(s) — drops the last 1 message(s) from the active session."},
      {"/copy 0", "Copy last 0 assistant response(s) to clipboard."},
      {"/copy -2", "Copy last 1 assistant response(s) to clipboard."},
      {"/footer ON", "Unknown footer value `ON`. Use: /footer [on|off]"},
      {"/statusline hide", "Footer / statusline HIDDEN for this session."},
      {"/localai START", "Unknown /localai action `START`. Use: /localai [start|status]"},
      {"/restore", "Checkpoints live in: ~/.tarvik/checkpoints/"},
      {"/restore cp1", "Restoring from checkpoint `cp1` is not yet wired in-process."},
      {"/commands", "Custom slash commands"},
  };
  for (const auto& c : cases) {
    const auto result = handle_slash_command(c.line, session, {});
    ASSERT_TRUE(result) << c.line;
    EXPECT_EQ(split_lines(result->message)[0], c.first_line) << c.line;
  }
  EXPECT_EQ(split_lines(render_restore("cp1"))[1], "Workaround: `cp -r ~/.tarvik/checkpoints//cp1/* .` then restart `tarvik`.");
  // The space in the search words is turned into a plus sign.
  EXPECT_TRUE(render_docs("getting started").ends_with("/search?q=getting+started"));
  EXPECT_EQ(split_lines(render_auth())[1], "  Tarvik        —                (env: TARVIK_API_KEY)");
}

TEST(SlashScreens, HomeFallsBackToUserProfileOnlyWhenHomeIsUnset) {
  testing_support::EnvScope env;
  env.unset("HOME").set("USERPROFILE", "/profile");
  EXPECT_EQ(home_dir_compat(), std::filesystem::path("/profile"));
  env.set("HOME", "");
  // Once HOME is set at all, USERPROFILE is no longer asked, although it still names /profile
  // here.
  EXPECT_EQ(home_dir_compat(), std::nullopt);
}

TEST(DesktopLauncher, ReportsNotFoundWithoutCandidatesOrXdgOpen) {
  auto empty = support::TempDir::create("desktop-none").value();
  // The environment is changed inside the child only, so the other tests keep theirs. With HOME
  // and PATH both naming an empty folder, neither the application nor xdg-open can be found.
  const auto out = testing_support::run_in_child(
      [&] {
        support::set_env("HOME", empty.path().string());
        support::set_env("PATH", empty.path().string());
        return launch_desktop_app();
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(out);
  EXPECT_EQ(split_lines(*out)[0], "Tarvik desktop app not found.");
}

// The launched application ends on its own later; it must not stay behind as
// a zombie child of the front end.
TEST(DesktopLauncher, LeavesNoZombieChildBehind) {
  auto home = support::TempDir::create("desktop-home").value();
  const auto app = home.path() / ".local/bin/tarvik-desktop";
  std::filesystem::create_directories(app.parent_path());
  ASSERT_TRUE(support::write_file_atomic(app, "#!/bin/sh\nexit 0\n"));
  // The launcher needs a file it can execute, and owner_all includes that permission.
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  const auto out = testing_support::run_in_child(
      [&] {
        support::set_env("HOME", home.path().string());
        std::string text = launch_desktop_app();
        // Gives the script time to end. If it were still running, waitpid would return 0 and a
        // child left unreaped would go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int status = 0;
        // With -1 this takes any child that has ended, which is why it runs in a process of its
        // own. A positive result is a child nobody waited for; 0 and -1, the latter meaning there
        // is no child at all, count as clean.
        const pid_t zombie = ::waitpid(-1, &status, WNOHANG);
        return text + (zombie > 0 ? "|zombie" : "|clean");
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Launching Tarvik desktop: " + app.string() + "|clean");
}

}  // namespace
}  // namespace commands
