#include "engine/conversation.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

// Supplies only `execute`, so the provided operations are what is tested.
class RecordingExecutor : public ToolExecutor {
 public:
  ToolAnswer execute(const std::string& tool_name, const std::string& input) override {
    calls.push_back(tool_name + ":" + input);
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
  EXPECT_EQ(results[1], ToolOutcome(tl::make_unexpected(ToolError{"boom"})));
  EXPECT_EQ(results[2], ToolOutcome("ran c"));
  EXPECT_EQ(exec.calls, (std::vector<std::string>{"a:{}", "fail:{\"x\":1}", "c:[]"}));
}

TEST(ToolExecutorDefaults, ExecuteWithIdIgnoresTheId) {
  RecordingExecutor exec;
  EXPECT_EQ(exec.execute_with_id("any", "a", "{}"), exec.execute("a", "{}"));
}

// Replies follow a script; every request is kept for inspection.
class ScriptedClient : public ApiClient {
 public:
  tl::expected<std::vector<AssistantEvent>, RuntimeError> stream(const ApiRequest& request) override {
    requests.push_back(request);
    if (replies.empty()) return tl::make_unexpected(RuntimeError{"script exhausted"});
    auto next = std::move(replies.front());
    replies.pop_front();
    return next;
  }
  std::deque<tl::expected<std::vector<AssistantEvent>, RuntimeError>> replies;
  std::vector<ApiRequest> requests;
};

std::vector<AssistantEvent> text_reply(std::string text, std::optional<TokenUsage> usage = std::nullopt) {
  std::vector<AssistantEvent> events{TextDelta{std::move(text)}};
  if (usage) events.push_back(UsageEvent{*usage});
  events.emplace_back(std::in_place_type<MessageStop>);
  return events;
}

std::vector<AssistantEvent> tool_reply(std::string id, std::string name, std::string input) {
  return {ToolUseEvent{std::move(id), std::move(name), std::move(input)}, MessageStop{}};
}

// A HookRunner with in-process hooks standing in for commands.
struct FixedHook : RuntimeHook {
  FixedHook(HookEvent e, HookRunResult r) : event_(e), result_(std::move(r)) {}
  HookEvent event() const override { return event_; }
  HookRunResult run(const HookInvocation&) override { return result_; }
  std::string name() const override { return "fixed"; }
  HookEvent event_;
  HookRunResult result_;
};

class TurnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-turn-test");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // Settings and skills come from this private workspace and home.
    env_.set("HOME", dir_->path().string()).set("TARVIK_CONFIG_HOME", (dir_->path() / "home").string());
  }

  ConversationRuntime make(Session session = {}, HookRunner hooks = {}) {
    auto chain = TurnMiddlewareChain(dir_->path(), default_middleware_layers());
    return ConversationRuntime(std::move(session), client_, executor_,
                               PermissionPolicy(PermissionMode::DangerFullAccess), {"base"}, std::move(hooks),
                               std::move(chain));
  }

  // Hooks built from commands, for the BeforeModel/AfterModel paths that
  // only run when a command is configured.
  static HookRunner command_hooks(HookEvent event, std::string command) {
    HookCommandLists lists;
    lists[static_cast<std::size_t>(event)] = {std::move(command)};
    return HookRunner(std::move(lists));
  }

  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  ScriptedClient client_;
  RecordingExecutor executor_;
};

TEST_F(TurnLoopTest, DeltasFoldIntoOneBlockWithUsage) {
  client_.replies.push_back(std::vector<AssistantEvent>{TextDelta{"he"}, TextDelta{"llo"},
                                                        UsageEvent{TokenUsage{5, 2, 0, 0}}, MessageStop{}});
  auto runtime = make();
  auto summary = runtime.run_turn("hi", nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->iterations, 1u);
  ASSERT_EQ(summary->assistant_messages.size(), 1u);
  EXPECT_EQ(summary->assistant_messages[0].blocks, (std::vector<ContentBlock>{TextBlock{"hello"}}));
  EXPECT_EQ(summary->assistant_messages[0].usage, (TokenUsage{5, 2, 0, 0}));
  EXPECT_EQ(runtime.session().messages.size(), 2u);
  // The request carries the base section first, then the middleware's.
  ASSERT_EQ(client_.requests.size(), 1u);
  EXPECT_EQ(client_.requests[0].system_prompt.front(), "base");
  EXPECT_EQ(client_.requests[0].system_prompt.back().rfind("# Tool Safety", 0), 0u);
  // The workspace memory file was written at the end of the turn.
  EXPECT_TRUE(summary->metadata.memory_written);
  EXPECT_TRUE(std::filesystem::exists(dir_->path() / "MEMORY.md"));
}

// A tool's answer may be tens of megabytes: the session and the turn's
// summary hold the one text, not a copy each.
TEST_F(TurnLoopTest, TheSessionAndTheSummaryShareEachToolAnswer) {
  client_.replies.push_back(tool_reply("1", "a", "{}"));
  client_.replies.push_back(text_reply("done"));
  auto runtime = make();
  auto summary = runtime.run_turn("go", nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(summary->tool_results.size(), 1u);
  const auto& in_summary = std::get<ToolResultBlock>(summary->tool_results[0].blocks[0]);
  const ToolResultBlock* in_session = nullptr;
  for (const auto& message : runtime.session().messages) {
    for (const auto& block : message.blocks) {
      if (const auto* result = std::get_if<ToolResultBlock>(&block)) in_session = result;
    }
  }
  ASSERT_NE(in_session, nullptr);
  EXPECT_EQ(in_session->output, "ran a");
  EXPECT_TRUE(in_summary.output.shares_with(in_session->output));
}

TEST_F(TurnLoopTest, ToolCallsRunAndResultsFeedBack) {
  client_.replies.push_back(std::vector<AssistantEvent>{TextDelta{"A"}, ToolUseEvent{"1", "a", "{}"}, TextDelta{"B"},
                                                        ToolUseEvent{"2", "fail", "{}"}, MessageStop{}});
  client_.replies.push_back(text_reply("done"));
  auto runtime = make();
  auto summary = runtime.run_turn("go", nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->iterations, 2u);
  EXPECT_EQ(summary->assistant_messages[0].blocks,
            (std::vector<ContentBlock>{TextBlock{"A"}, ToolUseBlock{"1", "a", "{}"}, TextBlock{"B"},
                                       ToolUseBlock{"2", "fail", "{}"}}));
  EXPECT_EQ(executor_.calls, (std::vector<std::string>{"a:{}", "fail:{}"}));
  ASSERT_EQ(summary->tool_results.size(), 2u);
  EXPECT_EQ(std::get<ToolResultBlock>(summary->tool_results[1].blocks[0]),
            (ToolResultBlock{"2", "fail", "boom", true}));
  // The second request saw both results.
  EXPECT_EQ(client_.requests[1].messages.size(), 4u);
}

TEST_F(TurnLoopTest, MissingStopFailsAndKeepsTheUserMessage) {
  client_.replies.push_back(std::vector<AssistantEvent>{TextDelta{"x"}});
  auto runtime = make();
  auto summary = runtime.run_turn("hi", nullptr);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "assistant stream ended without a message stop event");
  EXPECT_EQ(runtime.session().messages.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "MEMORY.md"));
}

TEST_F(TurnLoopTest, IterationLimit) {
  client_.replies.push_back(tool_reply("1", "a", "{}"));
  auto one = make();
  one.with_max_iterations(1);
  auto r = one.run_turn("go", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "conversation loop exceeded the maximum number of iterations");
  // The first reply's tool ran and its result is in the session.
  EXPECT_EQ(one.session().messages.size(), 3u);

  auto zero = make();
  zero.with_max_iterations(0);
  EXPECT_FALSE(zero.run_turn("go", nullptr));
  EXPECT_EQ(zero.session().messages.size(), 1u);
  EXPECT_EQ(client_.requests.size(), 1u);
}

TEST_F(TurnLoopTest, ClientErrorPassesThrough) {
  client_.replies.push_back(tl::make_unexpected(RuntimeError{"gateway down"}));
  auto runtime = make();
  EXPECT_EQ(runtime.run_turn("hi", nullptr).error().message, "gateway down");
}

TEST_F(TurnLoopTest, BeforeModelDenial) {
  client_.replies.push_back(text_reply("never"));
  auto runtime = make({}, command_hooks(HookEvent::BeforeModel, "echo one; exit 2"));
  EXPECT_EQ(runtime.run_turn("hi", nullptr).error().message, "one");
  // A silent denial still carries the runner's own denial line.
  auto silent = make({}, command_hooks(HookEvent::BeforeModel, "exit 2"));
  EXPECT_EQ(silent.run_turn("hi", nullptr).error().message, "BeforeModel hook denied tool `model`");
  EXPECT_TRUE(client_.requests.empty());
}

TEST_F(TurnLoopTest, BeforeModelContextIsOneMoreSectionForThatRequest) {
  client_.replies.push_back(text_reply("ok"));
  auto runtime = make({}, command_hooks(HookEvent::BeforeModel, "echo '{\"additionalContext\":\"ctx\"}'"));
  ASSERT_TRUE(runtime.run_turn("hi", nullptr));
  EXPECT_EQ(client_.requests[0].system_prompt.back(), "ctx");
}

TEST_F(TurnLoopTest, AfterModelDenialAnswersEveryToolCall) {
  client_.replies.push_back(tool_reply("t1", "a", "{}"));
  auto runtime = make({}, command_hooks(HookEvent::AfterModel, "exit 2"));
  auto summary = runtime.run_turn("go", nullptr);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->iterations, 1u);
  EXPECT_TRUE(executor_.calls.empty());
  // The denial text becomes a text block; the call still gets an error result.
  const auto& reply = summary->assistant_messages[0];
  EXPECT_EQ(std::get<TextBlock>(reply.blocks.back()).text,
            "\n\n[AfterModel hook] AfterModel hook denied tool `model`");
  ASSERT_EQ(summary->tool_results.size(), 1u);
  const auto& result = std::get<ToolResultBlock>(summary->tool_results[0].blocks[0]);
  EXPECT_EQ(result.tool_use_id, "t1");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(runtime.session().messages.back().role, MessageRole::Tool);
}

TEST_F(TurnLoopTest, AfterModelContextBecomesASystemNote) {
  client_.replies.push_back(text_reply("answer"));
  auto runtime = make({}, command_hooks(HookEvent::AfterModel,
                                        "echo '{\"message\":\"m\",\"additionalContext\":\"ctx\"}'"));
  auto summary = runtime.run_turn("hi", nullptr);
  ASSERT_TRUE(summary);
  EXPECT_EQ(std::get<TextBlock>(summary->assistant_messages[0].blocks.back()).text, "\n\n[AfterModel hook] m");
  const auto& note = runtime.session().messages.back();
  EXPECT_EQ(note.role, MessageRole::User);
  EXPECT_EQ(std::get<TextBlock>(note.blocks[0]).text, "<system_note source=\"AfterModel hook\">\nctx\n</system_note>");
  EXPECT_TRUE(summary->tool_results.empty());
}

TEST_F(TurnLoopTest, UsageResumesFromTheSessionAndSaturates) {
  Session s;
  s.messages.push_back({MessageRole::Assistant, {TextBlock{"a"}}, TokenUsage{10, 0, 0, 0}});
  s.messages.push_back({MessageRole::Assistant, {TextBlock{"b"}}, TokenUsage{5, 0, 0, 0}});
  client_.replies.push_back(text_reply("c", TokenUsage{7, 0, 0, 0}));
  client_.replies.push_back(text_reply("d", TokenUsage{UINT32_MAX, 0, 0, 0}));
  auto runtime = make(s);
  EXPECT_EQ(runtime.usage().cumulative.input_tokens, 15u);
  auto summary = runtime.run_turn("hi", nullptr);
  EXPECT_EQ(summary->usage.input_tokens, 22u);
  EXPECT_EQ(runtime.usage().turns, 3u);
  EXPECT_EQ(runtime.run_turn("again", nullptr)->usage.input_tokens, UINT32_MAX);
}

TEST_F(TurnLoopTest, SecretsAreMaskedBeforeTheyEnterTheSession) {
  client_.replies.push_back(text_reply("key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"));
  auto runtime = make();
  auto summary = runtime.run_turn("hi", nullptr);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->metadata.assistant_redactions, 1u);
  EXPECT_EQ(std::get<TextBlock>(runtime.session().messages.back().blocks[0]).text.find("abcdefghij"),
            std::string::npos);
}

// Answers its input as its output and says whether it masked secrets itself.
class EchoExecutor : public ToolExecutor {
 public:
  explicit EchoExecutor(bool masks) : masks_(masks) {}
  ToolAnswer execute(const std::string&, const std::string& input) override { return input; }
  bool masks_secrets() const override { return masks_; }

 private:
  bool masks_;
};

TEST_F(TurnLoopTest, AResultIsMaskedOnceUnlessAHookAddedTextToIt) {
  const std::string secret = "ghp_" + std::string(36, 'b');
  struct Case {
    const char* name;
    bool executor_masks;
    std::optional<std::string> hook_message;
    // Whether the secret the executor answered reaches the session: an
    // executor that says it masked is taken at its word.
    bool executor_text_kept;
    bool skipped;
  };
  const Case cases[] = {
      {"executor masks nothing", false, std::nullopt, false, false},
      {"executor masked it", true, std::nullopt, true, true},
      {"executor masked it, a hook added text", true, "hook saw " + secret, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.replies.clear();
    client_.replies.push_back(tool_reply("t1", "echo", "key " + secret));
    client_.replies.push_back(text_reply("done"));
    HookRunner hooks;
    if (c.hook_message) {
      hooks.add_runtime_hook(std::make_shared<FixedHook>(HookEvent::PostToolUse, HookRunResult{{*c.hook_message}}));
    }
    EchoExecutor executor(c.executor_masks);
    ConversationRuntime runtime({}, client_, executor, PermissionPolicy(PermissionMode::DangerFullAccess), {"base"},
                                std::move(hooks), TurnMiddlewareChain(dir_->path(), default_middleware_layers()));
    auto summary = runtime.run_turn("go", nullptr);
    ASSERT_TRUE(summary) << summary.error().message;
    ASSERT_EQ(summary->tool_results.size(), 1u);
    const auto& result = std::get<ToolResultBlock>(summary->tool_results[0].blocks[0]);
    EXPECT_EQ(result.secrets_masked, c.skipped);
    EXPECT_EQ(result.output.find("key " + secret) != std::string::npos, c.executor_text_kept) << result.output;
    // What a hook added is masked in every case.
    EXPECT_EQ(result.output.find("hook saw " + secret), std::string::npos) << result.output;
    EXPECT_EQ(summary->metadata.tool_result_redactions, c.skipped ? 0u : 1u);
    // The session keeps the same text the model was sent.
    EXPECT_EQ(std::get<ToolResultBlock>(runtime.session().messages[2].blocks[0]), result);
  }
}

}  // namespace
}  // namespace runtime
