// The plain REPL on a real terminal (a private tmux pane) against the
// stand-in gateway: a streamed answer, an approved tool call with its
// result block, /help, /status and /exit, and the files left behind.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The REPL in a pane against `gateway`, in `workspace`, with `bin` first
// on the search path; the pane shows "repl-exited-N" when it ends. The
// pane's shell shares the REPL's process group, as an interactive shell's
// job would not, so it outlives a Ctrl-C with a trap of its own.
std::string repl_script(agent_test::IsolatedGateway& gateway, const std::filesystem::path& workspace,
                        const std::filesystem::path& bin) {
  const auto home = gateway.home();
  return "trap : INT; cd " + quoted(workspace.string()) + " && env -i TERM=xterm-256color PATH=" + quoted(bin.string()) +
         ":/usr/local/bin:/usr/bin:/bin HOME=" + quoted(home.string()) +
         " TARVIK_CONFIG_HOME=" + quoted((home / ".tarvik").string()) +
         " TARVIK_SECRET_KEY=tmux-test TARVIK_RELEASE_API_BASE=http://127.0.0.1:9" +
         " TARVIK_BASE_URL=" + quoted(gateway.server().base_url()) + " TARVIK_API_KEY=k " + quoted(TARVIK_EXE) +
         " --notui --permission-mode workspace-write; echo repl-exited-$?; sleep 60";
}

std::string slow_text_reply(const std::vector<std::string>& pieces, int delay_ms) {
  return json{{"kind", "turn"}, {"delay_ms", delay_ms}, {"content", json::array({{{"type", "text"}, {"text", pieces}}})}}
      .dump();
}

bool process_gone(pid_t pid) {
  return testing_support::TmuxPane::wait_for([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  testing_support::TmuxPane::wait_for([&] {
    std::ifstream(file) >> pid;
    return pid > 0;
  });
  return pid;
}

// Ctrl-C stops a streamed answer and a program a command waits on, and the
// REPL goes on: the next prompt is answered, the text that had arrived is
// kept, and /exit still runs the session-end hook and ends with status 0.
TEST(ReplTerminal, CtrlCCancelsWhatRunsAndReturnsToThePrompt) {
  if (!testing_support::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  agent_test::IsolatedGateway gateway;
  // Paragraphs, which the renderer shows as each one ends. A second between
  // them leaves ample time to see the first and press Ctrl-C on a busy
  // machine before the story grows past what is checked below.
  std::vector<std::string> story{"Once upon a time.\n\n"};
  for (int i = 0; i < 40; ++i) story.push_back("And then more.\n\n");
  const auto marker = gateway.root() / "approved-and-ran";
  const std::string risky =
      json{{"kind", "turn"},
           {"content", json::array({{{"type", "tool_use"},
                                     {"id", "toolu_1"},
                                     {"name", "bash"},
                                     {"input", json{{"command", "touch " + quoted(marker.string())}}.dump()}}})}}
          .dump();
  gateway.start("{\"replies\":[" + slow_text_reply(story, 1000) + "," + slow_text_reply({"Second answer."}, 0) + "," +
                risky + "]}");
  const auto workspace = gateway.root() / "ws";
  const auto bin = gateway.root() / "bin";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(bin);
  // A git whose diff (the one /diff asks for, not the start-up's snapshot)
  // hangs, with a child of its own that must not outlive it. The workspace
  // is trusted: untrusted, git runs in a sandbox of its own, where it could
  // write no file naming its process outside the workspace.
  {
    std::filesystem::create_directories(gateway.home() / ".tarvik");
    std::ofstream(gateway.home() / ".tarvik" / "trusted_folders.json") << json::array({workspace.string()}).dump();
  }
  const auto git_pid = gateway.root() / "git.pid";
  const auto sleep_pid = gateway.root() / "sleep.pid";
  {
    std::ofstream git(bin / "git");
    // Only /diff's diff (the one with a "--") hangs; git's own options may
    // come before it, and the configuration may be listed first (empty
    // here: a git that can't list it runs no diff).
    git << "#!/bin/sh\ncase \" $* \" in *\" --show-scope \"*) exit 0 ;; *\" diff \"*\"-- \"*) ;; *) exit 128 ;; esac\n"
           "echo $$ > "
        << quoted(git_pid.string())
        << "\nsleep 60 &\necho $! > " << quoted(sleep_pid.string()) << "\nwait\n";
  }
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const auto hook_log = gateway.root() / "hook.log";
  {
    std::ofstream settings(gateway.home() / ".tarvik" / "settings.json");
    settings << json{{"hooks", {{"SessionEnd", {"echo session-ended >> " + quoted(hook_log.string())}}}}}.dump();
  }

  testing_support::TmuxPane pane([&](const std::string&) { return repl_script(gateway, workspace, bin); }, 100, 40);
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pane.keys({"tell me a story", "Enter"});
  ASSERT_TRUE(pane.shows("Once upon a time")) << pane.screen();
  pane.keys({"C-c"});
  ASSERT_TRUE(pane.shows("Request cancelled")) << pane.screen();
  pane.keys({"and now?", "Enter"});
  ASSERT_TRUE(pane.shows("Second answer.")) << pane.screen();
  EXPECT_TRUE(pane.shows("Tarvik responded")) << pane.screen();

  // At the approval question Ctrl-C answers no and ends the turn.
  pane.keys({"clean up", "Enter"});
  ASSERT_TRUE(pane.shows("Approve this tool call? [y/N]:")) << pane.screen();
  pane.keys({"C-c"});
  ASSERT_TRUE(pane.wait_for([&] {
    const std::string screen = pane.screen();
    const auto at = screen.rfind("Approve this tool call?");
    return at != std::string::npos && screen.find("Request cancelled", at) != std::string::npos;
  })) << pane.screen();
  EXPECT_FALSE(std::filesystem::exists(marker));

  pane.keys({"/diff", "Enter"});
  const pid_t git = pid_in(git_pid);
  const pid_t child = pid_in(sleep_pid);
  ASSERT_GT(git, 0);
  ASSERT_GT(child, 0);
  pane.keys({"C-c"});
  EXPECT_TRUE(process_gone(git)) << "git was left running";
  EXPECT_TRUE(process_gone(child)) << "git's child was left running";
  ASSERT_TRUE(pane.shows("Cancelled:")) << pane.screen();

  pane.keys({"/exit", "Enter"});
  ASSERT_TRUE(pane.shows("repl-exited-0")) << pane.screen();
  std::string hooks;
  std::getline(std::ifstream(hook_log), hooks);
  EXPECT_EQ(hooks, "session-ended");

  // The part of the story that arrived is the first answer of the session.
  const auto sessions = workspace / ".tarvik" / "sessions";
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    if (!entry.path().filename().string().starts_with("session-")) continue;
    auto saved = runtime::Session::load_from_path(entry.path());
    ASSERT_TRUE(saved);
    ASSERT_GE(saved->messages.size(), 2u);
    const auto& first_answer = saved->messages[1];
    ASSERT_FALSE(first_answer.blocks.empty());
    const auto* text = std::get_if<runtime::TextBlock>(&first_answer.blocks[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text.starts_with("Once upon a time")) << text->text;
    EXPECT_LT(text->text.size(), 200u) << "the whole story was waited for";
  }
}

// Ctrl-C pressed as the first words of a reply show does not end the REPL.
// A reply of one long paragraph shows up whole as it ends, and the prompt
// is back a moment later: the key pressed in answer to the words arrives at
// the empty prompt, where it would otherwise mean leaving. The REPL stays,
// keeps the reply, answers the next prompt, and /exit ends it with status 0.
TEST(ReplTerminal, CtrlCAsTheFirstWordsOfAReplyShowKeepsTheRepl) {
  if (!testing_support::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  agent_test::IsolatedGateway gateway;
  // Pieces of 8 characters, 60 ms apart, and no blank line: some ten
  // seconds of reply, held until its end.
  const std::string sentence = "Early words come first, then many more follow them. ";
  std::string story;
  while (story.size() < 1300) story += sentence;
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < story.size(); at += 8) pieces.push_back(story.substr(at, 8));
  gateway.start("{\"replies\":[" + slow_text_reply(pieces, 60) + "," + slow_text_reply({"Second answer."}, 0) + "]}");
  const auto workspace = gateway.root() / "ws";
  std::filesystem::create_directories(workspace);
  testing_support::TmuxPane pane([&](const std::string&) { return repl_script(gateway, workspace, gateway.root()); },
                                 100, 40);
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pane.keys({"tell me a story", "Enter"});
  ASSERT_TRUE(pane.shows("Early words")) << pane.screen();
  // As fast as a person could react, the prompt is already back.
  ASSERT_TRUE(pane.editing(">")) << pane.screen();
  pane.keys({"C-c"});
  pane.keys({"and now?", "Enter"});
  ASSERT_TRUE(pane.shows("Second answer.")) << pane.screen();
  EXPECT_TRUE(pane.shows("Tarvik responded")) << pane.screen();
  pane.keys({"/exit", "Enter"});
  ASSERT_TRUE(pane.shows("repl-exited-0")) << pane.screen();

  const auto sessions = workspace / ".tarvik" / "sessions";
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    if (!entry.path().filename().string().starts_with("session-")) continue;
    ++found;
    auto saved = runtime::Session::load_from_path(entry.path());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->messages.size(), 4u);
    const auto* text = std::get_if<runtime::TextBlock>(&saved->messages[1].blocks.at(0));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text.starts_with("Early words")) << text->text;
  }
  EXPECT_EQ(found, 1u);
}

// Keys typed while an answer streams are neither echoed into it nor turned
// into a line: they wait, unseen, and submit at the next prompt.
TEST(ReplTerminal, KeysTypedDuringAnAnswerWaitForTheNextPrompt) {
  if (!testing_support::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  agent_test::IsolatedGateway gateway;
  gateway.start("{\"replies\":[" + slow_text_reply({"First ", "answer ", "comes ", "slowly."}, 300) + "," +
                slow_text_reply({"Answer to the typed-ahead line."}, 0) + "]}");
  const auto workspace = gateway.root() / "ws";
  std::filesystem::create_directories(workspace);
  testing_support::TmuxPane pane([&](const std::string&) { return repl_script(gateway, workspace, gateway.root()); },
                                 100, 40);
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pane.keys({"first", "Enter"});
  ASSERT_TRUE(pane.shows("First")) << pane.screen();
  pane.keys({"typedahead", "Enter"});
  ASSERT_TRUE(pane.shows("Answer to the typed-ahead line.")) << pane.screen();
  const std::string screen = pane.screen();
  // Shown once, on its own prompt line, after the first answer.
  const auto typed = screen.find("> typedahead");
  EXPECT_NE(typed, std::string::npos) << screen;
  EXPECT_EQ(screen.find("typedahead"), typed + 2) << screen;
  EXPECT_LT(screen.find("slowly."), typed) << screen;
  pane.keys({"/exit", "Enter"});
  EXPECT_TRUE(pane.shows("repl-exited-0")) << pane.screen();
}

}  // namespace
