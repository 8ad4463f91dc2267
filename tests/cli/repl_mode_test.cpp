// The plain REPL and the one-shot prompt through the built executable,
// against the stand-in gateway.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "bwrap_count.hpp"
#include "engine/session.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using agent_test::IsolatedGateway;
using agent_test::occurrences;
using agent_test::replies_script;
using nlohmann::json;

// Twenty input tokens: the usage log adds them to the tool call's ten.
std::string text_reply(const std::string& text) { return agent_test::text_reply(text, 20, 3); }

std::string bash_reply(const std::string& command) {
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"},
                                        {"id", "toolu_1"},
                                        {"name", "bash"},
                                        {"input", json::array({json{{"command", command}}.dump()})}}})},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}
      .dump();
}

class ReplModeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace()); }
  std::filesystem::path workspace() const { return gateway_.root() / "ws"; }
  std::filesystem::path sessions() const { return workspace() / ".tarvik" / "sessions"; }

  std::vector<std::filesystem::path> session_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(sessions())) {
      if (entry.path().filename().string().starts_with("session-")) out.push_back(entry.path());
    }
    return out;
  }

  support::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    return gateway_.run_tarvik(TARVIK_EXE, std::move(args), workspace(), {}, std::chrono::seconds(60),
                               std::move(input));
  }

  IsolatedGateway gateway_;
};

TEST_F(ReplModeTest, OneShotPromptStreamsTheAnswerAndSavesTheSession) {
  gateway_.start(replies_script({text_reply("One-shot answer QQ7")}));
  auto result = run({"prompt", "hello there"});
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  // Standard output is a pipe here: the answer and nothing else.
  EXPECT_EQ(result.out, "One-shot answer QQ7\n");
  ASSERT_EQ(session_files().size(), 1u);
  EXPECT_EQ(runtime::Session::load_from_path(session_files()[0])->messages.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(sessions() / "usage.json"));
}

// A one-shot prompt in a repository of its own that the user has not
// trusted: its git facts reach the model, gathered in the one sandbox the
// start-up opened for them.
TEST_F(ReplModeTest, AnUntrustedRepositorysPromptCarriesItsGitFactsFromOneSandbox) {
  testing_support::BwrapCount count(gateway_.root() / "counting");
  if (!count.ready()) GTEST_SKIP() << "bwrap is not installed";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"add", "a.txt"}, {"commit", "-q", "-m", "first"}}) {
    if (step[0] == "add") std::ofstream(workspace() / "a.txt") << "one\n";
    support::Command git;
    git.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    git.argv.insert(git.argv.end(), step.begin(), step.end());
    git.cwd = workspace();
    const auto ran = support::run_process(git);
    ASSERT_TRUE(ran && ran->exit_code == 0);
  }
  std::ofstream(workspace() / "a.txt") << "two\n";
  gateway_.start(replies_script({text_reply("Seen")}));
  auto result = gateway_.run_tarvik(TARVIK_EXE, {"prompt", "what changed?"}, workspace(),
                                    {{"PATH", support::env_raw("PATH").value_or("")}});
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  const auto requests = gateway_.model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("## main\\n M a.txt"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("+two"), std::string::npos);
  EXPECT_EQ(count.started(), 1);
}

TEST_F(ReplModeTest, JsonOutputIsOneObjectOnOneLine) {
  gateway_.start(replies_script({text_reply("Hi back"), text_reply("Hi back")}));
  for (std::vector<std::string> args : {std::vector<std::string>{"--output-format", "json", "prompt", "hi"},
                                        std::vector<std::string>{"--output-format", "json", "hi"}}) {
    SCOPED_TRACE(args[2]);
    auto result = run(args);
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    ASSERT_EQ(occurrences(result.out, "\n"), 1u) << result.out;
    auto summary = json::parse(result.out);
    EXPECT_EQ(summary.size(), 6u);
    EXPECT_EQ(summary["message"], "Hi back");
    EXPECT_EQ(summary["iterations"], 1);
  }
}

TEST_F(ReplModeTest, PipedReplApprovesAToolRunsCommandsAndSavesOnExit) {
  gateway_.start(replies_script({bash_reply("echo approved-run-42"), text_reply("All done ZQ9")}));
  const std::string input = "  run the tool\ny\n\n/help\n/q\n/status\n/nope\n/exit\nnever sent\n";
  auto result = run({"--notui", "--permission-mode", "workspace-write"}, input);
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  const std::string& out = result.out;
  // With standard output a pipe, the question and the tool's result block
  // are shown beside the answer, on standard error.
  EXPECT_NE(result.err.find("Permission approval required\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Approve this tool call? [y/N]: "), std::string::npos);
  EXPECT_NE(result.err.find("approved-run-42"), std::string::npos);  // the tool's result block
  EXPECT_EQ(occurrences(out, "All done ZQ9\n"), 1u);                 // streamed once, not rendered again
  EXPECT_NE(out.find("REPL\n  /exit                Quit the REPL\n"), std::string::npos);
  EXPECT_NE(out.find("Status\n  Model            "), std::string::npos);  // after /q the REPL went on
  EXPECT_NE(result.err.find("unknown slash command: /nope\n"), std::string::npos);

  // The prompt went out trimmed; the line after /exit never did. (The
  // banner's account lookups go to the same stand-in.)
  const auto requests = gateway_.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"run the tool\""), std::string::npos);

  ASSERT_EQ(session_files().size(), 1u);
  auto saved = runtime::Session::load_from_path(session_files()[0]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->messages.size(), 4u);  // prompt, tool call, tool result, answer
  auto log = support::read_file(sessions() / "usage.json");
  ASSERT_TRUE(log && *log);
  EXPECT_NE((*log)->find("\"input_tokens\": 30"), std::string::npos) << **log;
}

// A one-shot prompt whose model fails for good after a tool ran: the edit
// landed, so the session file keeps the prompt, the call and its result;
// the run still fails with the model's error.
TEST_F(ReplModeTest, AFailedPromptKeepsTheToolItRanInTheSession) {
  const std::string edit =
      json{{"kind", "turn"},
           {"content", json::array({{{"type", "tool_use"},
                                     {"id", "toolu_1"},
                                     {"name", "edit_file"},
                                     {"input", json::array({json{{"path", "f.txt"},
                                                                 {"old_string", "hello\n"},
                                                                 {"new_string", "hello\nX\n"}}
                                                                .dump()})}}})}}
          .dump();
  const std::string failure = json{{"kind", "error"}, {"status", 500}}.dump();
  // Per run four failures: every attempt of the client's retries.
  gateway_.start(replies_script({edit, failure, failure, failure, failure, edit, failure, failure, failure, failure}));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"prompt", "append X"},
                                               {"--output-format", "json", "prompt", "append X"}}) {
    SCOPED_TRACE(args.front());
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    std::ofstream(workspace() / "f.txt") << "hello\n";

    auto result = run(args);
    EXPECT_EQ(result.exit_code, std::optional<int>(1)) << result.err;
    EXPECT_NE(result.err.find("500"), std::string::npos) << result.err;
    EXPECT_EQ(support::read_file(workspace() / "f.txt")->value_or(""), "hello\nX\n");
    ASSERT_EQ(session_files().size(), 1u);
    auto saved = runtime::Session::load_from_path(session_files()[0]);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->messages.size(), 3u);  // prompt, tool call, tool result
    const auto* result_block = std::get_if<runtime::ToolResultBlock>(&saved->messages[2].blocks.at(0));
    ASSERT_NE(result_block, nullptr);
    EXPECT_EQ(result_block->tool_use_id, "toolu_1");
    EXPECT_FALSE(result_block->is_error);
  }
}

TEST_F(ReplModeTest, EndOfInputSavesTheEmptySessionAndAStartErrorEndsWithStatusOne) {
  gateway_.start(replies_script({}));
  auto eof = run({"--notui"});
  EXPECT_EQ(eof.exit_code, std::optional<int>(0)) << eof.err;
  ASSERT_EQ(session_files().size(), 1u);
  EXPECT_TRUE(runtime::Session::load_from_path(session_files()[0])->messages.empty());

  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", "{ broken"));
  auto broken = run({"--notui"}, "hello\n");
  EXPECT_EQ(broken.exit_code, std::optional<int>(1));
  EXPECT_NE(broken.err.find("settings.json"), std::string::npos) << broken.err;
  // The first run's banner asked the account side; no prompt went out.
  EXPECT_TRUE(gateway_.model_requests().empty());
}

TEST_F(ReplModeTest, TheWelcomeBoxShowsTheAccountFacts) {
  gateway_.start(replies_script({}));
  auto started = gateway_.run_tarvik(TARVIK_EXE, {"--notui"}, workspace(), {{"TARVIK_AUTH_TOKEN", "web-token"}},
                                     std::chrono::seconds(60), std::string("/exit\n"));
  EXPECT_EQ(started.exit_code, std::optional<int>(0)) << started.err;
  EXPECT_NE(started.out.find("Welcome back, Stand-in User!"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("user@example.com"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("Stand-in Org's Organization"), std::string::npos) << started.out;
  EXPECT_TRUE(gateway_.model_requests().empty());
}

// A text block of the stand-in's script, sent in the given pieces.
json text_block(const std::vector<std::string>& pieces) {
  json text = json::array();
  for (const auto& piece : pieces) text.push_back(piece);
  return json{{"type", "text"}, {"text", text}};
}

json tool_block(const std::string& id, const std::string& name, const json& input) {
  json pieces = json::array();
  pieces.push_back(input.dump());
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", pieces}};
}

std::string turn(const json& content) {
  return json{{"kind", "turn"}, {"content", content}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}.dump();
}

// Standard output that is a pipe carries the answer as the model wrote it:
// no spinner, no Markdown rendering, no escape codes; a reply after a tool
// call starts on a line of its own, and the tool's header and result are
// shown on standard error.
TEST_F(ReplModeTest, APipedPromptWritesTheAnswerOnly) {
  json first = json::array();
  first.push_back(text_block({"Let me ", "**look**."}));
  first.push_back(tool_block("toolu_1", "bash", json::object({{"command", "echo tool-ran-61"}})));
  json second = json::array();
  second.push_back(text_block({"# Found\n\n", "- `a.txt`\n", "- b.txt"}));
  gateway_.start(replies_script({turn(first), turn(second)}));

  auto result = run({"prompt", "list the files"});
  EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  EXPECT_EQ(result.out, "Let me **look**.\n# Found\n\n- `a.txt`\n- b.txt\n");
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  EXPECT_NE(result.err.find("tool-ran-61"), std::string::npos) << result.err;
}

// The same for the plain REPL's turns and for the JSON summary, whose
// approval question must not land in the object a program parses.
TEST_F(ReplModeTest, PipedTurnsOfTheReplAndTheJsonSummaryCarryNoDecorations) {
  gateway_.start(replies_script({text_reply("Repl answer 5Q"), bash_reply("echo denied-run-7"),
                                 text_reply("Not run")}));
  auto repl = run({"--notui"}, "hello\n/exit\n");
  EXPECT_EQ(repl.exit_code, std::optional<int>(0)) << repl.err;
  EXPECT_EQ(occurrences(repl.out, "Repl answer 5Q\n"), 1u) << repl.out;
  EXPECT_EQ(repl.out.find("Tarvik is thinking"), std::string::npos) << repl.out;
  EXPECT_EQ(repl.out.find("Tarvik responded"), std::string::npos) << repl.out;
  EXPECT_EQ(repl.out.find("\x1b[2K"), std::string::npos) << repl.out;

  auto summary = run({"--permission-mode", "workspace-write", "--output-format", "json", "prompt", "run it"}, "n\n");
  EXPECT_EQ(summary.exit_code, std::optional<int>(0)) << summary.err;
  EXPECT_NE(summary.err.find("Approve this tool call? [y/N]: "), std::string::npos) << summary.err;
  ASSERT_EQ(occurrences(summary.out, "\n"), 1u) << summary.out;
  EXPECT_EQ(json::parse(summary.out)["message"], "Not run");
}

// TARVIK_PERMISSION_MODE is there to restrict: a misspelt value runs
// read-only, with one warning that names the spellings, and the tool that
// would write is refused.
TEST_F(ReplModeTest, AMisspeltPermissionModeRunsReadOnlyAndSaysSo) {
  for (const std::string spelling : {"readonly", "Read-Only"}) {
    SCOPED_TRACE(spelling);
    const auto target = workspace() / ("written-" + std::to_string(spelling.size()) + ".txt");
    json call = json::array();
    call.push_back(tool_block("toolu_1", "write_file", json{{"path", target.string()}, {"content", "x"}}));
    IsolatedGateway gateway;
    gateway.start(replies_script({turn(call), text_reply("Done")}));
    auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "write the file"}, workspace(),
                                     {{"TARVIK_PERMISSION_MODE", spelling}}, std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(occurrences(result.err, "TARVIK_PERMISSION_MODE"), 1u) << result.err;
    EXPECT_NE(result.err.find("'" + spelling + "' is not a permission mode; running read-only. Valid modes: "
                              "read-only, workspace-write, danger-full-access.\n"),
              std::string::npos)
        << result.err;
  }
}

}  // namespace
