/*
 * Checks the progress lines of a planning run at three levels: the functions that build the text,
 * a reporter driven by hand, and whole runs in which a lambda stands in for the model. Output goes
 * to a CaptureStream, which the tests read back as text and split into lines. A whole run also has
 * a heartbeat that may print between other lines, so those tests use a long period, filter its
 * lines out or wait for one on purpose.
 */
#include "repl/internal_prompt.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_stream.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// A final newline adds no empty line, so "a\n" gives one line and "a\nb" gives two. The line
// counts asserted below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Drops a line if the word occurs anywhere in it, so tasks and plan texts in tests that use this
// filter must not contain "heartbeat".
std::vector<std::string> without_heartbeats(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find("heartbeat") == std::string::npos) out.push_back(line);
  return out;
}

TEST(InternalPromptProgress, LineFormats) {
  // Step 0 means no phase has been counted yet and is shown as "current step pending".
  InternalPromptProgressState state{"fix it", "planning started", std::string("task: fix it"), "Ultraplan", 0, false};
  EXPECT_EQ(format_internal_prompt_progress_line(InternalPromptProgressEvent::Started, state, 0, std::nullopt),
            "🧭 Ultraplan status · planning started · current step pending · phase planning started · task: fix it");
  state.step = 3;
  // An empty detail removes the last part of the line together with its separator.
  state.detail = "";
  EXPECT_EQ(format_internal_prompt_progress_line(InternalPromptProgressEvent::Heartbeat, state, 7, std::nullopt),
            "… Ultraplan heartbeat · 7s elapsed · current step 3 · phase planning started");
  // The closing lines leave out phase and detail. The step reached, 3, becomes the total.
  EXPECT_EQ(format_internal_prompt_progress_line(InternalPromptProgressEvent::Complete, state, 9, std::nullopt),
            "✔ Ultraplan status · completed · 9s elapsed · 3 steps total");
  EXPECT_EQ(format_internal_prompt_progress_line(InternalPromptProgressEvent::Failed, state, 1, std::nullopt),
            "✘ Ultraplan status · failed · 1s elapsed · unknown error");
  EXPECT_EQ(format_internal_prompt_progress_line(InternalPromptProgressEvent::Failed, state, 1, "boom"),
            "✘ Ultraplan status · failed · 1s elapsed · boom");
}

TEST(InternalPromptProgress, ToolDetails) {
  struct Case {
    const char* tool;
    std::string input;
    std::string detail;
  };
  // Upper and lower case tool names share a format. A 130-character command is cut to 100 plus an
  // ellipsis. A file_path that is present but not a string gives "?" and does not fall back to
  // path. A tool without a format of its own shows its input as compact JSON, or just its name
  // when the input is blank.
  const Case cases[] = {
      {"bash", R"({"command":"  ls -la  "})", "command ls -la"},
      {"Bash", R"({"command":""})", "running shell command"},
      {"bash", "not json", "running shell command"},
      {"bash", R"({"command":")" + std::string(130, 'x') + "\"}", "command " + std::string(100, 'x') + "…"},
      {"read_file", R"({"path":"a.txt"})", "reading a.txt"},
      {"Read", R"({"file_path":7,"path":"b"})", "reading ?"},
      {"write_file", R"({"filePath":"w.txt"})", "writing w.txt"},
      {"Edit", "{}", "editing ?"},
      {"glob_search", R"({"pattern":"*.rs"})", "glob `*.rs` in ."},
      {"Grep", R"({"pattern":"fn","path":"src"})", "grep `fn` in src"},
      {"web_search", "{}", "running web search"},
      {"WebSearch", R"({"query":"tarvik"})", "query tarvik"},
      {"Foo", "{}", "Foo: {}"},
      {"Foo", "  ", "running Foo"},
      {"Foo", R"({ "a" : 1 })", "Foo: {\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EXPECT_EQ(tool_phase_detail(c.tool, c.input), c.detail);
  }
}

TEST(InternalPromptProgress, RunWithoutToolsPrintsItsPhasesInOrder) {
  CaptureStream out;
  std::string seen_prompt;
  // With a period of 10s a heartbeat is unlikely but still possible on a slow machine, hence the
  // filter further down.
  const auto result = run_ultraplan(
      std::string("ship it"),
      [&](const std::string& prompt, bool tools, std::shared_ptr<InternalPromptProgressReporter> reporter)
          -> tl::expected<std::string, CommandError> {
        seen_prompt = prompt;
        EXPECT_TRUE(tools);
        reporter->mark_request_phase();
        reporter->mark_text_phase("   \n");  // blank: nothing
        reporter->mark_text_phase("\n\n  Plan: step one\nmore");
        // The drafting line is printed once per run, for the first text that is not blank, so this
        // call must add neither a line nor a step.
        reporter->mark_text_phase("later text is not news");
        return std::string("The plan.");
      },
      out.file(), 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(seen_prompt,
            "You are /ultraplan. Produce a deep multi-step execution plan for ship it. Include goals, risks, "
            "implementation sequence, verification steps, and rollback considerations. Use tools if needed.");
  const auto lines = without_heartbeats(lines_of(out.text()));
  // The five are the start line, two phases, the completion line and the returned plan.
  ASSERT_EQ(lines.size(), 5u) << out.text();
  EXPECT_EQ(lines[0],
            "🧭 Ultraplan status · planning started · current step pending · phase planning started · task: ship it");
  EXPECT_EQ(lines[1], "… Ultraplan status · current step 1 · phase analyzing request · task: ship it");
  // Only the first non-blank line of the text is shown, and it keeps its indentation: one space
  // belongs to the separator and two to the text.
  EXPECT_EQ(lines[2], "… Ultraplan status · current step 2 · phase drafting final plan ·   Plan: step one");
  // The elapsed time may vary, so only the parts around it are compared. Were "· completed"
  // missing, find would return npos, substr would return the whole line and the comparison would
  // fail.
  EXPECT_EQ(lines[3].substr(0, lines[3].find("· completed")), "✔ Ultraplan status ");
  EXPECT_NE(lines[3].find("· 2 steps total"), std::string::npos);
  EXPECT_EQ(lines[4], "The plan.");
}

TEST(InternalPromptProgress, LaterRequestsReviewAndToolsCount) {
  CaptureStream out;
  // A reporter built directly prints no start line and has no heartbeat here, so four calls give
  // exactly four lines without filtering.
  InternalPromptProgressReporter reporter({"t", "planning started", std::nullopt, "Ultraplan", 0, false}, out.file());
  reporter.mark_request_phase();
  reporter.mark_tool_phase("bash", R"({"command":"make"})");
  // A request after the first is announced as a review of findings, and it takes step 3 because
  // the tool call counted as step 2.
  reporter.mark_request_phase();
  // Draft text is cut at 120 characters, not at the 100 used for commands.
  reporter.mark_text_phase(std::string(130, 'y'));
  const auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "… Ultraplan status · current step 2 · phase running bash · command make");
  EXPECT_EQ(lines[2], "… Ultraplan status · current step 3 · phase reviewing findings · task: t");
  EXPECT_EQ(lines[3],
            "… Ultraplan status · current step 4 · phase drafting final plan · " + std::string(120, 'y') + "…");
}

TEST(InternalPromptProgress, FailureStopsTheHeartbeatBeforeTheClosingLine) {
  CaptureStream out;
  const auto result = run_ultraplan(
      std::nullopt,
      [&](const std::string& prompt, bool, std::shared_ptr<InternalPromptProgressReporter>)
          -> tl::expected<std::string, CommandError> {
        EXPECT_NE(prompt.find("plan for the current repo work."), std::string::npos);
        // Fails once a heartbeat has been shown; a busy machine may take a
        // while to run the heartbeat's thread.
        const auto until = std::chrono::steady_clock::now() + 30s;
        // The deadline keeps a missing heartbeat from hanging the test; the assertions on the
        // lines then report it.
        while (out.text().find("heartbeat") == std::string::npos && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
        return tl::make_unexpected(CommandError{"model unreachable"});
      },
      out.file(), 15ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "model unreachable");
  const auto text = out.text();
  // Longer than two periods of 15ms, so a heartbeat still running would most likely show up in the
  // second comparison.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(out.text(), text) << "a heartbeat came after the closing line";
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  // The callback marks no phase, so the heartbeat directly follows the start line and the step is
  // still pending.
  EXPECT_NE(lines[1].find("… Ultraplan heartbeat · 0s elapsed · current step pending"), std::string::npos);
  EXPECT_EQ(lines.back(), "✘ Ultraplan status · failed · 0s elapsed · model unreachable");
}

TEST(InternalPromptProgress, StopHeartbeatTwiceIsHarmless) {
  CaptureStream out;
  auto run = InternalPromptProgressRun::start_ultraplan("x", out.file(), 10s);
  run.stop_heartbeat();
  run.stop_heartbeat();
  // The one line is the start line, which start_ultraplan prints itself; neither stop adds
  // anything.
  EXPECT_EQ(lines_of(out.text()).size(), 1u);
}

}  // namespace
}  // namespace tarvik
