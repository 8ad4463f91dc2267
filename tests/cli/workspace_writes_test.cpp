// What tarvik writes, makes or deletes because a workspace holds it (the
// REPL's sessions, the to-do store, the Config tool's local settings, what
// `init` writes, the project's `.mcp.json`, the start-up clean-up) stays inside the workspace: a folder or
// file of the way that links out is refused, and what it names is left as
// it was. Links that stay inside, and places the user's own settings name,
// keep working.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tree_snapshot.hpp"
#include "cli/init_command.hpp"
#include "cli/session_cleanup.hpp"
#include "config/execution_context.hpp"
#include "config/mcp_json.hpp"
#include "config_homes.hpp"
#include "exec/todo_write.hpp"
#include "repl/session_files.hpp"
#include "tools/config_tool.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A session with no messages. Given an age of 40 days it is what the clean-up deletes, as the
// session-5.json check near the end shows.
constexpr const char* kEmptySession = R"({"version":1,"messages":[]})";

using test_support::tree_snapshot;

// Moves both the access and the modification time back by whole days: 40 days is 40 * 86'400 =
// 3'456'000 seconds. With AT_SYMLINK_NOFOLLOW a link gets the old times itself and its target
// keeps its own. ASSERT_EQ leaves only this helper, so a caller carries on after a failure here.
void age(const fs::path& file, int days) {
  const time_t when = std::time(nullptr) - days * 86'400;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Goes through both steps of a save and returns the first error's message, or nothing when the
// file was written. Either step may be the one to refuse a path. The fixed number ends up in the
// file name, session-1767225600123.json, which a later test looks for.
std::optional<std::string> save_new_session(const fs::path& ws) {
  auto handle = create_managed_session_handle(ws, 1767225600123);
  if (!handle) return handle.error().message;
  auto saved = save_session_file(ws, *handle, runtime::Session{});
  if (!saved) return saved.error().message;
  return std::nullopt;
}

std::optional<std::string> write_todos(const fs::path& ws) {
  // The result is held in a named variable so that it lives until run_todo_write has returned; as
  // a bare temporary it would be destroyed at the end of this statement.
  auto entered = runtime::enter_hosted_execution_context(runtime::HostedExecutionContext{ws, ws, {}, std::nullopt});
  auto out = tools::run_todo_write({tools::TodoItem{"step", "Stepping", tools::TodoStatus::Pending}});
  if (!out) return out.error().message;
  return std::nullopt;
}

// Saved under the name "mine" by the tests below; the command is never run here.
const runtime::McpServerEntry kServer{"server-bin", {}, {}};

class WorkspaceWritesTest : public testing_support::ConfigHomesTest {
 protected:
  WorkspaceWritesTest() : ConfigHomesTest("tarvik-ws-writes") {}

  fs::path outside() const { return root() / "outside"; }

  // A fresh workspace, and beside it the user's files a link may reach: a
  // secret, a folder shaped like `.tarvik` and one like its sessions folder,
  // each holding old empty sessions a clean-up would take.
  void reset() {
    // remove_all deletes a link itself and does not follow it, so a link planted by the previous
    // case cannot lead this step astray. A folder that is not there yet is no error.
    for (const auto& dir : {workspace(), outside()}) fs::remove_all(dir);
    fs::create_directories(workspace());
    write(outside() / "secret.txt", "the user's own");
    write(outside() / "mcp.json", R"({"mcpServers": {"theirs": {"command": "x"}}})");
    // Two layouts, one for each place a link can sit: `dot/sessions` is reached when `.tarvik`
    // itself links to `dot`, and `sessions` when only `.tarvik/sessions` is the link.
    for (const auto& dir : {outside() / "dot" / "sessions", outside() / "sessions"}) {
      for (const char* name : {"session-1.json", "session-2.json"}) {
        write(dir / name, kEmptySession);
        // Must come after the write, which would set the modification time to now.
        age(dir / name, 40);
      }
    }
  }
};

// Each row plants a link in a fresh workspace, runs one operation and compares the outside folder
// before and after. A new operation that writes because of the workspace needs a row here for each
// part of its path that could be a link.
TEST_F(WorkspaceWritesTest, AWayThatLinksOutIsRefusedAndWhatItNamesKept) {
  using Plant = std::function<void(const fs::path& ws, const fs::path& out)>;
  // The first argument is the target and the second the new link. Making it fails if `.tarvik`
  // already exists, so this relies on the empty workspace that reset() leaves.
  const Plant tarvik_out = [](const fs::path& ws, const fs::path& out) {
    fs::create_directory_symlink(out / "dot", ws / ".tarvik");
  };
  // Here `.tarvik` is a real folder and only the next step links out, so checking the first folder
  // alone would not be enough to pass.
  const Plant sessions_out = [](const fs::path& ws, const fs::path& out) {
    fs::create_directories(ws / ".tarvik");
    fs::create_directory_symlink(out / "sessions", ws / ".tarvik" / "sessions");
  };
  struct Case {
    const char* name;
    Plant plant;
    std::function<std::optional<std::string>(const fs::path& ws, const fs::path& out)> act;  // its error
    // False for the clean-up rows, whose act has no error to hand back and returns nothing.
    bool reports = true;  // the caller is told; else only the outside is checked
  };
  const Case cases[] = {
      {"session file, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) { return save_new_session(ws); }},
      {"session file, .tarvik/sessions a link out", sessions_out,
       [](const fs::path& ws, const fs::path&) { return save_new_session(ws); }},
      {"session file, its folder swapped for a link out after the handle was made",
       [](const fs::path&, const fs::path&) {},
       [](const fs::path& ws, const fs::path& out) -> std::optional<std::string> {
         // The handle is made while the way is still good, so this row shows that saving checks
         // the path again and does not rely on what held when the handle was made.
         auto handle = create_managed_session_handle(ws, 1767225600123);
         if (!handle) return "no handle: " + handle.error().message;
         // The real folder has to go first, since a link cannot be made over an existing path.
         // Making the link also needs `.tarvik` to exist, and as nothing was planted, creating the
         // handle is what made it.
         fs::remove_all(ws / ".tarvik" / "sessions");
         fs::create_directory_symlink(out / "sessions", ws / ".tarvik" / "sessions");
         auto saved = save_session_file(ws, *handle, runtime::Session{});
         if (!saved) return saved.error().message;
         return std::nullopt;
       }},
      {"to-do store, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) { return write_todos(ws); }},
      {"Config tool, a setting of the workspace's local file with .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         auto entered =
             runtime::enter_hosted_execution_context(runtime::HostedExecutionContext{ws, ws, {}, std::nullopt});
         auto out = tools::run_config(tools::ConfigInput{"model", tools::ConfigValue{std::string("planted")}});
         if (!out) return out.error().message;
         return std::nullopt;
       }},
      {"init, .gitignore a link to a file outside",
       [](const fs::path& ws, const fs::path& out) { fs::create_symlink(out / "secret.txt", ws / ".gitignore"); },
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         auto report = initialize_repo(ws);
         if (!report) return report.error();
         return std::nullopt;
       }},
      {"init, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         auto report = initialize_repo(ws);
         if (!report) return report.error();
         return std::nullopt;
       }},
      {"/mcp add, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         auto saved = runtime::save_mcp_server(ws, "mine", kServer);
         if (!saved) return saved.error().message;
         return std::nullopt;
       }},
      {"/mcp add, .tarvik/.mcp.json a link to a file outside",
       [](const fs::path& ws, const fs::path& out) {
         fs::create_directories(ws / ".tarvik");
         // The target already holds a server called "theirs", so adding "mine" through the link
         // would change the user's file and show up in the snapshot.
         fs::create_symlink(out / "mcp.json", ws / ".tarvik" / ".mcp.json");
       },
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         auto saved = runtime::save_mcp_server(ws, "mine", kServer);
         if (!saved) return saved.error().message;
         return std::nullopt;
       }},
      {"/mcp remove, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         // The linked folder `dot` holds no `.mcp.json`, so an error that only said the server was
         // not found would fail the check below: the path has to be refused first.
         auto removed = runtime::remove_mcp_server(ws, "theirs");
         if (!removed) return removed.error().message;
         return std::nullopt;
       }},
      {"start-up clean-up, .tarvik/sessions a link out", sessions_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         cleanup_old_sessions(ws);
         return std::nullopt;
       },
       false},
      {"start-up clean-up, .tarvik a link out", tarvik_out,
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         cleanup_old_sessions(ws);
         return std::nullopt;
       },
       false},
      {"start-up clean-up, a session file linking to one outside",
       [](const fs::path& ws, const fs::path& out) {
         fs::create_directories(ws / ".tarvik" / "sessions");
         fs::create_symlink(out / "sessions" / "session-1.json", ws / ".tarvik" / "sessions" / "session-9.json");
         // Ages the link, while reset() has already aged its target. Both look 40 days old, so
         // youth cannot be what saves the outside file.
         age(ws / ".tarvik" / "sessions" / "session-9.json", 40);
       },
       [](const fs::path& ws, const fs::path&) -> std::optional<std::string> {
         cleanup_old_sessions(ws);
         return std::nullopt;
       },
       false},
  };
  // With this variable set, the to-do row would write to the place it names and never meet the
  // planted link.
  env_.unset("TARVIK_TODO_STORE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.plant(workspace(), outside());
    // Taken after planting and before acting, so any difference found later comes from the
    // operation.
    const auto before = tree_snapshot(outside());
    // Keeps what the clean-up prints out of the test's own output; the captured text is dropped.
    testing::internal::CaptureStderr();
    const auto error = c.act(workspace(), outside());
    testing::internal::GetCapturedStderr();
    // Checked before the error because a failing ASSERT_TRUE ends the whole test, and changes
    // outside should still be reported for that row.
    EXPECT_EQ(tree_snapshot(outside()), before);
    if (c.reports) {
      ASSERT_TRUE(error.has_value());
      // The wording matters: some other failure, such as a missing file, would also leave the
      // outside untouched without showing that the link was noticed.
      EXPECT_NE(error->find("leads out of"), std::string::npos) << *error;
    }
  }
}

// The clean-up says why it left a folder alone: no caller shows it.
TEST_F(WorkspaceWritesTest, TheCleanUpSaysWhyItLeftAFolderAlone) {
  reset();
  fs::create_directory_symlink(outside() / "dot", workspace() / ".tarvik");
  testing::internal::CaptureStderr();
  cleanup_old_sessions(workspace());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sessions] not cleaned up: "), std::string::npos) << err;
  // This file is old and empty, so it would be gone had the clean-up followed the link.
  EXPECT_TRUE(fs::exists(outside() / "dot" / "sessions" / "session-1.json"));
}

// The counterpart of the refusals: a check that turned down every link would pass the tests above
// and fail here.
TEST_F(WorkspaceWritesTest, LinksInsideAndTheUsersOwnPlacesStillWork) {
  reset();
  // `.tarvik` a link to a folder inside the workspace: written through.
  fs::create_directories(workspace() / "kept");
  // A relative target is resolved from the folder holding the link, so "kept" means the
  // workspace's own `kept`.
  fs::create_directory_symlink("kept", workspace() / ".tarvik");
  EXPECT_EQ(save_new_session(workspace()), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(workspace() / "kept" / "sessions" / "session-1767225600123.json"));
  // Saving a session also puts a `.gitignore` into the sessions folder.
  EXPECT_TRUE(fs::is_regular_file(workspace() / "kept" / "sessions" / ".gitignore"));
  EXPECT_EQ(write_todos(workspace()), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(workspace() / "kept" / "todos.json"));
  ASSERT_TRUE(runtime::save_mcp_server(workspace(), "mine", kServer));
  EXPECT_TRUE(fs::is_regular_file(workspace() / "kept" / ".mcp.json"));

  // The clean-up still prunes its own folder.
  const fs::path own = workspace() / "kept" / "sessions" / "session-5.json";
  write(own, kEmptySession);
  age(own, 40);
  cleanup_old_sessions(workspace());
  // The deletion went through the `.tarvik` link, which is fine as it stays inside the workspace.
  EXPECT_FALSE(fs::exists(own));

  // A `.gitignore` linking inside is rewritten in place, the link kept.
  write(workspace() / "shared.ignore", "build/\n");
  fs::create_symlink("shared.ignore", workspace() / ".gitignore");
  ASSERT_TRUE(initialize_repo(workspace()));
  EXPECT_TRUE(fs::is_symlink(workspace() / ".gitignore"));
  auto ignore = support::read_file(workspace() / "shared.ignore");
  // Two layers to check before the text may be read: that the read succeeded, and that it gave a
  // content.
  ASSERT_TRUE(ignore && *ignore);
  // rfind with position 0 can only match at the very start, so this is a prefix test: the user's
  // "build/" line stays first and the added block follows it.
  EXPECT_EQ((*ignore)->rfind("build/\n# Tarvik CLI local artifacts\n", 0), 0u) << **ignore;

  // The to-do store the user's environment names outside is theirs.
  env_.set("TARVIK_TODO_STORE", (outside() / "todos.json").string());
  EXPECT_EQ(write_todos(workspace()), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(outside() / "todos.json"));
}

}  // namespace
}  // namespace tarvik
