// The plain REPL and the one-shot prompt judge the workspace's trust: an
// untrusted workspace's own hooks do not run, whatever its own marker says,
// until the user lists it in trusted_folders.json.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "support/files.hpp"

namespace {

using agent_test::IsolatedGateway;
using agent_test::occurrences;
using agent_test::replies_script;
using nlohmann::json;

// Runs the real executable in a workspace whose hooks and the user's hooks append tagged lines to
// one shared marks file, so the file's text shows which layer's hooks ran and in what order. SetUp
// plants both settings files and the marker before each test. A test then starts the gateway with
// its scripted replies, calls run, and reads the evidence through take_marks, which also clears it
// for the next run.
class WorkspaceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    session_hooks(gateway_.home() / ".tarvik" / "settings.json", "user");
    session_hooks(workspace() / ".tarvik" / "settings.json", "workspace");
    // A cloned repository vouching for itself.
    ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "trust.json", R"({"trusted": true})"));
  }
  std::filesystem::path workspace() const { return gateway_.root() / "ws"; }
  std::filesystem::path marks() const { return gateway_.root() / "marks"; }
  std::string notice() const { return "Workspace " + workspace().string() + " is not trusted"; }

  // A layer whose session and tool hooks append "<tag> <event>" to the marks.
  void session_hooks(const std::filesystem::path& settings, const std::string& tag) {
    // The tag is fixed here, but $HOOK_EVENT stays literal for the hook's shell to expand, so one
    // command serves all three events.
    const std::string command = "echo " + tag + " $HOOK_EVENT >> '" + marks().string() + "'";
    const json hooks = {{"SessionStart", {command}}, {"SessionEnd", {command}}, {"PreToolUse", {command}}};
    ASSERT_TRUE(support::write_file_atomic(settings, json{{"hooks", hooks}}.dump(), {.create_parents = true}));
  }

  std::string take_marks() {
    auto text = support::read_file(marks());
    std::filesystem::remove(marks());
    // Both the read's outcome and the optional inside it are unwrapped; if either holds nothing
    // the result is empty, the same as when no hook ran.
    return text && *text ? **text : std::string();
  }

  support::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    return gateway_.run_tarvik(TARVIK_EXE, std::move(args), workspace(), {}, std::chrono::seconds(60),
                               std::move(input));
  }

  IsolatedGateway gateway_;
};

TEST_F(WorkspaceTrustTest, TheReplRunsOnlyTheUsersHooksUntilTheWorkspaceIsListed) {
  // One gateway serves both runs below, and each sends a single "hi", hence two replies.
  gateway_.start(replies_script({agent_test::text_reply("Hello.", 1, 1), agent_test::text_reply("Hello.", 1, 1)}));
  auto untrusted = run({"--notui"}, "hi\n/exit\n");
  EXPECT_EQ(untrusted.exit_code, std::optional<int>(0)) << untrusted.err;
  EXPECT_EQ(take_marks(), "user SessionStart\nuser SessionEnd\n");
  EXPECT_EQ(occurrences(untrusted.err, notice()), 1u) << untrusted.err;
  EXPECT_NE(untrusted.err.find((gateway_.home() / ".tarvik" / "trusted_folders.json").string()), std::string::npos)
      << untrusted.err;

  ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "trusted_folders.json",
                                         json::array({workspace().string()}).dump()));
  auto trusted = run({"--notui"}, "hi\n/exit\n");
  EXPECT_EQ(trusted.exit_code, std::optional<int>(0)) << trusted.err;
  // The listed workspace's hooks take the place of the user's for the same events instead of
  // adding to them, so no "user" line may appear.
  EXPECT_EQ(take_marks(), "workspace SessionStart\nworkspace SessionEnd\n");
  EXPECT_EQ(occurrences(trusted.err, notice()), 0u) << trusted.err;
}

// A one-shot prompt whose model calls a tool: the workspace's tool hook
// does not run, the user's does.
TEST_F(WorkspaceTrustTest, AOneShotPromptRunsOnlyTheUsersToolHooks) {
  // The tool input is itself dumped to a string inside the turn, not nested as an object.
  const json tool_turn = {{"kind", "turn"},
                          {"content", json::array({{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "read_file"},
                                                    {"input", json{{"path", ".tarvik/trust.json"}}.dump()}}})}};
  gateway_.start(replies_script({tool_turn.dump(), agent_test::text_reply("Read.", 1, 1)}));
  auto result = run({"prompt", "read the marker"});
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  // The exact match also requires that a one-shot prompt fires no session hooks, though both
  // layers define them.
  EXPECT_EQ(take_marks(), "user PreToolUse\n");
  EXPECT_EQ(occurrences(result.err, notice()), 1u) << result.err;
}

}  // namespace
