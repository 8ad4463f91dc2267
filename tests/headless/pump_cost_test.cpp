// What the headless pump holds to write an event: an event that carries a
// tool's answer of megabytes is written where it goes, once, not made as a
// text of its own and copied into the output beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "headless/pump.hpp"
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

}  // namespace
}  // namespace tui::headless
