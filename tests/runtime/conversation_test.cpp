/*
 * Tests the batch and with-id calls that ToolExecutor builds on a subclass's execute, using a
 * subclass that records what it is asked to run.
 */
#include "runtime/conversation.hpp"

#include <gtest/gtest.h>

namespace runtime {
namespace {

// Supplies only `execute`, so the provided operations are what is tested.
class RecordingExecutor : public ToolExecutor {
 public:
  ToolOutcome execute(const std::string& tool_name, const std::string& input) override {
    calls.push_back(tool_name + ":" + input);
    // Fails after the call has been recorded, so calls lists failed runs too.
    if (tool_name == "fail") return tl::make_unexpected(ToolError{"boom"});
    return "ran " + tool_name;
  }
  std::vector<std::string> calls;
};

TEST(ToolExecutorDefaults, BatchRunsEveryCallInOrder) {
  RecordingExecutor exec;
  EXPECT_TRUE(exec.execute_batch_with_ids({}).empty());
  auto results = exec.execute_batch_with_ids(
      {{"1", "a", "{}"}, {"2", "fail", "{\"x\":1}"}, {"3", "c", "[]"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], ToolOutcome("ran a"));
  // A failing call keeps its own slot in the results and does not stop the third one from running.
  EXPECT_EQ(results[1], ToolOutcome(tl::make_unexpected(ToolError{"boom"})));
  EXPECT_EQ(results[2], ToolOutcome("ran c"));
  EXPECT_EQ(exec.calls, (std::vector<std::string>{"a:{}", "fail:{\"x\":1}", "c:[]"}));
}

TEST(ToolExecutorDefaults, ExecuteWithIdIgnoresTheId) {
  RecordingExecutor exec;
  EXPECT_EQ(exec.execute_with_id("any", "a", "{}"), exec.execute("a", "{}"));
}

}  // namespace
}  // namespace runtime
