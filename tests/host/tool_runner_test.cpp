/*
 * Tests the path a tool call takes through GatedToolExecutor: loop guard, allowed set, JSON
 * parsing, the run itself, masking of secrets and the report at the end. RecordingExecutor plugs
 * into its three hooks, on_call_started, run_admitted and on_call_finished, and notes what reaches
 * each of them. The tests compare these notes with the answers handed to the caller, first for
 * single calls and then for batches run in parallel or one after another. The hooks can run on
 * several threads at once, so the notes are written under a mutex.
 */
#include "host/tool_runner.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "poll.hpp"

namespace host {
namespace {

using runtime::ToolCallRequest;
using runtime::ToolError;
using runtime::ToolOutcome;
using runtime::ToolAnswer;

// A sink that records what reached it and answers from the input: "echo"
// gives its input back, "fail" fails with it, "throw" throws, "oom" runs
// out of memory (std::bad_alloc), "wait" waits
// until `wait_for` calls are running at once.
class RecordingExecutor : public GatedToolExecutor {
 public:
  explicit RecordingExecutor(ToolGate gate) : GatedToolExecutor(std::move(gate)) {}

  // `started` holds bare names, `ran` holds "id:name" for admitted calls, and `finished` holds the
  // name with its fate added when the call did not run.
  std::vector<std::string> started, ran, finished;
  // At 0 a "wait" call is satisfied at once, so a test that needs calls to overlap has to set this
  // first.
  std::size_t wait_for = 0;
  // Only a call that never gets company waits this out.
  std::chrono::milliseconds wait_limit{testing_support::kPollLimit};
  // Counts the "wait" calls that have begun and does not go down again, so a call that has seen
  // enough company cannot make a slower one miss it. Atomic because the calls count themselves
  // outside the mutex.
  std::atomic<std::size_t> running{0};
  // One entry for each admitted call: the config home seen on the thread that ran it, or nullopt
  // when no hosted context was set there.
  std::vector<std::optional<std::filesystem::path>> homes;

 protected:
  void on_call_started(ToolCallView& call) override {
    std::lock_guard lock(mu_);
    started.push_back(call.name);
  }
  ToolOutcome run_admitted(const ToolCallView& call, nlohmann::json input) override {
    {
      // The lock covers only the notes. Held through the wait below, it would keep the other calls
      // from getting in, and none would ever see company.
      std::lock_guard lock(mu_);
      ran.push_back(call.id + ":" + call.name);
      homes.push_back(runtime::current_hosted_execution_context()
                          ? std::optional(runtime::current_hosted_execution_context()->config_home)
                          : std::nullopt);
    }
    // Thrown after the call has been noted, so a call that throws still counts in `ran`.
    if (call.name == "throw") throw std::runtime_error("boom");
    if (call.name == "oom") throw std::bad_alloc();
    if (call.name == "wait") {
      ++running;
      const auto deadline = std::chrono::steady_clock::now() + wait_limit;
      while (running.load() < wait_for && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The count is read afresh because the loop may have ended at the deadline. "alone" means
      // that too few calls had begun in time.
      return running.load() >= wait_for ? ToolOutcome("together") : ToolOutcome("alone");
    }
    const std::string text = input.value("text", "");
    if (call.name == "fail") return tl::make_unexpected(ToolError{text});
    return text;
  }
  ToolAnswer on_call_finished(const ToolCallView& call, ToolOutcome outcome, CallFate fate) override {
    std::lock_guard lock(mu_);
    // Refused covers both a tool outside the set and input that does not parse; the remaining fate
    // is a call stopped by the loop guard.
    finished.push_back(call.name + (fate == CallFate::Ran       ? ""
                                    : fate == CallFate::Refused ? " (refused)"
                                                                : " (loop)"));
    // Keeps the text as it was handed to this hook, so a test can tell that masking came before
    // it.
    seen.push_back(outcome ? *outcome : outcome.error().message);
    if (answer_instead) return tl::make_unexpected(ToolError{*answer_instead});
    return outcome;
  }

 public:
  // What the sink was handed, and a failure of its own it answers instead.
  std::vector<std::string> seen;
  std::optional<std::string> answer_instead;

 private:
  std::mutex mu_;
};

// The prefix and 36 letters make 40 characters, a shape the executor masks as a whole.
const std::string kSecret = "ghp_" + std::string(36, 'a');

TEST(GatedToolExecutor, RefusesMasksAndReportsEveryCall) {
  struct Case {
    const char* name;
    // nullopt and an empty set are opposites: the first admits every tool, the second none.
    std::optional<std::set<std::string>> allowed;
    std::string tool;
    std::string input;
    ToolOutcome expected;
    // Whether the call reaches run_admitted. It is true for a tool that fails or throws as well,
    // since that tool did start.
    bool runs;
  };
  // The columns in the JSON errors can be worked out from the inputs. {"text": is 8 characters and
  // ends at column 8, empty input ends at column 0, and of 200 opening brackets the 129th is the
  // first past a depth of 128.
  const Case cases[] = {
      {"allowed call runs", std::set<std::string>{"echo"}, "echo", R"({"text":"hi"})", ToolOutcome("hi"), true},
      {"no set: every tool runs", std::nullopt, "echo", R"({"text":"hi"})", ToolOutcome("hi"), true},
      {"outside the set", std::set<std::string>{"echo"}, "fail", R"({"text":"x"})",
       tl::make_unexpected(ToolError{"tool `fail` is not enabled by the current --allowedTools setting"}), false},
      {"an empty set refuses all", std::set<std::string>{}, "echo", "{}",
       tl::make_unexpected(ToolError{"tool `echo` is not enabled by the current --allowedTools setting"}), false},
      {"names compare exactly", std::set<std::string>{"echo"}, "Echo", "{}",
       tl::make_unexpected(ToolError{"tool `Echo` is not enabled by the current --allowedTools setting"}), false},
      {"input not JSON", std::nullopt, "echo", R"({"text":)",
       tl::make_unexpected(ToolError{"invalid tool input JSON: EOF while parsing a value at line 1 column 8"}), false},
      {"empty input is not JSON either", std::nullopt, "echo", "",
       tl::make_unexpected(ToolError{"invalid tool input JSON: EOF while parsing a value at line 1 column 0"}), false},
      {"nesting past the bound", std::nullopt, "echo", std::string(200, '[') + std::string(200, ']'),
       tl::make_unexpected(ToolError{"invalid tool input JSON: recursion limit exceeded at line 1 column 129"}),
       false},
      {"secret in output masked", std::nullopt, "echo", R"({"text":"key )" + kSecret + R"("})",
       ToolOutcome("key [REDACTED]"), true},
      {"secret in error masked", std::nullopt, "fail", R"({"text":"key )" + kSecret + R"("})",
       tl::make_unexpected(ToolError{"key [REDACTED]"}), true},
      // One call at a time, as a one-shot prompt runs them: the engine
      // would end with the exception.
      {"a tool out of memory fails its call", std::nullopt, "oom", "{}",
       tl::make_unexpected(ToolError{"tool `oom` ran out of memory; the call was ended"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new executor for each case, so its notes hold this one call and nothing from the case
    // before.
    RecordingExecutor executor(ToolGate{c.allowed});
    EXPECT_EQ(executor.execute_with_id("id-1", c.tool, c.input), c.expected);
    // A refused call is announced as well, so `started` and `finished` stay in step whatever the
    // gate decides.
    EXPECT_EQ(executor.started, std::vector<std::string>{c.tool});
    EXPECT_EQ(executor.ran.size(), c.runs ? 1u : 0u);
    EXPECT_EQ(executor.finished, std::vector<std::string>{c.tool + (c.runs ? "" : " (refused)")});
  }
}

TEST(GatedToolExecutor, TheLoopGuardStopsTheFifthIdenticalCallAndEveryCallAfter) {
  // The loop guard has to be asked for. The allowed set is left open, so that a stopped call can
  // only be the guard's doing.
  RecordingExecutor executor(ToolGate{std::nullopt, std::string(kAllowedToolsFlagReason), /*loop_guard=*/true});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(executor.execute("echo", R"({"text":"x"})"), ToolOutcome("x"));
  const auto fifth = executor.execute("echo", R"({"text":"x"})");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message.rfind("Loop detected", 0), 0u) << fifth.error().message;
  // Every later call is stopped, and the guard comes before the gate.
  EXPECT_FALSE(executor.execute("echo", R"({"text":"other"})"));
  // Input that would fail to parse is still reported as a loop below, so the guard also comes
  // before parsing.
  EXPECT_FALSE(executor.execute("echo", "not json"));
  // Still the first four: neither the fifth call nor the two after it reached the tool.
  EXPECT_EQ(executor.ran.size(), 4u);
  EXPECT_EQ(executor.finished.back(), "echo (loop)");

  // Without the guard the same calls all run.
  RecordingExecutor unguarded(ToolGate{std::nullopt});
  // Six calls, one beyond the fifth, where the guarded executor stopped.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(unguarded.execute("echo", R"({"text":"x"})"));
}

TEST(GatedToolExecutor, AParallelBatchRunsTogetherInTheCallersContextAndAnswersInOrder) {
  ToolGate gate{std::set<std::string>{"wait", "echo", "throw"}};
  gate.parallel = true;
  RecordingExecutor executor(gate);
  // Equal to the number of "wait" calls in the batch, so they answer "together" only if all three
  // were under way at the same time.
  executor.wait_for = 3;
  const std::vector<ToolCallRequest> calls = {{"1", "wait", "{}"},     {"2", "wait", "{}"},
                                              {"3", "wait", "{}"},     {"4", "throw", "{}"},
                                              {"5", "bash", "{}"},     {"6", "echo", R"({"text":"six"})"}};
  runtime::HostedExecutionContext context;
  context.config_home = "/hosted/home";
  std::vector<ToolAnswer> results;
  {
    // The context is entered on the calling thread, and only for the length of the batch. That the
    // calls see it shows it is carried over to the threads that run them.
    const auto guard = runtime::enter_hosted_execution_context(context);
    results = executor.execute_batch_with_ids(calls);
  }
  ASSERT_EQ(results.size(), calls.size());
  // Answers stand at the position of their request, whichever call ended first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], ToolOutcome("together"));
  // An exception in one call becomes that call's error, and the others in the batch keep their
  // answers.
  EXPECT_EQ(results[3], tl::make_unexpected(ToolError{"tool worker thread panicked: \"boom\""}));
  EXPECT_EQ(results[4],
            tl::make_unexpected(ToolError{"tool `bash` is not enabled by the current --allowedTools setting"}));
  EXPECT_EQ(results[5], ToolOutcome("six"));
  // Five of the six calls ran: three "wait", one "throw" and one "echo". The refused bash call
  // left no entry.
  ASSERT_EQ(executor.homes.size(), 5u);
  for (const auto& home : executor.homes) EXPECT_EQ(home, std::filesystem::path("/hosted/home"));

  // One after another unless the gate says otherwise: a call waiting for
  // company runs alone.
  RecordingExecutor serial(ToolGate{std::nullopt});
  serial.wait_for = 2;
  // In a serial run the second caller never comes, so this wait is sure to run out in full; a
  // short limit keeps the test quick.
  serial.wait_limit = std::chrono::milliseconds(50);
  const auto alone = serial.execute_batch_with_ids({{"1", "wait", "{}"}, {"2", "echo", R"({"text":"b"})"}});
  EXPECT_EQ(alone, (std::vector<ToolAnswer>{ToolAnswer("alone"), ToolAnswer("b")}));
}

TEST(GatedToolExecutor, EverythingItAnswersIsMaskedOnce) {
  RecordingExecutor executor(ToolGate{std::set<std::string>{"echo"}});
  EXPECT_TRUE(executor.masks_secrets());
  // A refusal quoting the model's words.
  EXPECT_EQ(executor.execute(kSecret, "{}"),
            tl::make_unexpected(ToolError{"tool `[REDACTED]` is not enabled by the current --allowedTools setting"}));
  // The sink is handed masked text, and answers it back untouched.
  EXPECT_EQ(executor.execute("echo", R"({"text":"a )" + kSecret + R"("})"), ToolOutcome("a [REDACTED]"));
  EXPECT_EQ(executor.seen.back(), "a [REDACTED]");
  // Formats with no key word in them are masked as well.
  EXPECT_EQ(executor.execute("echo", R"({"text":"g AIza)" + std::string(35, 'x') + R"("})"),
            ToolOutcome("g [REDACTED]"));
  // The mask covers the scheme and credentials up to and including the @, and leaves the host and
  // path readable: h/x remains.
  EXPECT_EQ(executor.execute("echo", R"({"text":"db postgres://u:p@h/x"})"), ToolOutcome("db [REDACTED]h/x"));
  // A failure of the sink's own that answers instead is masked too.
  executor.answer_instead = "display failed: " + kSecret;
  EXPECT_EQ(executor.execute("echo", R"({"text":"b"})"),
            tl::make_unexpected(ToolError{"display failed: [REDACTED]"}));
}

}  // namespace
}  // namespace host
