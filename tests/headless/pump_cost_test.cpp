// What the headless pump holds to write an event: an event that carries a
// tool's answer of megabytes is written where it goes, once, not made as a
// text of its own and copied into the output beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "headless/pump.hpp"
#include "orchestrator/worker_executor.hpp"
#include "support/sync.hpp"

namespace tui::headless {
namespace {

TEST(PumpCost, AnEventOfMegabytesIsHeldOnceWhileItIsWritten) {
  auto events = support::make_channel<events::UiEvent>(4);
  auto actions = support::make_channel<events::Action>(4);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ::close(input[1]);  // no actions: the input ends at once
  const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(output, 0);
  std::FILE* diagnostics = std::tmpfile();
  ASSERT_NE(diagnostics, nullptr);

  const std::size_t bytes = std::size_t{8} << 20;
  events::ToolCallEnd end;
  end.agent_id = "agent-1";
  end.call_id = "toolu_1";
  end.output = std::string(bytes, 'a');
  ASSERT_TRUE(events.sender.send(events::UiEvent(std::move(end))));
  { auto closed = std::move(events.sender); }

  start_counting();
  const PumpEnd ended = run(std::move(events.receiver), std::move(actions.sender),
                            PumpIo{input[0], output, diagnostics});
  counting = false;
  EXPECT_EQ(ended, PumpEnd::EventsClosed);
  EXPECT_LE(most_held, static_cast<std::int64_t>(bytes + bytes / 2)) << "held " << most_held;
  ::close(input[0]);
  ::close(output);
  std::fclose(diagnostics);
}

// The end event of an edit of every line of a large file carries each
// line of its diff: written a piece at a time from the answer the call's
// result holds, never whole, and never as a list of the lines beside it.
TEST(PumpCost, AnEndEventWithTheDiffOfALargeEditIsWrittenInPieces) {
  auto events = support::make_channel<events::UiEvent>(4);
  auto actions = support::make_channel<events::Action>(4);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ::close(input[1]);
  std::FILE* output = std::tmpfile();
  ASSERT_NE(output, nullptr);
  std::FILE* diagnostics = std::tmpfile();
  ASSERT_NE(diagnostics, nullptr);

  std::string answer = R"({"filePath":"big.txt","structuredPatch":[{"oldStart":1,"newStart":1,"lines":[)";
  for (int i = 0; i < 200000; ++i) {
    answer += (i > 0 ? "," : "");
    answer += "\"-int value_" + std::to_string(i) + " = compute(\\\"old\\\");\",";
    answer += "\"+int value_" + std::to_string(i) + " = compute(\\\"new\\\");\"";
  }
  answer += "]}]}";
  auto diff = orchestrator::worker::extract_diff(support::SharedText(std::move(answer)));
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->added, 200000u);
  const events::ToolCallEnd end{"agent-1", "toolu_1", "{\"filePath\"", false, {}, std::move(diff)};
  const std::string want = events::write_ui_event(end) + "\n";
  ASSERT_GT(want.size(), std::size_t{16} << 20);
  ASSERT_TRUE(events.sender.send(events::UiEvent(end)));
  { auto closed = std::move(events.sender); }

  start_counting();
  const PumpEnd ended = run(std::move(events.receiver), std::move(actions.sender),
                            PumpIo{input[0], ::fileno(output), diagnostics});
  counting = false;
  EXPECT_EQ(ended, PumpEnd::EventsClosed);
  EXPECT_LE(most_held, std::int64_t{1} << 20) << "held " << most_held;

  std::string written(want.size() + 1, '\0');
  std::rewind(output);
  written.resize(std::fread(written.data(), 1, written.size(), output));
  EXPECT_TRUE(written == want) << written.size() << " bytes against " << want.size();
  ::close(input[0]);
  std::fclose(output);
  std::fclose(diagnostics);
}

}  // namespace
}  // namespace tui::headless
