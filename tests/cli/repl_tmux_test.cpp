// The plain REPL on a real terminal (a private tmux pane) against the
// stand-in gateway: a streamed answer, an approved tool call with its
// result block, /help, /status and /exit, and the files left behind.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "engine/session.hpp"
#include "tmux_pane.hpp"

namespace {

using nlohmann::json;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(ReplTerminal, ATurnWithAnApprovedToolCallHelpStatusAndExit) {
  if (!testing_support::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  agent_test::IsolatedGateway gateway;
  const std::string tool = json{{"kind", "turn"},
                                {"content", json::array({{{"type", "text"}, {"text", json::array({"Checking."})}},
                                                         {{"type", "tool_use"},
                                                          {"id", "toolu_1"},
                                                          {"name", "bash"},
                                                          {"input", json::array({R"({"command":"echo tmux-tool-ran"})"})}}})},
                                {"usage", {{"input_tokens", 11}, {"output_tokens", 3}}}}
                               .dump();
  const std::string answer = json{{"kind", "turn"},
                                  {"content", json::array({{{"type", "text"},
                                                            {"text", json::array({"The **tool** ", "said hello."})}}})},
                                  {"usage", {{"input_tokens", 13}, {"output_tokens", 4}}}}
                                 .dump();
  gateway.start("{\"replies\":[" + tool + "," + answer + "]}");
  const auto workspace = gateway.root() / "ws";
  std::filesystem::create_directories(workspace);

  testing_support::TmuxPane pane([&](const std::string&) {
    const auto home = gateway.home();
    return "cd " + quoted(workspace.string()) + " && env -i TERM=xterm-256color PATH=/usr/local/bin:/usr/bin:/bin" +
           " HOME=" + quoted(home.string()) + " TARVIK_CONFIG_HOME=" + quoted((home / ".tarvik").string()) +
           " TARVIK_SECRET_KEY=tmux-test TARVIK_RELEASE_API_BASE=http://127.0.0.1:9" +
           " TARVIK_BASE_URL=" + quoted(gateway.server().base_url()) + " TARVIK_API_KEY=k " + quoted(TARVIK_EXE) +
           " --notui --permission-mode workspace-write; echo repl-exited-$?; sleep 60";
  }, 100, 40);

  ASSERT_TRUE(pane.shows(">")) << pane.screen();  // trailing blanks are not captured
  pane.keys({"list the files", "Enter"});
  ASSERT_TRUE(pane.shows("Approve this tool call? [y/N]:")) << pane.screen();
  EXPECT_TRUE(pane.shows("╭─ bash ─╮")) << pane.screen();
  pane.keys({"y", "Enter"});
  ASSERT_TRUE(pane.shows("said hello.")) << pane.screen();
  EXPECT_TRUE(pane.shows("✓")) << pane.screen();
  EXPECT_TRUE(pane.shows("tmux-tool-ran")) << pane.screen();
  EXPECT_TRUE(pane.shows("✔ Tarvik responded")) << pane.screen();

  pane.keys({"/help", "Enter"});
  EXPECT_TRUE(pane.shows("Save session and exit")) << pane.screen();
  pane.keys({"/status", "Enter"});
  EXPECT_TRUE(pane.shows("Permission mode  workspace-write")) << pane.screen();
  pane.keys({"/exit", "Enter"});
  ASSERT_TRUE(pane.shows("repl-exited-0")) << pane.screen();

  const auto sessions = workspace / ".tarvik" / "sessions";
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    if (!entry.path().filename().string().starts_with("session-")) continue;
    ++found;
    auto saved = runtime::Session::load_from_path(entry.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->messages.size(), 4u);
  }
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(std::filesystem::exists(sessions / "usage.json"));
}

}  // namespace
