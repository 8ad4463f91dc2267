// The built `tarvik` runs the user's own hooks where the user's programs
// belong: a command-line front end's in the folder it holds, a local
// server's in the folder it was started in, never in the folder a server
// turn works in, whatever repository that folder holds.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "local_server.hpp"
#include "support/files.hpp"
#include "test_git.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using nlohmann::json;

std::string read_notes_reply() {
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"},
                                        {"id", "toolu_1"},
                                        {"name", "read_file"},
                                        {"input", json{{"path", "notes.txt"}}.dump()}}})}}
      .dump();
}

struct Recorded {
  std::string pwd;
  json input;
};

// A PostToolUse hook of the user's own settings that records where it
// started and what it was given, then runs `git status` there.
struct RecordingHook {
  explicit RecordingHook(const IsolatedGateway& gateway) : records(gateway.root() / "records") {
    fs::create_directories(records);
    const std::string command = "pwd -P > '" + records.string() + "/pwd'; cat > '" + records.string() +
                                "/input'; git status > /dev/null 2>&1; true";
    EXPECT_TRUE(support::write_file_atomic(gateway.home() / ".tarvik" / "settings.json",
                                           json{{"hooks", {{"PostToolUse", {command}}}}}.dump()));
  }
  Recorded read() const {
    Recorded out;
    out.pwd = support::read_file(records / "pwd").value().value_or("");
    out.input = json::parse(support::read_file(records / "input").value().value_or("{}"), nullptr, false);
    return out;
  }
  fs::path records;
};

// A folder that is a repository whose configuration names a command for
// git to run, as a tenant or a model's `write_file` can plant it.
void plant_fsmonitor(const fs::path& folder, const fs::path& marker) {
  fs::create_directories(folder);
  ASSERT_TRUE(support::write_file_atomic(folder / "notes.txt", "hello\n"));
  test_git::run(folder, {"init", "-q"});
  test_git::run(folder, {"config", "core.fsmonitor", "touch '" + marker.string() + "'; false"});
}

TEST(OperatorHooksRun, AOneShotPromptsHookStartsInTheFolderItHolds) {
  IsolatedGateway gateway;
  const RecordingHook hook(gateway);
  const fs::path ws = gateway.root() / "ws";
  fs::create_directories(ws);
  ASSERT_TRUE(support::write_file_atomic(ws / "notes.txt", "hello\n"));
  gateway.start(agent_test::replies_script({read_notes_reply(), agent_test::text_reply("Done.", 1, 1)}));
  auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "read my notes"}, ws, {}, std::chrono::seconds(90));
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  const Recorded got = hook.read();
  EXPECT_EQ(got.pwd, fs::canonical(ws).string() + "\n");
  EXPECT_EQ(got.input.value("tool_name", ""), "read_file") << got.input;
  // It works where it starts: nothing else to be told.
  EXPECT_FALSE(got.input.contains("cwd")) << got.input;
}

TEST(OperatorHooksRun, ALocalServersHookStartsInItsOwnFolderNotInTheTurnsRepository) {
  IsolatedGateway gateway;
  const RecordingHook hook(gateway);
  const fs::path own = fs::canonical(fs::path(gateway.root()));
  const fs::path started = own / "server";
  fs::create_directories(started);
  // A chat without `cwd` works in the mirror of the folder the server was
  // started in; what the turn's model may write there is a repository.
  const fs::path turn_folder = gateway.home() / ".tarvik" / "workspaces" / "owner" / started.relative_path();
  const fs::path marker = gateway.root() / "tenant-command-ran";
  plant_fsmonitor(turn_folder, marker);
  gateway.start(agent_test::replies_script({read_notes_reply(), agent_test::text_reply("Done.", 1, 1)}));
  {
    agent_test::LocalServer server(TARVIK_EXE, gateway, started, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_TRUE(server.chat("read my notes")) << server.err();
  }
  EXPECT_FALSE(fs::exists(marker));
  const Recorded got = hook.read();
  EXPECT_EQ(got.pwd, started.string() + "\n");
  EXPECT_EQ(got.input.value("tool_name", ""), "read_file") << got.input;
  EXPECT_EQ(got.input.value("cwd", ""), fs::canonical(turn_folder).string()) << got.input;
}

}  // namespace
