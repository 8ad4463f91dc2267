/*
 * Runs plugin tools through the executor and approval questions through the prompter, with real
 * shell commands, pipes and files. The executor tests share a fixture whose tools echo their
 * input, fail, or leave a marker file, which tells a refused call from one that ran. The prompter
 * tests compare the decision, the text shown and, in places, the input left unread. Both classes
 * obey the interrupt set by raise_interrupt; it lasts until clear_interrupt, so a test that raises
 * it must also clear it.
 */
#include "repl/tool_executor.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "repl/tool_display.hpp"
#include "support/files.hpp"
#include "support/interrupt.hpp"

namespace tarvik {
namespace {

using agent_test::CapturedFile;
using runtime::PermissionAllow;
using runtime::PermissionDeny;
using runtime::PermissionMode;
using runtime::ToolError;
using runtime::ToolOutcome;

// The command is shell text. The id "demo@local" is part of the failure message expected in
// RunsToolsAndShowsEachResult, so the two must change together.
plugins::PluginTool plugin_tool(std::string name, std::string command) {
  plugins::PluginTool tool;
  tool.plugin_id = "demo@local";
  tool.plugin_name = "demo";
  tool.definition = {name, "test tool", nlohmann::json{{"type", "object"}}};
  tool.command = std::move(command);
  return tool;
}

class CliToolExecutorTest : public ::testing::Test {
 protected:
  // With allowed as nullopt there is no limit on tools, while an empty set refuses them all.
  // Results are shown if emit is true, on out or, when that is null, on the fixture's out_. A
  // stream passed in stays the caller's to close.
  CliToolExecutor executor(std::optional<std::set<std::string>> allowed, bool emit, std::FILE* out = nullptr) {
    auto registry = tools::GlobalToolRegistry::with_plugin_tools({
        plugin_tool("echo_input", "cat"),
        plugin_tool("fails", "echo boom >&2; exit 3"),
        plugin_tool("marks", "touch '" + marker().string() + "'"),
    });
    EXPECT_TRUE(registry) << registry.error().message;
    return CliToolExecutor(std::move(*registry), std::move(allowed), emit, out ? out : out_.file());
  }
  std::filesystem::path marker() const { return dir_.path() / "ran"; }

  support::TempDir dir_ = support::TempDir::create("repl-exec").value();
  CapturedFile out_;
};

TEST_F(CliToolExecutorTest, RunsToolsAndShowsEachResult) {
  // The message holds the command's stderr without its line break; the exit status 3 does not
  // appear in it.
  const std::string failure = "plugin tool `fails` from `demo@local` failed for `echo boom >&2; exit 3`: boom";
  struct Case {
    const char* name;
    std::string tool;
    std::string input;
    ToolOutcome expected;
  };
  // The input {"a": 1} comes back from cat as {"a":1}, so the JSON is parsed and rewritten in
  // compact form on the way.
  const Case cases[] = {
      {"output", "echo_input", R"({"a": 1})", ToolOutcome(std::string(R"({"a":1})"))},
      {"error", "fails", "{}", tl::make_unexpected(ToolError{failure})},
  };
  for (const bool emit : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (emit ? ", shown" : ", silent"));
      CapturedFile out;
      auto exec = executor(std::nullopt, emit, out.file());
      EXPECT_EQ(exec.execute(c.tool, c.input), c.expected);
      const std::string shown = c.expected ? format_tool_result(c.tool, *c.expected, false)
                                           : format_tool_result(c.tool, c.expected.error().message, true);
      EXPECT_EQ(out.text(), emit ? shown + "\n" : "");
    }
  }
}

// Calls "marks" because its file would prove that the command ran. Display is on, so an empty
// capture means the refusal is returned without being printed.
TEST_F(CliToolExecutorTest, RefusesBeforeRunningAndShowsNothing) {
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> allowed;
    std::string input;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not in the allowed set", std::set<std::string>{"echo_input"}, "{}",
       "tool `marks` is not enabled by the current --allowedTools setting"},
      {"an empty set refuses everything", std::set<std::string>{}, "{}",
       "tool `marks` is not enabled by the current --allowedTools setting"},
      {"input not JSON", std::nullopt, "{not json", "invalid tool input JSON: "},
      // The allowed-tools check comes first.
      {"both", std::set<std::string>{}, "{not json", "tool `marks` is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile out;
    auto exec = executor(c.allowed, true, out.file());
    const auto outcome = exec.execute("marks", c.input);
    ASSERT_FALSE(outcome);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(outcome.error().message.rfind(c.error_prefix, 0), 0u) << outcome.error().message;
    EXPECT_GT(outcome.error().message.size(), c.error_prefix.size() - 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
}

// The failing middle call must neither stop the third nor shift its result: results keep the
// positions of their calls.
TEST_F(CliToolExecutorTest, ABatchRunsEveryCallInOrder) {
  auto exec = executor(std::nullopt, false);
  const auto results = exec.execute_batch_with_ids(
      {{"1", "echo_input", R"({"n":1})"}, {"2", "fails", "{}"}, {"3", "echo_input", R"({"n":3})"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], ToolOutcome(std::string(R"({"n":1})")));
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2], ToolOutcome(std::string(R"({"n":3})")));
}

// Opening /dev/full succeeds but writes to it fail with ENOSPC. Since stdio buffers, a short
// result must be flushed before the error can show, and that error then takes the place of the
// tool's success.
TEST_F(CliToolExecutorTest, AFailedDisplayReplacesTheAnswer) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto exec = executor(std::nullopt, true, full);
  const auto outcome = exec.execute("marks", "{}");
  std::fclose(full);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("No space left"), std::string::npos) << outcome.error().message;
  EXPECT_TRUE(std::filesystem::exists(marker()));  // the tool did run
}

// The answer arrives on a pipe, as a person typing would, then more input.
struct PromptRun {
  runtime::PermissionPromptDecision decision;
  std::string shown;
  std::string left;  // what the prompter did not read
};

// The typed text goes into the pipe first, so it must fit the pipe's buffer or write would block
// with no reader. With close_input false the write end stays open during decide, so a prompter
// that waited for end of input, and not for a line break, would hang.
PromptRun ask(const std::string& typed, bool close_input, const runtime::PermissionRequest& request) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  if (close_input) ::close(fds[1]);
  CapturedFile out;
  CliPermissionPrompter prompter(PermissionMode::ReadOnly, fds[0], out.file());
  // Braced initialisers are evaluated from left to right, so decide has finished before out.text()
  // is read.
  PromptRun run{prompter.decide(request), out.text(), ""};
  // The loop below reads until end of input, which comes only after the write end is closed.
  if (!close_input) ::close(fds[1]);
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.left.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return run;
}

// Case and surrounding white space do not matter, but the whole answer must be "y" or "yes", so
// "ye" and "yep" deny. A "y" cut off by end of input still allows, and an empty answer denies, as
// the capital N in the prompt suggests.
TEST(CliPermissionPrompter, AllowsOnlyYesAnswers) {
  const runtime::PermissionRequest request{"bash", R"({"command":"rm -rf build"})", PermissionMode::ReadOnly,
                                           PermissionMode::DangerFullAccess};
  const PermissionDeny denied{"tool 'bash' denied by user approval prompt"};
  struct Case {
    const char* typed;
    bool close_input;
    runtime::PermissionPromptDecision expected;
  };
  const Case cases[] = {
      {"y\n", false, PermissionAllow{}},     {"YES\n", false, PermissionAllow{}},
      {"  Yes \r\n", false, PermissionAllow{}}, {"y", true, PermissionAllow{}},
      {"ye\n", false, denied},               {"yep\n", false, denied},
      {"n\n", false, denied},                {"\n", false, denied},
      {"", true, denied},  // end of input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ask(c.typed, c.close_input, request).decision, c.expected);
  }
}

TEST(CliPermissionPrompter, ShowsTheRequestAndReadsOneLine) {
  const std::string input = R"({"command":"echo \u001b[2J","note":")" + std::string(300, 'x') + "\"}";
  const runtime::PermissionRequest request{"bash", input, PermissionMode::ReadOnly, PermissionMode::WorkspaceWrite};
  const PromptRun run = ask("y\n/exit\n", false, request);
  EXPECT_EQ(run.shown,
            "\nPermission approval required\n"
            "  Tool             bash\n"
            "  Current mode     read-only\n"
            "  Required mode    workspace-write\n"
            "  Input            " + input + "\n"
            "Approve this tool call? [y/N]: ");
  EXPECT_EQ(run.left, "/exit\n");  // left for the line editor
}

TEST(CliPermissionPrompter, NeutralisesControlCharactersTheModelSent) {
  // Input that is not valid JSON can carry raw control characters.
  const runtime::PermissionRequest request{"ba\x1b[2Ksh", "{\"command\":\"\x1b[1A\x1b[2Kls\x07\"}",
                                           PermissionMode::Prompt, PermissionMode::DangerFullAccess};
  const PromptRun run = ask("n\n", false, request);
  EXPECT_EQ(run.shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.shown.find('\x07'), std::string::npos);
  // EF BF BD is U+FFFD in UTF-8. One control byte becomes one such character and the printable
  // rest stays, so ESC [1A ends in a visible [1A.
  EXPECT_NE(run.shown.find("  Input            {\"command\":\"\xEF\xBF\xBD[1A\xEF\xBF\xBD[2Kls\xEF\xBF\xBD\"}\n"),
            std::string::npos);
  // The reason names the tool as the model sent it; it goes to the model.
  EXPECT_EQ(run.decision, runtime::PermissionPromptDecision(PermissionDeny{"tool 'ba\x1b[2Ksh' denied by user approval prompt"}));
}

// Ctrl-C: a question already waiting is answered no at once, and once it
// was pressed no call of the reply is asked about or run.
TEST(CliPermissionPrompter, CtrlCDeniesTheWaitingQuestionAndAsksNoMore) {
  const runtime::PermissionRequest request{"bash", "{}", PermissionMode::ReadOnly, PermissionMode::DangerFullAccess};
  const PermissionDeny cancelled{"tool 'bash' not run: the request was cancelled"};
  int fds[2];
  // The pipe is empty and its write end stays open, so decide has no answer or end of input to
  // return on.
  ASSERT_EQ(::pipe(fds), 0);
  CapturedFile out;
  CliPermissionPrompter prompter(PermissionMode::ReadOnly, fds[0], out.file());
  // Ctrl-C once the question is shown, when the prompter is surely waiting.
  // The file is read at its own offsets, leaving the writer's position be.
  std::thread ctrl_c([&out] {
    // Waits at most 3000 times 10 ms, about 30 seconds, then raises the interrupt anyway, so a
    // missing prompt cannot block decide for ever.
    for (int i = 0; i < 3000; ++i) {
      char shown[4096];
      const ssize_t got = ::pread(::fileno(out.file()), shown, sizeof shown, 0);
      if (got > 0 && std::string_view(shown, static_cast<std::size_t>(got)).find("[y/N]: ") != std::string_view::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    support::raise_interrupt();
  });
  const auto waited = prompter.decide(request);
  // Joined before the checks, because destroying a joinable std::thread ends the process.
  ctrl_c.join();
  EXPECT_EQ(waited, runtime::PermissionPromptDecision(cancelled));
  // The question's line is ended, so the next output starts on its own.
  EXPECT_TRUE(out.text().ends_with("[y/N]: \n")) << out.text();

  // The answer typed now is not taken: nothing is asked any more.
  ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
  const std::size_t shown = out.text().size();
  EXPECT_EQ(prompter.decide(request), runtime::PermissionPromptDecision(cancelled));
  EXPECT_EQ(out.text().size(), shown);
  support::clear_interrupt();
  // The "y" written during the interrupt is still in the pipe, so this approval proves that the
  // cancelled call read nothing and that the prompter can be used again.
  EXPECT_EQ(prompter.decide(request), runtime::PermissionPromptDecision(PermissionAllow{}));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(CliToolExecutorTest, AfterCtrlCNoCallRuns) {
  auto exec = executor(std::nullopt, true);
  support::raise_interrupt();
  const auto outcome = exec.execute("marks", "{}");
  // Cleared before ASSERT_FALSE, whose early return would leave the interrupt set for later tests.
  support::clear_interrupt();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "tool `marks` not run: the request was cancelled");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(out_.text(), "");
}

// Reading from descriptor -1 fails with EBADF, and a failed read must deny with the system's error
// text as the reason.
TEST(CliPermissionPrompter, AnUnreadableAnswerDenies) {
  CapturedFile out;
  CliPermissionPrompter prompter(PermissionMode::Prompt, -1, out.file());
  const auto decision = prompter.decide({"bash", "{}", PermissionMode::Prompt, PermissionMode::DangerFullAccess});
  EXPECT_EQ(decision, runtime::PermissionPromptDecision(PermissionDeny{"permission approval failed: Bad file descriptor"}));
}

}  // namespace
}  // namespace tarvik
