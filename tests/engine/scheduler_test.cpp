#include "engine/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tool_input.hpp"
#include "poll.hpp"

namespace runtime {
namespace {

// The text log is for checking order; the full states are kept beside it because some tests
// compare inputs, outputs and even addresses.
struct Recorder : SchedulerObserver {
  void on_event(SchedulerEvent event) override {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, BatchStarted>) {
            log.push_back("started " + std::to_string(e.calls.size()));
          } else if constexpr (std::is_same_v<T, CallChanged>) {
            log.push_back(e.call.id + " " + std::string(tool_call_status_name(e.call.status)));
            states.push_back(e.call);
          } else {
            // Any alternative that is not one of the two above lands here, so a new event type
            // would be logged as "finished" until it gets its own branch.
            log.push_back("finished");
          }
        },
        event);
  }
  std::vector<std::string> log;
  std::vector<ToolCallState> states;
};

// Records what runs, in order, and fails tools named "fail".
struct Executor : ToolExecutor {
  // The default leaves `events` null, and `execute` dereferences it unchecked, so whoever builds
  // one without a list must set it before the first call.
  explicit Executor(std::vector<std::string>* e = nullptr) : events(e) {}
  ToolAnswer execute(const std::string& name, const std::string& input) override {
    events->push_back("exec " + name + " " + input);
    if (name == "fail") return tl::make_unexpected(ToolError{"broke"});
    return "out-" + name;
  }
  std::vector<std::string>* events;
};

// A group executor that loses results.
struct ShortExecutor : Executor {
  std::vector<ToolAnswer> execute_batch_with_ids(const std::vector<ToolCallRequest>& calls) override {
    auto all = Executor::execute_batch_with_ids(calls);
    // With two calls, the second has run and been recorded, but its answer is dropped here.
    all.resize(1);
    return all;
  }
};

struct Prompter : PermissionPrompter {
  explicit Prompter(std::vector<std::string>* e) : events(e) {}
  PermissionPromptDecision decide(const PermissionRequest& r) override {
    events->push_back("ask " + r.tool_name + " " + r.input);
    // An exhausted script means allow, so a test lists only the decisions that matter and later
    // prompts pass.
    if (script.empty()) return PermissionAllow{};
    auto next = script.front();
    script.erase(script.begin());
    return next;
  }
  std::vector<std::string>* events;
  std::vector<PermissionPromptDecision> script;
};

// An in-process hook with a fixed answer per event.
struct FixedHook : RuntimeHook {
  FixedHook(HookEvent e, HookRunResult r, std::vector<std::string>* ev) : event_(e), result_(std::move(r)), events_(ev) {}
  HookEvent event() const override { return event_; }
  // The same result comes back on every run, so a hook that asks for a tail call asks again after
  // that tail call too.
  HookRunResult run(const HookInvocation& inv) override {
    events_->push_back(std::string(hook_event_name(event_)) + " " + std::string(inv.tool_name));
    return result_;
  }
  std::string name() const override { return "fixed"; }
  HookEvent event_;
  HookRunResult result_;
  std::vector<std::string>* events_;
};

// GoogleTest builds a fresh fixture for each test, but `events`, `hooks` and the observer's log
// build up over several runs within one test.
struct SchedulerTest : ::testing::Test {
  std::vector<std::string> events;
  Executor executor{&events};
  Prompter prompter{&events};
  Recorder observer;
  HookRunner hooks;
  // `read` meets its requirement without a prompt, while an unlisted tool such as `write` goes to
  // the prompter.
  PermissionPolicy policy = PermissionPolicy(PermissionMode::Prompt)
                                .with_tool_requirement("read", PermissionMode::ReadOnly)
                                .with_tool_requirement("fail", PermissionMode::ReadOnly);

  std::vector<CompletedCall> run(std::vector<PendingCall> calls, ToolExecutor* exec = nullptr) {
    return execute_batch("batch-x", std::move(calls), exec ? *exec : executor, policy, hooks, &prompter, observer);
  }
  // Returns a reference into the call, which must outlive it. An empty message or a first block of
  // another type throws, so the test fails there.
  static const ToolResultBlock& result(const CompletedCall& c) {
    return std::get<ToolResultBlock>(c.message.blocks.at(0));
  }
};

TEST_F(SchedulerTest, EmptyBatch) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_EQ(observer.log, (std::vector<std::string>{"started 0", "finished"}));
}

TEST_F(SchedulerTest, SingleCallStatusPath) {
  auto done = run({{"A", "read", "{\"path\":\"x\"}"}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(result(done[0]).output, "out-read");
  EXPECT_FALSE(result(done[0]).is_error);
  EXPECT_EQ(observer.log, (std::vector<std::string>{"started 1", "A scheduled", "A executing", "A success", "finished"}));
  EXPECT_TRUE(done[0].state.elapsed_ms().has_value());
  // The observer sees the output with the last state; the message keeps it.
  EXPECT_EQ(observer.states.back().output, "out-read");
}

TEST_F(SchedulerTest, GroupAsksEverythingBeforeExecutingAndKeepsOrder) {
  // "write" is unlisted, so prompt mode asks; the second call is denied.
  prompter.script = {PermissionDeny{"no"}};
  auto done = run({{"A", "read", "{}"}, {"B", "write", "{}"}, {"C", "read", "{}"}});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(events, (std::vector<std::string>{"ask write {}", "exec read {}", "exec read {}"}));
  EXPECT_EQ(result(done[0]).tool_use_id, "A");
  EXPECT_EQ(result(done[1]).output, "no");
  EXPECT_TRUE(result(done[1]).is_error);
  // B was refused before it started, so it has no running time, unlike a call that executed.
  EXPECT_FALSE(done[1].state.elapsed_ms().has_value());
  // States of the three calls are mixed in one list, so searching from the back finds B's final
  // one.
  const auto last_of_b = std::find_if(observer.states.rbegin(), observer.states.rend(),
                                      [](const ToolCallState& state) { return state.id == "B"; });
  ASSERT_NE(last_of_b, observer.states.rend());
  EXPECT_EQ(last_of_b->output, "no");
  EXPECT_EQ(result(done[2]).tool_use_id, "C");
}

TEST_F(SchedulerTest, ShortGroupResultCompletesEveryCall) {
  ShortExecutor short_exec;
  // The default constructor left this null.
  short_exec.events = &events;
  auto done = run({{"A", "read", "{}"}, {"B", "read", "{}"}}, &short_exec);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(result(done[1]).tool_use_id, "B");
  // The lost answer becomes an error under B's own id, so the caller still gets one result per
  // call.
  EXPECT_EQ(result(done[1]).output, "tool executor returned no result");
  EXPECT_TRUE(result(done[1]).is_error);
}

TEST_F(SchedulerTest, ModifyLimit) {
  // Each modification leads to another prompt. After ten the script is empty, so the eleventh
  // prompt is allowed and the tool runs with the last value, n = 10.
  for (int i = 1; i <= 10; ++i) prompter.script.push_back(PermissionModify{nlohmann::json{{"n", i}}});
  auto ten = run({{"A", "write", "{}"}});
  EXPECT_EQ(events.back(), "exec write {\"n\":10}");
  EXPECT_TRUE(ten[0].state.args_modified_by_user);
  EXPECT_EQ(ten[0].state.initial_input, nlohmann::json::object());

  events.clear();
  // The first run used up the script, so this holds exactly eleven modifications; the eleventh
  // goes over the limit and the call is denied.
  for (int i = 1; i <= 11; ++i) prompter.script.push_back(PermissionModify{nlohmann::json{{"n", i}}});
  auto eleven = run({{"A", "write", "{}"}});
  EXPECT_EQ(result(eleven[0]).output, "exceeded 10 `Modify` iterations for tool `write` — denying");
  EXPECT_TRUE(result(eleven[0]).is_error);
}

// The states of a call an observer is sent share its one input value, read
// from the model's text once: a whole file to write is not copied for each
// change. A person's change gives the call a new input; the first stays.
TEST_F(SchedulerTest, ACallsStatesShareItsInputUntilItIsReplaced) {
  const nlohmann::json given = {{"path", "a"}};
  const nlohmann::json changed = {{"path", "b"}};
  for (const bool modify : {false, true}) {
    SCOPED_TRACE(modify ? "modified" : "as given");
    observer.states.clear();
    events.clear();
    if (modify) prompter.script = {PermissionModify{changed}};
    auto done = run({{"A", "write", R"({ "path" : "a" })"}});
    ASSERT_EQ(done.size(), 1u);
    ASSERT_GE(observer.states.size(), 3u);
    // Unmodified input reaches the tool with the model's own spacing, while a replaced input is
    // written out compactly.
    EXPECT_EQ(events.back(), modify ? R"(exec write {"path":"b"})" : R"(exec write { "path" : "a" })");
    const nlohmann::json* input = &observer.states.front().input.value();
    const nlohmann::json* initial = &observer.states.front().initial_input.value();
    for (const ToolCallState& state : observer.states) {
      // Even the first state sent carries the changed input, so the decision is settled before the
      // observer hears of the call.
      EXPECT_EQ(state.input, modify ? changed : given);
      EXPECT_EQ(state.initial_input, given);
      // Comparing addresses catches a copy that comparing values would miss.
      EXPECT_EQ(&state.input.value(), input);
      EXPECT_EQ(&state.initial_input.value(), initial);
    }
    EXPECT_EQ(done[0].state.input, modify ? changed : given);
    EXPECT_EQ(input == initial, !modify);
  }
}

TEST_F(SchedulerTest, InputThatIsNotJsonReachesTheExecutorUnchanged) {
  auto done = run({{"A", "read", "not json"}});
  EXPECT_EQ(done[0].state.input, nlohmann::json("not json"));
  EXPECT_EQ(events.back(), "exec read not json");
}

TEST_F(SchedulerTest, InputNestedTooDeepReachesTheExecutorAsText) {
  // Read as a value, 100,000 nested arrays would be copied into the call's
  // state level by level, deeper than any stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto done = run({{"A", "read", deep}});
  ASSERT_EQ(done.size(), 1u);
  // The value is one flat string of 200,000 brackets, with no nesting to walk.
  EXPECT_EQ(done[0].state.input, nlohmann::json(deep));
  EXPECT_EQ(events.back(), "exec read " + deep);
  EXPECT_EQ(parse_input(deep), nlohmann::json(deep));
}

TEST_F(SchedulerTest, HookMessagesAndDenials) {
  HookRunResult pre;
  pre.messages = {"a", "b"};
  hooks.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PreToolUse, pre, &events));
  auto done = run({{"A", "read", "{}"}});
  EXPECT_EQ(result(done[0]).output, "out-read\n\na\nb");

  // A second runner keeps the first hook's messages out of this result.
  HookRunner denying;
  HookRunResult post;
  post.messages = {"no"};
  post.denied = true;
  denying.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PostToolUse, post, &events));
  auto denied = execute_batch("b", {{"A", "read", "{}"}}, executor, policy, denying, &prompter, observer);
  // The runner appends its own denial line after the hook's messages.
  EXPECT_EQ(result(denied[0]).output, "no\nPostToolUse runtime hook `fixed` denied tool `read`\nout-read");
  // The tool has already run by now, so its output is kept after the denial text, but the result
  // is marked as an error.
  EXPECT_TRUE(result(denied[0]).is_error);
}

TEST_F(SchedulerTest, PreToolUseDenialSkipsExecution) {
  HookRunResult pre;
  pre.denied = true;
  hooks.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PreToolUse, pre, &events));
  auto done = run({{"A", "read", "{}"}});
  EXPECT_EQ(result(done[0]).output,
            "PreToolUse runtime hook `fixed` denied tool `read`\nPreToolUse hook denied tool `read`");
  // `rfind` from position 0 matches only a prefix, so this counts executions and ignores the
  // hook's own entry.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("exec", 0) == 0; }), 0);
}

// The model reads a command's denial once, whether or not it said why.
TEST_F(SchedulerTest, CommandDenialIsToldOnce) {
  struct Case {
    const char* command;
    std::string output;
  };
  // Exit code 2 denies and exit code 0 lets the call go on, with the printed text as a message.
  // Unlike a runtime hook, a denying command adds no line of the runner's own.
  const Case cases[] = {
      {"exit 2", "PreToolUse hook denied tool `read`"},
      {"echo not allowed; exit 2", "not allowed\nPreToolUse hook denied tool `read`"},
      {"echo first; exit 0", "out-read\n\nfirst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    HookCommandLists lists;
    // The lists are indexed by the event's numeric value.
    lists[static_cast<std::size_t>(HookEvent::PreToolUse)] = {c.command};
    const HookRunner commands(std::move(lists));
    // One call alone and the same call in a group take the same path.
    auto alone = execute_batch("b", {{"A", "read", "{}"}}, executor, policy, commands, &prompter, observer);
    auto grouped = execute_batch("b", {{"A", "read", "{}"}, {"B", "read", "{}"}}, executor, policy, commands,
                                 &prompter, observer);
    EXPECT_EQ(result(alone[0]).output, c.output);
    EXPECT_EQ(result(grouped[0]).output, c.output);
  }
}

TEST_F(SchedulerTest, TailCallsChainToDepthFive) {
  HookRunResult post;
  post.tail_tool_call = TailToolCallRequest{"read", nlohmann::json{{"b", 1}, {"a", 2}}};
  hooks.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PostToolUse, post, &events));
  auto done = run({{"A", "read", "{}"}});
  // The hook also fires after each tail call, so the chain ends only at the limit: the original
  // call plus five tails makes six.
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(result(done[1]).tool_use_id, "A-tail-1");
  EXPECT_EQ(result(done[5]).tool_use_id, "A-tail-1-tail-2-tail-3-tail-4-tail-5");
  // Entry 0 is the first execution, 1 its hook and 2 the first tail call. The keys come out sorted
  // because `nlohmann::json` orders object keys.
  EXPECT_EQ(events[2], "exec read {\"a\":2,\"b\":1}");
  EXPECT_EQ(result(done[5]).output, "out-read\n\n[tail tool call `read` suppressed: max chain depth 5 reached]");
}

TEST_F(SchedulerTest, AdditionalContext) {
  HookRunResult post;
  post.additional_context = "ctx";
  hooks.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PostToolUse, post, &events));
  EXPECT_EQ(result(run({{"A", "read", "{}"}})[0]).output, "out-read\n\nctx");
}

// The orchestrator's kind of group executor: one thread per call, all
// joined before the results come back in call order.
struct ParallelExecutor : ToolExecutor {
  ToolAnswer execute(const std::string& name, const std::string&) override {
    // The count is never lowered, so a thread that finishes early cannot leave the others waiting
    // for it.
    running.fetch_add(1);
    // Wait until every call of the group is running at once.
    testing_support::poll_until([this] { return running.load() >= expected; });
    peak = std::max(peak.load(), running.load());
    return "done-" + name;
  }
  std::vector<ToolAnswer> execute_batch_with_ids(const std::vector<ToolCallRequest>& calls) override {
    // Sized before any thread starts, so each thread writes its own slot and the vector never
    // moves.
    std::vector<ToolAnswer> results(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // `i` is captured by value because the loop changes it; the references stay valid because
      // every thread is joined before returning.
      threads.emplace_back([&, i] { results[i] = execute_with_id(calls[i].id, calls[i].name, calls[i].input); });
    }
    for (auto& t : threads) t.join();
    return results;
  }
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  // Must match the size of the group being run, or the calls wait for a count that does not come.
  int expected = 3;
};

TEST_F(SchedulerTest, ParallelGroupExecutorKeepsCallOrder) {
  ParallelExecutor parallel;
  auto done = run({{"A", "read", "{}"}, {"B", "fail", "{}"}, {"C", "read", "{}"}}, &parallel);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(parallel.peak.load(), 3);
  EXPECT_EQ(result(done[0]).tool_use_id, "A");
  // This executor gives `fail` no special treatment, so the name only shows that B's answer stayed
  // in B's place.
  EXPECT_EQ(result(done[1]).output, "done-fail");
  EXPECT_EQ(result(done[2]).tool_use_id, "C");
}

TEST(MergeHookMessages, Table) {
  struct Case { std::vector<std::string> messages; std::string output; bool denied; std::string want; };
  // Messages follow the output after a blank line, or stand alone when the output is empty; on a
  // denial they come first, with a single newline.
  const Case cases[] = {
      {{}, "out", false, "out"},
      {{"a", "b"}, "out", false, "out\n\na\nb"},
      {{"a", "b"}, "", false, "a\nb"},
      {{"no"}, "out", true, "no\nout"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_hook_messages(c.messages, c.output, c.denied), c.want);
}

TEST(CorrelationIds, CountUp) {
  const std::string first = mint_correlation_id();
  const std::string second = mint_correlation_id();
  // Skips the six characters of "batch-" and compares with the previous id, so the counter's
  // starting point does not matter.
  EXPECT_EQ(std::stoull(second.substr(6)), std::stoull(first.substr(6)) + 1);
  EXPECT_EQ(first.substr(0, 6), "batch-");
}

}  // namespace
}  // namespace runtime
