/*
 * Runs whole worker turns against a scripted model gateway and checks what comes out: the events
 * the front end sees, the requests the gateway gets, and the conversation left in the session. A
 * test scripts the replies, starts a FrontEnd whose thread reads the event channel and answers
 * permission requests through the shared registry, builds the turn's inputs, and runs the turn on
 * another thread. The front end has to be reading before the turn starts. It has to be stopped
 * before events are counted, because only the join ensures that the reader has recorded the last
 * one. Two tests call the failover step directly, so that they can supply two candidates of their
 * own.
 */
#include "orchestrator/worker_turn.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "config/config_paths.hpp"
#include "failing_model_calls.hpp"
#include "orchestrator/labels.hpp"
#include "orchestrator/worker_client.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "poll.hpp"
#include "tools/workspace_jail.hpp"
#include "worker_test_support.hpp"

namespace orchestrator::worker {
namespace {

using nlohmann::json;
using worker_test::only;

// A folder the worker's file tools may write in. They keep to the
// program's one jail, rooted wherever its first turn ran (a folder an
// earlier test may have removed since), so the folder is made beneath
// that root and goes, with whatever of the root it had to make, at the end.
class JailedFolder {
 public:
  // With the jail disabled or without roots, the fallback is used as it is and both optionals stay
  // empty, so the destructor removes nothing and the fallback still belongs to the caller.
  explicit JailedFolder(const std::filesystem::path& fallback) {
    const auto& jail = tools::WorkspaceJail::global();
    if (!jail.enabled || jail.roots.empty()) {
      path_ = fallback;
      return;
    }
    const std::filesystem::path& root = jail.roots.front();
    // This has to be settled before create_directories below, which makes the root along with the
    // folder. Asked afterwards, the root would seem to have been there already and would be left
    // behind.
    made_ = std::filesystem::exists(root) ? std::nullopt : std::optional(root);
    // The process id keeps test programs running side by side under one root apart. Two of these
    // objects in one process would share a path, so their lifetimes must not overlap.
    path_ = root / fmt::format("failover-{}", ::getpid());
    std::filesystem::create_directories(path_);
    remove_ = path_;
  }
  ~JailedFolder() {
    // The error_code overloads keep a failed removal from throwing out of a destructor. When made_
    // is set, removing the root takes the folder with it, and the second call then finds nothing
    // to remove, which is not an error.
    std::error_code ec;
    if (made_) std::filesystem::remove_all(*made_, ec);
    if (remove_) std::filesystem::remove_all(*remove_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // Holds the jail's root only if it did not exist when the constructor looked.
  std::optional<std::filesystem::path> made_;
  // Stays empty when path_ is the caller's fallback, which must survive this object.
  std::optional<std::filesystem::path> remove_;
};

// Builds one scripted reply with a tool_use block for each (id, command) pair, in the order given.
// The input is dumped to a string rather than nested as an object, so "echo hi" becomes the text
// {"command":"echo hi"}.
json tool_turn(std::vector<std::pair<std::string, std::string>> calls) {
  json content = json::array();
  for (auto& [id, command] : calls) {
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", json{{"command", command}}.dump()}});
  }
  return {{"kind", "turn"}, {"content", content}};
}
// The extra pair of braces makes content an array holding one block. With one pair fewer, nlohmann
// would read the two pairs as an object, and content would be the block itself.
json text_turn(std::string text) { return {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }
json script(std::vector<json> replies) { return {{"replies", replies}}; }

// The front end: records every event and answers permission requests with
// `on_permission`, on a thread of its own, as the event loop would.
class FrontEnd {
 public:
  using Handler = std::function<void(const events::PermissionRequest&)>;

  // A per_event of zero, the default, lets the reader run at full speed. A longer one slows it
  // down so that a small channel fills up behind it.
  FrontEnd(std::size_t capacity, std::chrono::milliseconds per_event = {})
      : ends_(support::make_channel<events::UiEvent>(capacity)), per_event_(per_event) {}
  // Covers a test that returns early from a failed ASSERT: destroying a std::thread that is still
  // joinable would terminate the program.
  ~FrontEnd() { stop(); }

  // The handler runs on the reader thread, so whatever it captures by reference must outlive
  // stop(), and flags it shares with the test need to be atomic or locked.
  void start(Handler on_permission) {
    reader_ = std::thread([this, on_permission] {
      // The loop ends when recv() yields nothing, which stop() brings about by closing the
      // channel. Tests that stop right after a turn and then look for the last "idle" status rely
      // on events queued before the close still being read.
      while (auto event = ends_.receiver.recv()) {
        if (per_event_.count() > 0) std::this_thread::sleep_for(per_event_);
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*event);
        }
        // The handler is called after the lock is released, so a slow one does not hold up seen(),
        // and the request is already recorded by the time it is answered.
        if (const auto* request = std::get_if<events::PermissionRequest>(&*event)) on_permission(*request);
      }
    });
  }

  // The close must come before the join, since the reader would otherwise stay blocked in recv()
  // and the join would never return. The joinable() check lets the destructor call this again
  // after a test already has, and covers a front end that was never started.
  void stop() {
    ends_.sender.close();
    if (reader_.joinable()) reader_.join();
  }

  // Returns a copy because the reader may still be appending. The list is complete only after
  // stop().
  std::vector<events::UiEvent> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  const support::Sender<events::UiEvent>& tx() const { return ends_.sender; }

 private:
  support::ChannelEnds<events::UiEvent> ends_;
  std::chrono::milliseconds per_event_;
  // mu_ and seen_ are declared after this member and so are destroyed before it. The thread uses
  // both, which is why it is joined in the destructor's body and not left to member destruction.
  std::thread reader_;
  std::mutex mu_;
  std::vector<events::UiEvent> seen_;
};

// Holds what a turn needs from outside: a gateway, a working directory, a registry for permission
// answers and a conversation. The order of members matters, because cwd is built from
// workspace.path() and must also be undone before the directory goes.
class WorkerTurn : public testing::Test {
 protected:
  // NoCredentialMeansNoCandidate leaves this uncalled and expects the turn to find no provider.
  void start_gateway(const json& replies) { gateway.start(replies.dump()); }

  // Two calls in one test give inputs that share the fixture's registry and session, which the
  // cancel test needs. Tests that loop over cases put a new session in afterwards.
  TurnInputs inputs_for(const FrontEnd& front, std::string agent_id, std::string prompt) {
    TurnInputs in{std::move(agent_id), {}, {}, front.tx(), registry, session, nullptr, nullptr, {}, {}};
    in.prompt = steering::QueuedPrompt{prompt, prompt, "tarvik-beta", std::nullopt};
    in.config.model = "tarvik-beta";
    in.config.cwd = workspace.path();
    in.config.system_prompt = {"You are a test."};
    // In this mode a bash call has to ask first. A test whose front end ignores requests sets
    // DangerFullAccess instead, or its tool call would wait for the whole user_wait limit.
    in.config.permission_mode = runtime::PermissionMode::Prompt;
    // Only a test about these limits meets them: a loaded machine can hold
    // a stream or a test's answer for seconds.
    in.limits = WorkerLimits{std::chrono::minutes(10), std::chrono::minutes(10)};
    return in;
  }

  // Called from the front end's reader thread while the turn holds the same registry on its own
  // thread, hence the lock around the lookup by request id.
  void answer(const std::string& request_id, events::PermissionDecision decision) {
    std::lock_guard lock(registry->mu);
    registry->value.resolve_permission(request_id, std::move(decision));
  }

  // Gives an empty string when fewer than i + 1 requests arrived, so a missing request shows up as
  // a failed search and not as an index out of range. A check that some text is absent would pass
  // on that empty string, so pair it with a check that other text is present.
  std::string request_body(std::size_t i) {
    const auto requests = gateway.server().requests();
    return i < requests.size() ? requests[i].body : std::string();
  }

  agent_test::IsolatedGateway gateway;
  support::TempDir workspace = support::TempDir::create("worker-ws").value();
  // The turn's middleware keeps its notes in the working directory.
  agent_test::CwdScope cwd{workspace.path()};
  Shared<registry::AgentRegistry> registry = make_shared_guarded<registry::AgentRegistry>();
  // The turn reads its history from here and stores its messages back, so a second turn on the
  // same session starts from what the first one left.
  SharedSession session = std::make_shared<SharedConversation>();
};

// Runs the same two-reply script under both answers. Either way the turn succeeds and asks the
// model a second time; what differs is whether the command ran and what that second request
// carries.
TEST_F(WorkerTurn, AnAllowedCallRunsAndADeniedOneSendsTheDenialToTheModel) {
  struct Case {
    const char* name;
    events::PermissionDecision decision;
    bool runs;
  };
  const Case cases[] = {{"allow", events::AllowTool{}, true}, {"deny", events::DenyTool{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gateway for each case starts the script and the request numbering afresh. The fixture's
    // request_body() reads the other gateway, so the body is taken from gw directly below.
    agent_test::IsolatedGateway gw;
    gw.start(script({tool_turn({{"t1", "echo hi"}}), text_turn("done")}).dump());
    FrontEnd front(256);
    front.start([&](const events::PermissionRequest& r) { answer(r.request_id, c.decision); });
    auto in = inputs_for(front, "agent-1", "run it");
    // Without a new conversation the second case would also count the messages of the first.
    in.session = std::make_shared<SharedConversation>();
    ASSERT_TRUE(run_turn_blocking(in));
    front.stop();
    const auto seen = front.seen();
    const auto requests = only<events::PermissionRequest>(seen);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].tool_name, "bash");
    EXPECT_EQ(requests[0].required_mode, "DangerFullAccess");
    EXPECT_EQ(requests[0].input, R"({"command":"echo hi"})");
    const auto ends = only<events::ToolCallEnd>(seen);
    // Request 0 carried the prompt. Request 1 carries the tool's result, or the denial in its
    // place, back to the model.
    const auto sent_back = gw.server().requests().at(1).body;
    if (c.runs) {
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].call_id, "t1");
      EXPECT_FALSE(ends[0].is_error);
      EXPECT_NE(ends[0].output.find(R"("stdout":"hi")"), std::string::npos) << ends[0].output;
    } else {
      // A denied call never started, so the front end gets no end event for it. The denial reaches
      // only the model.
      EXPECT_TRUE(ends.empty());
      EXPECT_NE(sent_back.find("Denied by user"), std::string::npos) << sent_back;
    }
    // The count is four in both cases: the prompt, the tool call, its result or denial, and the
    // final "done".
    EXPECT_EQ(in.session->copy().session.messages.size(), 4u);
    const auto statuses = only<events::StatusUpdate>(seen);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase, "idle");
  }
}

// Answers are matched to waiting calls by request id alone, so two bash calls from one reply need
// an id each for both to be released.
TEST_F(WorkerTurn, ParallelCallsOfOneToolAreAskedUnderDistinctIds) {
  start_gateway(script({tool_turn({{"t1", "echo one"}, {"t2", "echo two"}}), text_turn("done")}));
  FrontEnd front(256);
  front.start([&](const events::PermissionRequest& r) { answer(r.request_id, events::AllowTool{}); });
  ASSERT_TRUE(run_turn_blocking(inputs_for(front, "agent-1", "both")));
  front.stop();
  const auto seen = front.seen();
  const auto requests = only<events::PermissionRequest>(seen);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].request_id, requests[1].request_id);
  // A set, because the test does not fix the order in which the two calls finish.
  std::set<std::string> ended;
  for (const auto& end : only<events::ToolCallEnd>(seen)) {
    EXPECT_FALSE(end.is_error) << end.output;
    ended.insert(end.call_id);
  }
  EXPECT_EQ(ended, (std::set<std::string>{"t1", "t2"}));
}

// Nobody answers the request, so the wait has to end by itself. The turn still succeeds: the
// timeout becomes the tool's outcome and the model is asked again.
TEST_F(WorkerTurn, AnUnansweredPermissionPromptEndsAtItsLimit) {
  start_gateway(script({tool_turn({{"t1", "echo hi"}}), text_turn("done")}));
  FrontEnd front(256);
  front.start([](const events::PermissionRequest&) {});
  auto in = inputs_for(front, "agent-1", "wait");
  // Replaces the ten minutes from inputs_for, so the turn cannot outlast kPollLimit by waiting for
  // an answer.
  in.limits.user_wait = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_turn_blocking(in));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  // Index 1 is the follow-up request, whose existence already shows that the turn went on after
  // the timeout.
  EXPECT_NE(request_body(1).find("Permission prompt timed out after 120 seconds"), std::string::npos);
}

TEST_F(WorkerTurn, ASilentStreamFailsAtTheIdleLimitAndIsRetried) {
  // Longer than any wait of the test: only the idle limit ends it.
  const json stall = {{"kind", "stall"}, {"ms", 10 * 60 * 1000}, {"headers", true}};
  // One stall for each of the three attempts the only candidate gets.
  start_gateway(script({stall, stall, stall}));
  FrontEnd front(256);
  front.start([](const events::PermissionRequest&) {});
  auto in = inputs_for(front, "agent-1", "hello");
  in.limits.stream_idle = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto result = run_turn_blocking(in);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kStreamIdleError);
  front.stop();
  std::vector<std::string> retries;
  for (const auto& s : only<events::StatusUpdate>(front.seen())) {
    // The label is an optional, and reading it here relies on a "retrying" status carrying one.
    if (s.phase == "retrying") retries.push_back(*s.label);
  }
  // Three failures give two notices. The third has no attempt and no other candidate after it, so
  // it comes back as the turn's error.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0], "tarvik retry 1/3 after " + truncate_utf8(kStreamIdleError, 80));
  EXPECT_EQ(retries[1], "tarvik retry 2/3 after " + truncate_utf8(kStreamIdleError, 80));
}

TEST_F(WorkerTurn, ThreeFailuresOfACandidateMoveToTheNextWithNotices) {
  const json refused = {{"kind", "error"}, {"status", 401}, {"error_type", "authentication_error"}, {"message", "bad key"}};
  start_gateway(script({refused, refused, refused, text_turn("served")}));
  FrontEnd front(256);
  front.start([](const events::PermissionRequest&) {});
  auto in = inputs_for(front, "agent-1", "hello");
  // The candidates are listed by hand to have exactly two. They share provider and model, which is
  // why the failover notice names the same provider on both sides.
  auto auth = api::AuthSource{api::AuthSource::ApiKey{"test-key"}};
  std::vector<ResolvedProviderExecution> executions;
  for (int i = 0; i < 2; ++i) {
    executions.push_back({"tarvik-beta", api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, auth),
                          api::ProviderKind::Tarvik});
  }
  auto loaded = runtime::ConfigLoader{workspace.path(), runtime::default_config_home()}.load(runtime::WorkspaceTrust::Trusted);
  ASSERT_TRUE(loaded);
  // The engine starts out with the first candidate's client; the failover step receives the whole
  // list and moves on to the second.
  auto engine = build_turn_engine(in, *loaded, "tarvik-beta", executions.front().client);
  ASSERT_TRUE(engine) << engine.error().message;
  auto result = run_prompt_with_failover(in, in.prompt, runtime::Session{}, *engine, executions);
  ASSERT_TRUE(result) << result.error().message;
  front.stop();
  std::vector<std::pair<std::string, std::string>> notices;
  for (const auto& s : only<events::StatusUpdate>(front.seen())) {
    if (s.phase == "retrying" || s.phase == "failover") notices.emplace_back(s.phase, *s.label);
  }
  ASSERT_EQ(notices.size(), 3u);
  const char* prefixes[] = {"tarvik retry 1/3 after ", "tarvik retry 2/3 after ",
                            "tarvik failed after 3/3; switching to tarvik ("};
  const char* phases[] = {"retrying", "retrying", "failover"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notices[i].first, phases[i]);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason that
    // follows is checked just for its status code.
    EXPECT_EQ(notices[i].second.rfind(prefixes[i], 0), 0u) << notices[i].second;
    EXPECT_NE(notices[i].second.find("401"), std::string::npos) << notices[i].second;
  }
  // Three refusals for the first candidate plus one answer for the second make four requests.
  EXPECT_EQ(gateway.server().requests().size(), 4u);
}

// The model calls' failures around one tool call that appends to a file:
// the change is made once, the conversation holds the call and its result
// once, and the notices are a retried turn's.
TEST_F(WorkerTurn, AFailedModelCallIsAskedAgainWithoutRunningTheToolsBeforeIt) {
  const JailedFolder folder(workspace.path());
  for (const auto& c : failing_calls::cases()) {
    SCOPED_TRACE(failing_calls::name(c));
    const auto file = folder.path() / "f.txt";
    // Every case starts from its own contents, since the case before has already changed the file.
    ASSERT_TRUE(support::write_file_atomic(file, failing_calls::before(c)));
    agent_test::IsolatedGateway gw;
    failing_calls::FailingModel model(c, file.string(), std::chrono::seconds(120));
    // Points the provider at the failing model instead of gw, whose server is not started here. gw
    // serves only for its environment settings.
    gw.env.set("TARVIK_BASE_URL", model.url()).set("TARVIK_API_KEY", "test-key");
    FrontEnd front(256);
    front.start([](const events::PermissionRequest&) {});
    auto in = inputs_for(front, "agent-1", "append an X");
    // The front end ignores permission requests, so the file edit must be allowed without asking.
    in.config.permission_mode = runtime::PermissionMode::DangerFullAccess;
    in.limits.stream_idle = failing_calls::idle_limit(c);
    in.session = std::make_shared<SharedConversation>();
    auto result = run_turn_blocking(in);
    // Some cases are expected to end in an error, and the checks below apply to those as well: the
    // edit and its record must survive a turn that did not complete.
    EXPECT_EQ(result.has_value(), failing_calls::completes(c)) << (result ? "" : result.error());
    front.stop();

    // "(gone)" stands in for a missing file, so a deleted one fails the comparison with a readable
    // message.
    EXPECT_EQ(support::read_file(file).value().value_or("(gone)"), failing_calls::after(c));
    int calls = 0;
    int results = 0;
    for (const auto& message : in.session->copy().session.messages) {
      for (const auto& block : message.blocks) {
        // Adds 0 or 1, as holds_alternative gives a bool.
        calls += std::holds_alternative<runtime::ToolUseBlock>(block);
        if (const auto* done = std::get_if<runtime::ToolResultBlock>(&block)) {
          ++results;
          EXPECT_FALSE(done->is_error) << done->output;
        }
      }
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(results, 1);

    std::vector<std::string> retries;
    for (const auto& s : only<events::StatusUpdate>(front.seen())) {
      if (s.phase == "retrying" || s.phase == "failover") retries.push_back(*s.label);
    }
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(failing_calls::notices(c)));
    for (std::size_t i = 0; i < retries.size(); ++i) {
      // Counts from 1, so the notices read 1/3 and then 2/3. A failover notice, also collected
      // above, would fail this prefix.
      EXPECT_EQ(retries[i].rfind(fmt::format("tarvik retry {}/3 after ", i + 1), 0), 0u) << retries[i];
    }
    const auto asked = model.bodies();
    EXPECT_EQ(asked.size(), failing_calls::requests(c));
    // Where the failure comes after the tool call, the last request has to bring along the result
    // of call toolu_1. That shows the model was asked again with the finished work in its history.
    if (!c.before_tool && !asked.empty()) {
      EXPECT_NE(asked.back().find("\"tool_use_id\":\"toolu_1\""), std::string::npos);
    }
  }
}

// The attempts are the turn's, not each call's: a candidate whose first
// call answered and whose second failed twice has one attempt left, and
// its third failure moves the turn to the next candidate.
TEST_F(WorkerTurn, AttemptsAreCountedAcrossTheTurnsModelCalls) {
  const JailedFolder folder(workspace.path());
  const auto file = folder.path() / "f.txt";
  ASSERT_TRUE(support::write_file_atomic(file, "X"));
  const failing_calls::Case edit{"edit_file", "500", 0, false};  // for its tool call alone
  const json refused = {
      {"kind", "error"}, {"status", 401}, {"error_type", "authentication_error"}, {"message", "bad key"}};
  // Five replies in order: the tool call, three refusals of the follow-up, and the answer given to
  // the second candidate.
  start_gateway(script({failing_calls::tool_call(edit, file.string()), refused, refused, refused, text_turn("done")}));
  FrontEnd front(256);
  front.start([](const events::PermissionRequest&) {});
  auto in = inputs_for(front, "agent-1", "append an X");
  in.config.permission_mode = runtime::PermissionMode::DangerFullAccess;
  auto auth = api::AuthSource{api::AuthSource::ApiKey{"test-key"}};
  std::vector<ResolvedProviderExecution> executions;
  for (int i = 0; i < 2; ++i) {
    executions.push_back({"tarvik-beta", api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, auth),
                          api::ProviderKind::Tarvik});
  }
  auto loaded =
      runtime::ConfigLoader{workspace.path(), runtime::default_config_home()}.load(runtime::WorkspaceTrust::Trusted);
  ASSERT_TRUE(loaded);
  auto engine = build_turn_engine(in, *loaded, "tarvik-beta", executions.front().client);
  ASSERT_TRUE(engine) << engine.error().message;
  auto result = run_prompt_with_failover(in, in.prompt, runtime::Session{}, *engine, executions);
  ASSERT_TRUE(result) << result.error().message;
  front.stop();
  // The file began as "X", so "XX" means the append took effect once, although the request after
  // it was sent four times.
  EXPECT_EQ(support::read_file(file).value().value_or("(gone)"), "XX");
  ASSERT_EQ(result->messages.size(), 4u);  // the prompt, the call, its result, the answer
  const auto* done = std::get_if<runtime::ToolResultBlock>(&result->messages[2].blocks.at(0));
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->is_error) << done->output;
  std::vector<std::string> notices;
  std::size_t models = 0;
  for (const auto& event : front.seen()) {
    if (const auto* s = std::get_if<events::StatusUpdate>(&event)) {
      // Phase and label are joined so that one prefix below checks both.
      if (s->phase == "retrying" || s->phase == "failover") notices.push_back(s->phase + ": " + *s->label);
    }
    models += std::holds_alternative<events::ModelInfo>(event);
  }
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].rfind("retrying: tarvik retry 1/3 after ", 0), 0u) << notices[0];
  EXPECT_EQ(notices[1].rfind("retrying: tarvik retry 2/3 after ", 0), 0u) << notices[1];
  EXPECT_EQ(notices[2].rfind("failover: tarvik failed after 3/3; switching to tarvik (", 0), 0u) << notices[2];
  // Each attempt says its model: the first, two retries and the switch.
  EXPECT_EQ(models, 4u);
  // One request for the tool call, three refused and one answered. Had the switch begun the turn
  // again from the prompt, the counts here and the four messages above would not fit.
  EXPECT_EQ(gateway.server().requests().size(), 5u);
}

// The conversation is replaced while the turn is held at its permission prompt. When the turn
// finishes it must see that the session is no longer the one it started from and drop its
// messages.
TEST_F(WorkerTurn, AClearDuringTheTurnIsNotUndoneByItsStoreBack) {
  start_gateway(script({tool_turn({{"t1", "echo hi"}}), text_turn("done")}));
  FrontEnd front(256);
  // Replacing the session before answering puts the clear inside the turn for certain, as the tool
  // cannot go on until the answer comes.
  front.start([&](const events::PermissionRequest& r) {
    session->replace(runtime::Session{});  // "Chat cleared." while the tool waits
    answer(r.request_id, events::AllowTool{});
  });
  ASSERT_TRUE(run_turn_blocking(inputs_for(front, "agent-1", "run it")));
  EXPECT_TRUE(session->copy().session.messages.empty());
}

// The first run is parked at a permission prompt that nobody answers, which keeps its worker busy
// while the second run is started on the same session.
TEST_F(WorkerTurn, CancelStopsTheWorkerAndALaterRunWaitsForIt) {
  start_gateway(script({tool_turn({{"t1", "echo first"}}), text_turn("second run")}));
  FrontEnd front(256);
  std::atomic<bool> asked{false};
  front.start([&](const events::PermissionRequest&) { asked = true; });
  auto first = inputs_for(front, "agent-1", "first");
  auto second = inputs_for(front, "agent-2", "second");
  second.config.permission_mode = runtime::PermissionMode::DangerFullAccess;

  tl::expected<void, std::string> first_result;
  std::thread first_run([&] { first_result = run_turn_blocking(first); });
  // FAIL returns from the test, so the first run has to be cancelled and joined beforehand;
  // leaving with a joinable thread would terminate the program.
  if (!testing_support::poll_until([&] { return asked.load(); })) {
    first.cancel.cancel();
    first_run.join();
    FAIL() << "the first run never asked for permission";
  }
  tl::expected<void, std::string> second_result;
  std::thread second_run([&] { second_result = run_turn_blocking(second); });
  // Gives a second worker time to send its request if it were not waiting. Only the first run's
  // request may have arrived by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gateway.server().requests().size(), 1u) << "a second worker ran beside the first";

  first.cancel.cancel();
  first_run.join();
  second_run.join();
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error(), kCancelledError);
  ASSERT_TRUE(second_result) << second_result.error();
  // Only the second run's turn is in the conversation.
  const auto messages = session->copy().session.messages;
  // The second prompt and its reply. The cancelled run leaves neither its prompt nor its tool call
  // behind.
  ASSERT_EQ(messages.size(), 2u);
  // Looking for "second" first proves that the body is there, so that the absence of "first" on
  // the next line means something.
  EXPECT_NE(request_body(1).find("second"), std::string::npos);
  EXPECT_EQ(request_body(1).find("first"), std::string::npos);
}

// Uses a channel of two slots and a slow reader, so that the 40 text pieces crowd it. The number
// of text events is left unchecked on purpose of the name; the other kinds are counted.
TEST_F(WorkerTurn, EveryEventButTextArrivesThroughAFullChannel) {
  json pieces = json::array();
  for (int i = 0; i < 40; ++i) pieces.push_back("w" + std::to_string(i) + " ");
  json first = tool_turn({{"t1", "echo hi"}});
  // The text goes ahead of the tool call, so the tool's events have to get through a channel the
  // text has already filled.
  first["content"].insert(first["content"].begin(), json{{"type", "text"}, {"text", pieces}});
  start_gateway(script({first, text_turn("done")}));
  // At 10 ms an event, reading 40 pieces would take about 400 ms, far slower than a local gateway
  // can send them.
  FrontEnd front(2, std::chrono::milliseconds(10));
  front.start([](const events::PermissionRequest&) {});
  auto in = inputs_for(front, "agent-1", "go");
  in.config.permission_mode = runtime::PermissionMode::DangerFullAccess;
  ASSERT_TRUE(run_turn_blocking(in));
  front.stop();
  const auto seen = front.seen();
  EXPECT_EQ(only<events::ModelInfo>(seen).size(), 1u);
  EXPECT_EQ(only<events::ToolCallStart>(seen).size(), 1u);
  // One for each of the two model replies.
  EXPECT_EQ(only<events::UsageUpdate>(seen).size(), 2u);
  EXPECT_EQ(only<events::ToolCallEnd>(seen).size(), 1u);
  EXPECT_EQ(only<events::ToolCallUpdate>(seen).size(), 1u);
  EXPECT_GE(only<events::ToolCallsUpdate>(seen).size(), 3u);
  const auto statuses = only<events::StatusUpdate>(seen);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().phase, "idle");
}

// The gateway is never started, so the turn has to fail with a message naming the model before any
// request could be made.
TEST_F(WorkerTurn, NoCredentialMeansNoCandidate) {
  FrontEnd front(256);
  front.start([](const events::PermissionRequest&) {});
  auto result = run_turn_blocking(inputs_for(front, "agent-1", "hi"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no provider credentials configured for model `tarvik-beta`");
}

}  // namespace
}  // namespace orchestrator::worker
