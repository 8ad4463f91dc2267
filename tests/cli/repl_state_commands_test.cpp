/*
 * Feeds a whole script of slash commands to one REPL run, then checks its exit code, its output
 * and the files left in the workspace. The commands share one session, so each report reflects the
 * ones before it. No line is a prompt, so token counts stay at zero.
 */
#include <gtest/gtest.h>

#include "engine/session.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

// The REPL's state commands, typed into `tarvik --notui`.
using ReplStateCommands = testing_support::TarvikExeTest;

TEST_F(ReplStateCommands, CostPermissionsModelClearAndExport) {
  // Nothing here says /exit: running out of input must end the REPL with status 0 too. The double
  // space must not become part of the mode's name.
  const auto result = repl("/cost\n/permissions  read-only\n/permissions read-only\n/model other\n/clear\n"
                           "/clear --confirm\n/export notes\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto& out = result.out;
  EXPECT_NE(out.find("Cost\n  Input tokens     0\n  Output tokens    0\n  Cache create     0\n  Cache read       0\n"
                     "  Total tokens     0\n"),
            std::string::npos);
  EXPECT_NE(out.find("Permissions updated\n  Result           mode switched\n  Previous mode    danger-full-access\n"
                     "  Active mode      read-only\n"),
            std::string::npos);
  // Asking again for the current mode only shows the report.
  EXPECT_NE(out.find("Permissions\n  Active mode      read-only\n"), std::string::npos);
  // The only model is already active: the report alone.
  EXPECT_NE(out.find("Model\n  Current model    tarvik-beta\n"), std::string::npos);
  EXPECT_EQ(out.find("Model updated"), std::string::npos);
  EXPECT_NE(out.find("clear: confirmation required; run /clear --confirm to start a fresh session.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Session cleared\n  Mode             fresh session\n  Preserved model  tarvik-beta\n"
                     "  Permission mode  read-only\n"),
            std::string::npos);
  // The name was given without an extension and gains .txt; with no messages, only the heading is
  // written.
  EXPECT_EQ(support::read_file(workspace() / "notes.txt").value().value_or(""), "# Conversation Export\n");
  // Two session files: the first one, and the fresh one /clear started.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(workspace() / ".tarvik" / "sessions"))
    files += entry.path().filename().string().rfind("session-", 0) == 0;
  // The bare /clear must not start a session; if it did, this would be 3.
  EXPECT_EQ(files, 2u);
}

TEST_F(ReplStateCommands, UnsupportedPermissionModeEndsTheRepl) {
  const auto result = repl("/permissions Admin\n/cost\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("unsupported permission mode 'Admin'. Use read-only, workspace-write, or "
                            "danger-full-access."),
            std::string::npos)
      << result.err;
  // A Cost report would show that the REPL read on after the refused mode.
  EXPECT_EQ(result.out.find("Cost\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvik
