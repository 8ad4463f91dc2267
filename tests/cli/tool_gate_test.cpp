// The same calls through every front end's tool executor: what the gate
// promises (allowed set, input JSON, masking) must hold in each.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../orchestrator/worker_test_support.hpp"
#include "cli/agent_runner.hpp"
#include "env_scope.hpp"
#include "host/subagent.hpp"
#include "orchestrator/worker_executor.hpp"
#include "repl/tool_executor.hpp"
#include "support/files.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

using runtime::ToolOutcome;

// Puts one table of bash calls through four tool executors, each built anew for every row, and
// checks that they refuse, run and mask alike. A factory takes only the allowed set; registry,
// stop flag, channel and output stream come from the fixture through the captured `this`, so no
// executor may outlive it. A row is judged by the start of the error and by whether a marker file
// appeared, which catches a call that reports a refusal yet runs. A second test follows a refused
// worker call to the event it sends and the call id it uses up.
struct ExecutorUnderTest {
  const char* name;
  /// What completes "tool `NAME` is not enabled " in this front end.
  std::string reason;
  std::function<std::unique_ptr<runtime::ToolExecutor>(std::set<std::string> allowed)> make;
};

class ToolGateEverywhere : public testing::Test {
 protected:
  ToolGateEverywhere() { env.set("HOME", dir.path().string()); }
  // Executors are locals of the test bodies, so they are gone before the stream they were given is
  // closed.
  ~ToolGateEverywhere() override { std::fclose(null_out); }

  tools::GlobalToolRegistry registry() {
    auto made = tools::GlobalToolRegistry::with_plugin_tools({});
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*made);
  }

  // The refusal wording differs between front ends, so each entry carries its own ending and the
  // test builds the expected message from it.
  std::vector<ExecutorUnderTest> executors() {
    return {
        {"repl", "by the current --allowedTools setting",
         [this](std::set<std::string> allowed) {
           return std::make_unique<CliToolExecutor>(registry(), std::move(allowed), false, null_out);
         }},
        {"agent run", "by the current allowed tools setting",
         [this](std::set<std::string> allowed) {
           return std::make_unique<AgentRunToolExecutor>(std::move(allowed), shared_registry, false, null_out);
         }},
        {"sub-agent", "for this sub-agent",
         [this](std::set<std::string> allowed) {
           return std::make_unique<host::SubagentToolExecutor>(shared_registry, std::move(allowed),
                                                               host::SubagentRunOptions{}, stop);
         }},
        {"orchestrator worker", "by the current --allowedTools setting",
         [this](std::set<std::string> allowed) {
           // The worker holds its registry through a shared pointer to const, so it gets one of
           // its own instead of `shared_registry`.
           return std::make_unique<orchestrator::worker::ChannelToolExecutor>(
               channel.link, std::make_shared<const tools::GlobalToolRegistry>(registry()), std::move(allowed),
               dir.path());
         }},
    };
  }

  support::TempDir dir = support::TempDir::create("tool-gate").value();
  testing_support::EnvScope env;
  // registry() reads no member, which is why it can be called here while later members are not yet
  // constructed.
  tools::GlobalToolRegistry shared_registry = registry();
  tools::StopFlag stop{false};
  worker_test::LinkedChannel channel;
  std::FILE* null_out = std::fopen("/dev/null", "w");
};

TEST_F(ToolGateEverywhere, EveryExecutorRefusesMasksAndRunsAlike) {
  // The shell tool may only write below the working directory; the marker
  // goes whatever the outcome.
  const std::string marker = (std::filesystem::current_path() / "tool-gate-ran").string();
  // A destructor does the cleanup because a failed ASSERT returns from the test early.
  struct RemoveMarker {
    std::string path;
    ~RemoveMarker() { std::filesystem::remove(path); }
  } remove_marker{marker};
  // 40 characters in the shape of a GitHub access token, so that the masking has a pattern to
  // recognise.
  const std::string secret = "ghp_" + std::string(36, 'Z');
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    std::string tool;
    std::string input;
    /// Empty: the call succeeds. "refused": the allowed-set refusal.
    std::string error_prefix;
    bool marker_made;
  };
  // The third row's input lacks its closing brace while bash is allowed, so only the JSON check
  // can stop it. The second row fixes that an empty set means nothing is allowed, not that there
  // is no limit.
  const Case cases[] = {
      {"a tool outside the set does not run", {"read_file"}, "bash",
       R"({"command":"touch ')" + marker + R"('"})", "refused", false},
      {"an empty set refuses everything", {}, "bash", R"({"command":"touch ')" + marker + R"('"})", "refused",
       false},
      {"input that is not JSON does not run", {"bash"}, "bash", R"({"command":"touch ')" + marker + R"('")",
       "invalid tool input JSON: ", false},
      {"an allowed call runs", {"bash"}, "bash", R"({"command":"touch ')" + marker + R"('"})", "", true},
  };
  for (const auto& under_test : executors()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(under_test.name) + ": " + c.name);
      // The last row leaves the file behind, and the next executor's first row would take it for
      // its own.
      std::filesystem::remove(marker);
      auto executor = under_test.make(c.allowed);
      const ToolOutcome outcome = executor->execute_with_id("call-1", c.tool, c.input);
      // For "repl" and the first row this gives "tool `bash` is not enabled by the current
      // --allowedTools setting".
      const std::string prefix =
          c.error_prefix == "refused" ? "tool `" + c.tool + "` is not enabled " + under_test.reason : c.error_prefix;
      if (!prefix.empty()) {
        ASSERT_FALSE(outcome);
        // Searching backwards from position 0 can match only at the start, so text after the
        // prefix is free to vary.
        EXPECT_EQ(outcome.error().message.rfind(prefix, 0), 0u) << outcome.error().message;
      }
      EXPECT_EQ(std::filesystem::exists(marker), c.marker_made) << (outcome ? *outcome : outcome.error().message);
    }

    std::filesystem::remove(marker);
    SCOPED_TRACE(std::string(under_test.name) + ": a secret in the output is masked");
    auto executor = under_test.make({"bash"});
    const ToolOutcome shown = executor->execute_with_id("call-2", "bash", R"({"command":"echo key )" + secret + R"("})");
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->find(secret), std::string::npos) << *shown;
    // The secret's absence alone would also hold for empty output; the placeholder shows that the
    // echo ran and was masked.
    EXPECT_NE(shown->find("[REDACTED]"), std::string::npos) << *shown;
    channel.drain();
  }
}

TEST_F(ToolGateEverywhere, TheWorkerReportsARefusedCallAsEnded) {
  // The front end was told the call started; it must hear that it ended.
  channel.link.call_ids->value = {"call-1"};
  orchestrator::worker::ChannelToolExecutor executor(
      channel.link, std::make_shared<const tools::GlobalToolRegistry>(registry()),
      std::set<std::string>{"read_file"}, dir.path());
  ASSERT_FALSE(executor.execute_with_id("call-1", "bash", R"({"command":"true"})"));
  // Other events may be drained too; only the end events are kept and counted, so a doubled end
  // fails as a missing one does.
  const auto ends = worker_test::only<events::ToolCallEnd>(channel.drain());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].call_id, "call-1");
  EXPECT_TRUE(ends[0].is_error);
  EXPECT_EQ(ends[0].output, "tool `bash` is not enabled by the current --allowedTools setting");
  // A refusal must use up the id placed in the link above, just as it must report the end.
  EXPECT_TRUE(channel.link.call_ids->value.empty());
}

}  // namespace
}  // namespace tarvik
