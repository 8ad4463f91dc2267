#include "orchestrator/state.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../mcp/mcp_test_support.hpp"
#include "agent_test_support.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "orchestrator/labels.hpp"
#include "support/git_command.hpp"
#include "support/process.hpp"
#include "worker_test_support.hpp"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using worker_test::only;

json text_turn(std::vector<std::string> pieces, std::uint32_t delay_ms = 0) {
  json turn = {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", pieces}}}}};
  if (delay_ms > 0) turn["delay_ms"] = delay_ms;
  return turn;
}
json bash_turn(std::string id, std::string command) {
  return {{"kind", "turn"},
          {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", json{{"command", command}}.dump()}}}}};
}
json script(std::vector<json> replies) { return {{"replies", replies}}; }

// The threads of this process right now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether a process running `argv` exists on the machine; a zombie has no
// command line, so one that has ended but not been reaped does not count.
bool process_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing_support::process_file(entry.path() / "cmdline") == wanted) return true;
  }
  return false;
}

std::string stream_text(const std::vector<events::UiEvent>& events, const std::string& agent_id) {
  std::string out;
  for (const auto& delta : only<events::StreamDelta>(events)) {
    if (delta.agent_id == agent_id) out += delta.text;
  }
  return out;
}

std::vector<std::string> system_texts(const std::vector<events::UiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& message : only<events::SystemMessage>(events)) out.push_back(message.content);
  return out;
}

// The event loop on a thread of its own, fed through its action channel and
// read through its event channel, against the stand-in gateway.
class EventLoop : public testing::Test {
 protected:
  ~EventLoop() override { stop(); }

  void start(const json& replies, std::function<void(AgentOrchestrator&)> adjust = {}) {
    gateway.start(replies.dump());
    OrchestratorConfig config;
    config.model = "tarvik-beta";
    config.cwd = workspace.path();
    config.system_prompt = {"You are a test."};
    config.permission_mode = runtime::PermissionMode::Prompt;
    orchestrator = std::make_unique<AgentOrchestrator>(config, ui.sender, actions.receiver);
    // Only a test about these limits meets them: a loaded machine can hold
    // a stream or a test's answer for seconds.
    orchestrator->limits = worker::WorkerLimits{10min, 10min};
    if (adjust) adjust(*orchestrator);
    loop = std::thread([this] {
      orchestrator->run();
      running = false;
    });
  }

  void send(events::Action action) { ASSERT_TRUE(actions.sender.send(std::move(action))); }

  void stop() {
    if (!loop.joinable()) return;
    actions.sender.send(events::Quit{});
    // Keep reading so no sender is held up by a full channel.
    while (running.load()) ui.receiver.recv_for(10ms);
    loop.join();
  }

  /// Reads events into `seen` until one satisfies `done` (returned), or
  /// fails the test after `limit`.
  std::optional<events::UiEvent> until(const std::function<bool(const events::UiEvent&)>& done,
                                       std::chrono::milliseconds limit = testing_support::kPollLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = ui.receiver.recv_for(50ms);
      if (got.status != support::RecvStatus::Received) continue;
      seen.push_back(*got.value);
      if (done(*got.value)) return *got.value;
    }
    ADD_FAILURE() << "no such event within " << limit.count() << " ms";
    return std::nullopt;
  }

  template <class T>
  std::optional<T> until_a(const std::function<bool(const T&)>& match = {}, std::chrono::milliseconds limit = testing_support::kPollLimit) {
    auto event = until(
        [&](const events::UiEvent& e) {
          const auto* t = std::get_if<T>(&e);
          return t && (!match || match(*t));
        },
        limit);
    if (!event) return std::nullopt;
    return std::get<T>(*event);
  }

  std::optional<events::SystemMessage> until_message(const std::string& text,
                                                    std::chrono::milliseconds limit = testing_support::kPollLimit) {
    return until_a<events::SystemMessage>([&](const events::SystemMessage& m) { return m.content == text; }, limit);
  }

  agent_test::IsolatedGateway gateway;
  support::TempDir workspace = support::TempDir::create("loop-ws").value();
  // The turn's middleware keeps its notes in the working directory.
  agent_test::CwdScope cwd{workspace.path()};
  support::ChannelEnds<events::Action> actions = support::make_channel<events::Action>(64);
  support::ChannelEnds<events::UiEvent> ui = support::make_channel<events::UiEvent>(256);
  std::unique_ptr<AgentOrchestrator> orchestrator;
  std::atomic<bool> running{true};
  std::thread loop;
  std::vector<events::UiEvent> seen;
};

TEST_F(EventLoop, ASubmittedPromptStreamsItsTextAndEndsTheRun) {
  start(script({text_turn({"Hello ", "there."})}));
  send(events::SubmitPrompt{"say hello", std::nullopt, std::nullopt});
  auto completed = until_a<events::AgentCompleted>();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->result, "completed");

  const auto spawned = only<events::AgentSpawned>(seen);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].agent_type, events::AgentType::Primary);
  EXPECT_EQ(spawned[0].task, "say hello");
  EXPECT_EQ(completed->agent_id, spawned[0].agent_id);
  EXPECT_EQ(stream_text(seen, spawned[0].agent_id), "Hello there.");
  // The run's end: stream_end, then agent_completed.
  ASSERT_GE(seen.size(), 2u);
  const auto* end = std::get_if<events::StreamEnd>(&seen[seen.size() - 2]);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->agent_id, spawned[0].agent_id);
  EXPECT_TRUE(until_a<events::SidebarUpdate>());
}

TEST_F(EventLoop, AFollowUpSentDuringARunIsQueuedAndRunsAfterIt) {
  start(script({text_turn({"first ", "answer"}, 200), text_turn({"second answer"})}));
  send(events::SubmitPrompt{"first question", std::nullopt, std::nullopt});
  send(events::SubmitPrompt{"second question", std::nullopt, std::nullopt});
  ASSERT_TRUE(until_message("Primary agent is still running. Queued follow-up 1 of 8."));
  // The running turn's own status lines may come between the notice and the
  // queue's line: they are sent from the turn's thread.
  ASSERT_TRUE(until_a<events::StatusUpdate>(
      [](const events::StatusUpdate& s) { return s.label == std::optional<std::string>("second question [1 queued]"); }));

  ASSERT_TRUE(until_a<events::AgentCompleted>());
  EXPECT_EQ(stream_text(seen, "agent-1"), "first answersecond answer");
  const auto requests = gateway.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("second question"), std::string::npos);
  EXPECT_EQ(only<events::AgentCompleted>(seen).size(), 1u);
}

// The chain's agents ask for permission while the loop awaits the chain: the
// answer must reach them then, not after the chain (which would wait for it).
TEST_F(EventLoop, APermissionAnsweredWhileAChainRunsIsHandledAtOnce) {
  start(script({bash_turn("t1", "echo chained-ran"), text_turn({"found nothing"}), text_turn({"committed"})}));
  send(events::MoeDispatch{{"/bughunter src", "/commit"}});
  auto request = until_a<events::PermissionRequest>();
  ASSERT_TRUE(request);
  send(events::PermissionResponse{request->request_id, true});
  auto end = until_a<events::ToolCallEnd>();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->is_error) << end->output;
  EXPECT_NE(end->output.find("chained-ran"), std::string::npos);
  // A loop that held the answer until the chain ended would wait for ever:
  // the chain waits for the answer.
  ASSERT_TRUE(until_a<events::StreamEnd>([](const events::StreamEnd& e) { return e.agent_id == "moe"; }));

  const std::string progress = stream_text(seen, "moe");
  EXPECT_NE(progress.find("[MOE] Dispatching 2 agents across 2 waves"), std::string::npos) << progress;
  EXPECT_NE(progress.find("[MOE] Wave 2/2 — 1 agent(s)"), std::string::npos) << progress;
  EXPECT_NE(progress.find("[MOE] All 2 agents completed."), std::string::npos) << progress;
  EXPECT_EQ(only<events::AgentCompleted>(seen).size(), 2u);
}

// A command that opens a picker: the answer sent while it waits completes
// the picker, and actions sent meanwhile run after it, in order.
TEST_F(EventLoop, ActionsDuringASlashCommandAreHeldAndHandledInOrder) {
  start(script({}), [](AgentOrchestrator& o) {
    o.slash_commands = [](AgentOrchestrator& self, const std::string& command) {
      const std::string answer = self.ask_user(AskUserPrompt{"Pick a colour", std::nullopt, std::nullopt, true});
      self.ui_tx.send(events::SystemMessage{command + " picked: " + answer, "info"});
    };
  });
  send(events::SlashCommand{"/colour"});
  auto question = until_a<events::AskUserRequest>();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->agent_id, "system");
  EXPECT_EQ(question->question, "Pick a colour");
  EXPECT_EQ(question->request_id.rfind("slash-ask-", 0), 0u);

  send(events::ChangeRouting{"code", "fast"});
  send(events::ClearChat{});
  send(events::ToggleContextFile{"missing.txt", "add"});
  send(events::AskUserResponse{question->request_id, "  blue  "});
  ASSERT_TRUE(until_a<events::ContextFilesUpdate>());
  EXPECT_EQ(system_texts(seen), (std::vector<std::string>{"/colour picked: blue", "Routing updated: code -> fast",
                                                          "Chat cleared.", "File not found: missing.txt"}));
}

// A spawn request copies the orchestrator's settings, which a command may be
// changing on its own thread: it waits for the command, as actions do.
TEST_F(EventLoop, SpawnRequestsWaitForARunningSlashCommand) {
  auto spawns = support::make_channel<events::AgentSpawnRequest>(8);
  start(script({text_turn({"spawned and done"})}), [&spawns](AgentOrchestrator& o) {
    o.spawn_rx = spawns.receiver;
    o.slash_commands = [](AgentOrchestrator& self, const std::string&) {
      const std::string answer = self.ask_user(AskUserPrompt{"Model?"});
      self.config.model = answer;
      self.ui_tx.send(events::SystemMessage{"set " + answer, "info"});
    };
  });
  send(events::SlashCommand{"/pick"});
  auto question = until_a<events::AskUserRequest>();
  ASSERT_TRUE(question);
  ASSERT_TRUE(spawns.sender.send(events::AgentSpawnRequest{"count the files", "agent-0"}));
  // The loop has taken the request, so it reaches the loop before the
  // answer that lets the command end.
  ASSERT_TRUE(testing_support::poll_until([&] { return spawns.receiver.size() == 0; }));
  send(events::AskUserResponse{question->request_id, "tarvik-beta"});
  ASSERT_TRUE(until_a<events::AgentSpawned>());
  const auto messages = system_texts(seen);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "set tarvik-beta");  // the command ended before the spawn
}

// Each context file goes to the front end as an object naming what happened
// to it and its path; removing the last leaves an empty list.
TEST_F(EventLoop, ContextFilesAreSentAsObjects) {
  start(script({}));
  const std::string file = (workspace.path() / "notes.md").string();
  std::ofstream(file) << "notes";
  send(events::ToggleContextFile{file, "add"});
  auto added = until_a<events::ContextFilesUpdate>();
  ASSERT_TRUE(added);
  EXPECT_EQ(nlohmann::json(added->files), nlohmann::json::parse(fmt::format(R"([{{"action":"added","path":{}}}])",
                                                                           nlohmann::json(file).dump())));
  send(events::ToggleContextFile{file, "remove"});
  auto removed = until_a<events::ContextFilesUpdate>();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->files.empty());
}

TEST_F(EventLoop, AskUserTrimsTheAnswerAndGivesNothingAfterItsLimit) {
  // Room for the test to answer the first question; the second waits it out.
  start(script({}), [](AgentOrchestrator& o) {
    o.limits.user_wait = 5s;
    o.slash_commands = [](AgentOrchestrator& self, const std::string&) {
      const std::string first = self.ask_user(AskUserPrompt{"First?"});
      const std::string second = self.ask_user(AskUserPrompt{"Second?"});
      self.ui_tx.send(events::SystemMessage{"[" + first + "][" + second + "]", "info"});
    };
  });
  send(events::SlashCommand{"/two"});
  auto first = until_a<events::AskUserRequest>();
  ASSERT_TRUE(first);
  send(events::AskUserResponse{first->request_id, "\t yes \n"});
  auto second = until_a<events::AskUserRequest>();
  ASSERT_TRUE(second);
  EXPECT_NE(first->request_id, second->request_id);
  ASSERT_TRUE(until_message("[yes][]"));
  // A late answer finds nobody waiting and changes nothing.
  send(events::AskUserResponse{second->request_id, "too late"});
  send(events::SlashCommand{"/again"});
  ASSERT_TRUE(until_a<events::AskUserRequest>());
}

TEST_F(EventLoop, AnUnknownCommandIsNamedWithoutItsArguments) {
  start(script({}));
  send(events::SlashCommand{"/frobnicate now please"});
  EXPECT_TRUE(until_message("Unknown command: /frobnicate. Type /help for available commands."));
}

// The cancelled run's worker ends after the next run has started; what it
// reports then must not end the run the user is watching.
TEST_F(EventLoop, ACancelledRunsLateEventsDoNotEndTheNextRun) {
  start(script({text_turn({"one ", "two ", "three ", "four"}, 150), text_turn({"five ", "six ", "seven"}, 150)}));
  send(events::SubmitPrompt{"first", std::nullopt, std::nullopt});
  send(events::CancelAgent{"agent-1"});
  send(events::SubmitPrompt{"second", std::nullopt, std::nullopt});
  auto cancelled = until_a<events::AgentFailed>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->error, "Cancelled by user");

  // From the second run's start to its end, nothing may end agent-1 but
  // the second run's own completion.
  auto restarted = until_a<events::AgentStatusChanged>([](const events::AgentStatusChanged&) { return true; });
  ASSERT_TRUE(restarted);
  const std::size_t from = seen.size();
  ASSERT_TRUE(until(
      [](const events::UiEvent& e) {
        return std::holds_alternative<events::AgentCompleted>(e) || std::holds_alternative<events::AgentFailed>(e);
      }));
  ASSERT_TRUE(std::holds_alternative<events::AgentCompleted>(seen.back()))
      << "late failure: " << std::get<events::AgentFailed>(seen.back()).error;
  const std::vector<events::UiEvent> second(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end());
  EXPECT_EQ(only<events::StreamEnd>(second).size(), 1u);
  // The first run's worker reports its late end, if at all, before its
  // thread finishes: once every run's thread has, all it sent is here. The
  // events are read meanwhile, so no sender waits on a full channel.
  auto finished = std::async(std::launch::async, [tasks = orchestrator->tasks] { tasks->wait_all(); });
  std::vector<events::UiEvent> late;
  const auto take = [&] {
    for (auto got = ui.receiver.try_recv(); got.status == support::RecvStatus::Received; got = ui.receiver.try_recv()) {
      late.push_back(std::move(*got.value));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPollLimit;
  while (finished.wait_for(10ms) != std::future_status::ready) {
    take();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the cancelled run's thread never finished";
      orchestrator->tasks->cancel_all();
      break;
    }
  }
  finished.wait();
  take();
  for (const auto& event : late) {
    EXPECT_FALSE(std::holds_alternative<events::AgentFailed>(event)) << std::get<events::AgentFailed>(event).error;
  }
  std::lock_guard lock(orchestrator->registry->mu);
  EXPECT_EQ(orchestrator->registry->value.get("agent-1")->status, events::AgentStatus::Completed);
}

// A background agent cancelled while its answer streams ends once: the
// cancel's failure, with no text of its run after it and no second failure
// from its worker on the way out.
TEST_F(EventLoop, ACancelledBackgroundAgentEndsOnce) {
  start(script({text_turn({"one ", "two ", "three ", "four ", "five ", "six"}, 150)}));
  send(events::RunInBackground{"count slowly"});
  auto spawned = until_a<events::AgentSpawned>();
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(until_a<events::StreamDelta>(
      [&](const events::StreamDelta& d) { return d.agent_id == spawned->agent_id; }));
  send(events::CancelAgent{spawned->agent_id});
  ASSERT_TRUE(until_a<events::AgentFailed>());
  const std::size_t from = seen.size();
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = ui.receiver.recv_for(50ms);
    if (got.status == support::RecvStatus::Received) seen.push_back(*got.value);
  }
  std::size_t failures = 0;
  for (const auto& event : seen) {
    if (const auto* failed = std::get_if<events::AgentFailed>(&event)) {
      ++failures;
      EXPECT_EQ(failed->error, "Cancelled by user");
    }
  }
  EXPECT_EQ(failures, 1u);
  for (std::size_t i = from; i < seen.size(); ++i) {
    EXPECT_FALSE(std::holds_alternative<events::StreamDelta>(seen[i])) << "text after the end";
    EXPECT_FALSE(std::holds_alternative<events::AgentCompleted>(seen[i]));
  }
}

TEST_F(EventLoop, ABackgroundAgentRunsAndReports) {
  start(script({text_turn({"background done"})}));
  send(events::RunInBackground{"summarise the repository layout"});
  auto spawned = until_a<events::AgentSpawned>();
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->agent_type, events::AgentType::General);
  EXPECT_EQ(spawned->task, "[background] summarise the repository layout");
  auto completed = until_a<events::AgentCompleted>();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->agent_id, spawned->agent_id);
  EXPECT_EQ(stream_text(seen, spawned->agent_id), "background done");
  // The status is set before the closing sidebar update is built.
  auto sidebar = until_a<events::SidebarUpdate>();
  ASSERT_TRUE(sidebar);
  std::lock_guard lock(orchestrator->registry->mu);
  EXPECT_EQ(orchestrator->registry->value.get(spawned->agent_id)->status, events::AgentStatus::Completed);
}

// Quit, or the end of the front end's input, while a primary run streams, a
// background agent waits for permission and a command waits for an answer:
// the loop stops them all and leaves no thread behind.
TEST_F(EventLoop, ShutdownStopsAndJoinsEveryThread) {
  const struct Case {
    const char* name;
    bool close_input;
  } cases[] = {{"quit", false}, {"end of input", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = thread_count();
    support::ChannelEnds<events::Action> input = support::make_channel<events::Action>(64);
    support::ChannelEnds<events::UiEvent> output = support::make_channel<events::UiEvent>(256);
    {
      agent_test::IsolatedGateway gw;
      // The stall and the waits for answers outlast any wait of the test, so
      // a stop that waited for either would show.
      gw.start(
          script({json{{"kind", "stall"}, {"ms", 10 * 60 * 1000}, {"headers", true}}, bash_turn("t1", "echo hi")}).dump());
      AgentOrchestrator o(OrchestratorConfig{std::nullopt, "tarvik-beta", workspace.path(), {"test"}, std::nullopt,
                                             std::nullopt, runtime::PermissionMode::Prompt},
                          output.sender, input.receiver);
      o.limits = worker::WorkerLimits{10min, 10min};
      o.slash_commands = [](AgentOrchestrator& self, const std::string&) { self.ask_user(AskUserPrompt{"Wait?"}); };
      std::thread loop([&o] { o.run(); });

      input.sender.send(events::SubmitPrompt{"stall please", std::nullopt, std::nullopt});
      input.sender.send(events::RunInBackground{"run a command"});
      bool asked_permission = false;
      const auto deadline = std::chrono::steady_clock::now() + testing_support::kPollLimit;
      while (!asked_permission && std::chrono::steady_clock::now() < deadline) {
        auto got = output.receiver.recv_for(50ms);
        if (got.status == support::RecvStatus::Received) {
          asked_permission = std::holds_alternative<events::PermissionRequest>(*got.value);
        }
      }
      ASSERT_TRUE(asked_permission);
      input.sender.send(events::SlashCommand{"/wait"});
      while (true) {
        auto got = output.receiver.recv_for(testing_support::kPollLimit);
        ASSERT_EQ(got.status, support::RecvStatus::Received);
        if (std::holds_alternative<events::AskUserRequest>(*got.value)) break;
      }

      const auto stopping = std::chrono::steady_clock::now();
      if (c.close_input) {
        input.sender.close();
      } else {
        input.sender.send(events::Quit{});
      }
      loop.join();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);
      EXPECT_EQ(o.tasks->live(), 0u);
    }
    EXPECT_EQ(thread_count(), before);
  }
}

TEST_F(EventLoop, AfterQuitNoFurtherActionIsHandled) {
  start(script({}));
  send(events::Quit{});
  actions.sender.send(events::ClearChat{});
  loop.join();
  while (true) {
    auto got = ui.receiver.try_recv();
    if (got.status != support::RecvStatus::Received) break;
    EXPECT_FALSE(std::holds_alternative<events::SystemMessage>(*got.value));
  }
}

TEST_F(EventLoop, CancellingReportsTheAgentAndClearsThePrimarysFollowUps) {
  start(script({text_turn({"slow ", "answer ", "here"}, 300)}));
  // No agent named and none running: nothing is cancelled, and the answer
  // says so instead of reporting a failure.
  send(events::CancelAgent{std::nullopt});
  ASSERT_TRUE(until_message(std::string(kNothingToCancel)));
  EXPECT_TRUE(only<events::AgentFailed>(seen).empty());

  const std::size_t from = seen.size();
  send(events::SubmitPrompt{"first", std::nullopt, std::nullopt});
  for (int i = 0; i < 9; ++i) send(events::SubmitPrompt{"more " + std::to_string(i), std::nullopt, std::nullopt});
  ASSERT_TRUE(until_message("Primary follow-up queue is full (8). Wait for the current run to drain before sending "
                            "more prompts."));
  // No agent named while the primary runs: the primary is cancelled.
  send(events::CancelAgent{std::nullopt});
  auto failed = until_a<events::AgentFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->agent_id, "agent-1");
  EXPECT_EQ(failed->error, "Cancelled by user");
  EXPECT_TRUE(until_a<events::SidebarUpdate>());

  const auto texts = system_texts(std::vector<events::UiEvent>(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()));
  ASSERT_EQ(texts.size(), 10u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(texts[i], "Primary agent is still running. Queued follow-up " + std::to_string(i + 1) + " of 8.");
  }
  // The clearing notice comes before the failure event.
  EXPECT_EQ(texts[9], "Cancelled primary agent and cleared 8 queued follow-up(s).");
  {
    std::lock_guard lock(orchestrator->follow_up->mu);
    EXPECT_FALSE(orchestrator->follow_up->value.running);
    EXPECT_TRUE(orchestrator->follow_up->value.queue.empty());
  }

  // Cancelled once, it runs nothing a second cancel could stop.
  send(events::CancelAgent{std::nullopt});
  ASSERT_TRUE(until_message(std::string(kNothingToCancel)));
  EXPECT_EQ(only<events::AgentFailed>(seen).size(), 1u);
}

TEST_F(EventLoop, RoutingAndModelChangesReachTheSidebar) {
  start(script({}));
  const auto code_tier = [](const events::SidebarUpdate& u) { return u.routing["code"]["tier"].get<std::string>(); };
  auto initial = until_a<events::SidebarUpdate>();
  ASSERT_TRUE(initial);
  const std::string default_tier = code_tier(*initial);

  send(events::ChangeRouting{"code", "fast"});
  ASSERT_TRUE(until_message("Routing updated: code -> fast"));
  auto changed = until_a<events::SidebarUpdate>();
  ASSERT_TRUE(changed);
  EXPECT_NE(code_tier(*changed), default_tier);

  send(events::ChangeRouting{"code", "turbo"});
  ASSERT_TRUE(until_message(
      "Invalid routing: category=code, tier=turbo. Use explore/research/code/write + fast/balanced/capable."));
  ASSERT_TRUE(until_a<events::SidebarUpdate>());

  // A new model puts the routing table back to its defaults.
  send(events::UpdateModel{"tarvik-other", std::nullopt});
  auto reset = until_a<events::SidebarUpdate>();
  ASSERT_TRUE(reset);
  EXPECT_EQ(code_tier(*reset), default_tier);
  EXPECT_EQ(reset->routing["code"]["model"], "tarvik-other");
}

TEST_F(EventLoop, AConversationThatDoesNotParseIsNotRestored) {
  start(script({}));
  send(events::HydrateSession{R"({"version":1,"messages":[)"});
  auto reply = until_a<events::SystemMessage>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->level, "warning");
  EXPECT_EQ(reply->content.rfind("Failed to restore session context: ", 0), 0u) << reply->content;
  EXPECT_GT(reply->content.size(), std::string("Failed to restore session context: ").size());
}

// What /export writes, hydrate_session reads back: a message without usage
// is written with "usage" as null and read as having none.
TEST_F(EventLoop, AnExportedConversationIsRestoredWhole) {
  start(script({}));
  const json conversation = {
      {"version", 1},
      {"messages",
       {{{"role", "user"}, {"blocks", {{{"type", "text"}, {"text", "hi"}}}}, {"usage", nullptr}},
        {{"role", "assistant"},
         {"blocks", {{{"type", "text"}, {"text", "hello"}}}},
         {"usage",
          {{"input_tokens", 3}, {"output_tokens", 2}, {"cache_creation_input_tokens", 1},
           {"cache_read_input_tokens", 0}}}}}}};
  send(events::HydrateSession{conversation.dump()});
  send(events::SlashCommand{"/export"});
  auto exported = until_a<events::SystemMessage>(
      [](const events::SystemMessage& m) { return m.content.starts_with("Session exported to: "); });
  ASSERT_TRUE(exported) << "the first restore failed";
  const std::string path = exported->content.substr(std::string("Session exported to: ").size());
  std::ifstream file(path);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(json::parse(text), conversation);

  send(events::ClearChat{});
  send(events::HydrateSession{text});
  send(events::SlashCommand{"/session"});
  auto info = until_a<events::SystemMessage>(
      [](const events::SystemMessage& m) { return m.content.starts_with("Session Info"); });
  ASSERT_TRUE(info);
  EXPECT_NE(info->content.find("\nMessages: 2\n"), std::string::npos) << info->content;
  for (const auto& event : seen) {
    if (const auto* message = std::get_if<events::SystemMessage>(&event)) {
      EXPECT_EQ(message->content.find("Failed to restore"), std::string::npos) << message->content;
    }
  }
  const auto restored = orchestrator->session->copy().session;
  ASSERT_EQ(restored.messages.size(), 2u);
  EXPECT_EQ(restored.messages[0].usage, std::nullopt);
  ASSERT_TRUE(restored.messages[1].usage);
  EXPECT_EQ(restored.messages[1].usage->cache_creation_input_tokens, 1u);
}

// The servers are started once for the orchestrator; a worker turn calls
// their tools through those connections.
TEST_F(EventLoop, ATurnCallsTheToolsOfTheOrchestratorsMcpServers) {
  runtime::McpConfigCollection servers;
  servers.emplace("fake", mcp_test::fake_server({}));
  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections;
  for (auto& connection : runtime::mcp_bridge::bootstrap_mcp_servers(servers)) {
    connections.push_back(std::make_shared<runtime::mcp_bridge::McpConnection>(std::move(connection)));
  }
  ASSERT_EQ(connections.size(), 1u);
  const json call = {{"kind", "turn"},
                     {"content",
                      {{{"type", "tool_use"},
                        {"id", "m1"},
                        {"name", "mcp__fake__echo"},
                        {"input", json{{"text", "pong from the server"}}.dump()}}}}};
  start(script({call, text_turn({"done"})}),
        [&](AgentOrchestrator& o) { o.use_mcp_connections(std::move(connections)); });
  send(events::SubmitPrompt{"use the echo tool", std::nullopt, std::nullopt});
  auto end = until([&](const events::UiEvent& e) {
    if (const auto* request = std::get_if<events::PermissionRequest>(&e)) {
      actions.sender.send(events::PermissionResponse{request->request_id, true});
    }
    return std::holds_alternative<events::ToolCallEnd>(e);
  });
  ASSERT_TRUE(end);
  const auto& result = std::get<events::ToolCallEnd>(*end);
  EXPECT_FALSE(result.is_error) << result.output;
  EXPECT_NE(result.output.find("pong from the server"), std::string::npos) << result.output;
  EXPECT_TRUE(until_a<events::AgentCompleted>());
}

// A command the model started is stopped when its run is cancelled and when
// the loop shuts down, not left to run out its time limit: its process group
// is killed and the call ends at once.
enum class StopWay { Cancel, CancelWithoutId, Quit, EndOfInput };

class ShellStop : public EventLoop, public testing::WithParamInterface<StopWay> {};

TEST_P(ShellStop, ARunningShellCommandIsStopped) {
  // The sleep's argument tells its process apart from any other; it lasts
  // far longer than any wait of the test, so a stop that waited for it shows.
  const std::vector<std::string> sleeper = {"sleep",
                                            fmt::format("299.{}{}", static_cast<int>(GetParam()), ::getpid())};
  start(script({bash_turn("s1", "echo started; " + sleeper[0] + " " + sleeper[1]), text_turn({"done"})}));
  send(events::SubmitPrompt{"run something slow", std::nullopt, std::nullopt});
  ASSERT_TRUE(until([&](const events::UiEvent& e) {
    if (const auto* request = std::get_if<events::PermissionRequest>(&e)) {
      actions.sender.send(events::PermissionResponse{request->request_id, true});
    }
    const auto* update = std::get_if<events::ToolCallUpdate>(&e);
    return update && update->output.find("started") != std::string::npos;
  }));
  // The shell says it started before it has started the sleep.
  ASSERT_TRUE(testing_support::poll_until([&] { return process_running(sleeper); }));

  const auto stopping = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case StopWay::Cancel:
    case StopWay::CancelWithoutId: {
      send(events::CancelAgent{GetParam() == StopWay::Cancel ? std::optional<std::string>("agent-1") : std::nullopt});
      auto end = until_a<events::ToolCallEnd>();
      ASSERT_TRUE(end);
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);
      EXPECT_TRUE(end->is_error);
      EXPECT_EQ(end->output.rfind("Command cancelled. Partial output:\nstarted", 0), 0u) << end->output;
      // The cancel names the agent it stopped, before or after the call's end.
      const auto failures = only<events::AgentFailed>(seen);
      const auto failed = failures.empty() ? until_a<events::AgentFailed>() : failures.front();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->agent_id, "agent-1");
      // The next prompt does not wait behind the cancelled one: it is
      // answered while the command would still be sleeping.
      send(events::SubmitPrompt{"and now?", std::nullopt, std::nullopt});
      auto completed = until_a<events::AgentCompleted>();
      ASSERT_TRUE(completed);
      EXPECT_EQ(completed->agent_id, "agent-1");
      stop();
      break;
    }
    case StopWay::Quit:
    case StopWay::EndOfInput:
      if (GetParam() == StopWay::Quit) {
        send(events::Quit{});
      } else {
        actions.sender.close();
      }
      while (running.load() && std::chrono::steady_clock::now() - stopping < testing_support::kPollLimit) {
        ui.receiver.recv_for(10ms);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);
      loop.join();
      break;
  }
  EXPECT_EQ(orchestrator->tasks->live(), 0u);
  EXPECT_FALSE(process_running(sleeper));
}

INSTANTIATE_TEST_SUITE_P(EventLoop, ShellStop,
                         testing::Values(StopWay::Cancel, StopWay::CancelWithoutId, StopWay::Quit,
                                         StopWay::EndOfInput),
                         [](const testing::TestParamInfo<StopWay>& info) {
                           switch (info.param) {
                             case StopWay::Cancel: return std::string("Cancel");
                             case StopWay::CancelWithoutId: return std::string("CancelWithoutId");
                             case StopWay::Quit: return std::string("Quit");
                             case StopWay::EndOfInput: return std::string("EndOfInput");
                           }
                           return std::string();
                         });

// A failed primary run drops the prompts queued behind it and says so after
// reporting the failure.
TEST_F(EventLoop, AtTheEndOfInputTheRunningTurnFinishesFirstWhenAsked) {
  start(script({text_turn({"slow ", "answer"}, 100)}),
        [](AgentOrchestrator& o) { o.finish_work_at_input_end = true; });
  send(events::SubmitPrompt{"question", std::nullopt, std::nullopt});
  actions.sender.close();
  auto completed = until_a<events::AgentCompleted>();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->result, "completed");
  EXPECT_EQ(stream_text(seen, completed->agent_id), "slow answer");
  while (running.load()) ui.receiver.recv_for(10ms);
  loop.join();
}

TEST_F(EventLoop, AtTheEndOfInputAPendingPermissionPromptIsClosed) {
  const auto made = workspace.path() / "never-made";
  start(script({bash_turn("toolu_1", "touch '" + made.string() + "'"), text_turn({"ok"})}),
        [](AgentOrchestrator& o) { o.finish_work_at_input_end = true; });
  send(events::SubmitPrompt{"make it", std::nullopt, std::nullopt});
  ASSERT_TRUE(until_a<events::PermissionRequest>());
  const auto asked = std::chrono::steady_clock::now();
  actions.sender.close();
  // Denied at once rather than after the user-wait limit (two minutes);
  // the turn goes on.
  ASSERT_TRUE(until_a<events::AgentCompleted>());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, testing_support::kPollLimit);
  EXPECT_FALSE(std::filesystem::exists(made));
  while (running.load()) ui.receiver.recv_for(10ms);
  loop.join();
}

TEST_F(EventLoop, AnUntrustedWorkspacesOwnToolHooksDoNotRun) {
  const auto mark = workspace.path() / "hook-ran";
  ASSERT_TRUE(support::write_file_atomic(
      workspace.path() / ".tarvik" / "settings.json",
      json{{"hooks", {{"PreToolUse", {"touch '" + mark.string() + "'"}}}}}.dump(), {.create_parents = true}));
  start(script({bash_turn("toolu_1", "echo hi"), text_turn({"done"})}), [](AgentOrchestrator& o) {
    o.config.workspace_hooks = false;
    o.config.permission_mode = runtime::PermissionMode::DangerFullAccess;
  });
  send(events::SubmitPrompt{"run it", std::nullopt, std::nullopt});
  auto end = until_a<events::ToolCallEnd>();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->is_error) << end->output;
  ASSERT_TRUE(until_a<events::AgentCompleted>());
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(EventLoop, AFailedPrimaryRunDropsItsQueuedFollowUps) {
  // A failed attempt is tried again from the start, three times in all.
  const json refused = {{"kind", "error"}, {"status", 400}, {"error_type", "invalid_request_error"},
                        {"message", "bad request"}};
  start(script({bash_turn("d1", "echo never"), refused, refused, refused}));
  send(events::SubmitPrompt{"first", std::nullopt, std::nullopt});
  auto request = until_a<events::PermissionRequest>();
  ASSERT_TRUE(request);
  // The run is held at the permission question while two prompts queue up.
  send(events::SubmitPrompt{"second", std::nullopt, std::nullopt});
  send(events::SubmitPrompt{"third", std::nullopt, std::nullopt});
  ASSERT_TRUE(until_message("Primary agent is still running. Queued follow-up 2 of 8."));
  send(events::PermissionResponse{request->request_id, false});

  auto failed = until_a<events::AgentFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->agent_id, "agent-1");
  EXPECT_NE(failed->error.find("bad request"), std::string::npos) << failed->error;
  ASSERT_TRUE(until_message("Dropped 2 queued follow-up(s) because the active primary run failed."));
  EXPECT_EQ(system_texts(seen).back(), "Dropped 2 queued follow-up(s) because the active primary run failed.");
  EXPECT_EQ(gateway.server().requests().size(), 4u);
  {
    std::lock_guard lock(orchestrator->follow_up->mu);
    EXPECT_FALSE(orchestrator->follow_up->value.running);
    EXPECT_TRUE(orchestrator->follow_up->value.queue.empty());
  }
  std::lock_guard lock(orchestrator->registry->mu);
  EXPECT_EQ(orchestrator->registry->value.get("agent-1")->status, events::AgentStatus::Failed);
}

// Sends one command and reads until its closing system message; returns
// every event seen meanwhile, that message included.
class SlashDispatch : public EventLoop {
 protected:
  std::vector<events::UiEvent> command(const std::string& text) {
    const std::size_t from = seen.size();
    send(events::SlashCommand{text});
    until_a<events::SystemMessage>();
    return {seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()};
  }

  static std::vector<std::string> modes(const std::vector<events::UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : only<events::ExecutionModeChanged>(events)) out.push_back(e.mode);
    return out;
  }

  std::string efforts() const {
    std::string out;
    for (const auto& row : orchestrator->router.table.rows) {
      out += fmt::format("{}/{} ", router::display(row.tier), router::display(row.effort));
    }
    return out;
  }
};

TEST_F(SlashDispatch, RoutingAndEffortCommandsChangeTheTableAndAnnounceTheMode) {
  start(script({}));
  struct Case {
    std::string command;
    std::vector<std::string> modes;
    std::string message_start;
    std::string level;
    std::string table;  // tier/effort of explore, research, code, write afterwards
  };
  const std::vector<Case> cases = {
      {"/effort high", {"custom"}, "Effort set to high for all categories.", "info",
       "fast/high balanced/high capable/high balanced/high "},
      {"/effort 4", {"deep"}, "Effort set to max for all categories.", "info",
       "fast/max balanced/max capable/max balanced/max "},
      {"/effort code", {}, "Unknown effort level: code. Use: low, medium, high, max.", "warning",
       "fast/max balanced/max capable/max balanced/max "},
      {"/budget code low", {"custom"}, "Effort for code set to low.", "info",
       "fast/max balanced/max capable/low balanced/max "},
      {"/effort a b c", {}, "Usage: /effort <level> or /effort <category> <level>", "warning",
       "fast/max balanced/max capable/low balanced/max "},
      {"/mode Deep", {"deep"}, "Execution mode set to Deep. Effort is now max for all categories.", "info",
       "fast/max balanced/max capable/max balanced/max "},
      {"/mode slow", {}, "Unknown mode: slow. Use: fast, balanced, deep.", "warning",
       "fast/max balanced/max capable/max balanced/max "},
      {"/route c cap", {"custom"}, "Routing updated: code -> capable\n\n", "info",
       "fast/max balanced/max capable/max balanced/max "},
      {"/routing code c", {}, "Usage: /route <category> <fast|balanced|capable>\n\nExample: /route code capable",
       "warning", "fast/max balanced/max capable/max balanced/max "},
      {"/route reset now", {}, "Usage: /route <category> <fast|balanced|capable>\n\nExample: /route code capable",
       "warning", "fast/max balanced/max capable/max balanced/max "},
      {"/route code fast now", {}, "Usage: /route <category> <fast|balanced|capable>\n\nRun /route with no args",
       "warning", "fast/max balanced/max capable/max balanced/max "},
      {"/router w fast", {"custom"}, "Routing updated: write -> fast", "info",
       "fast/max balanced/max capable/max fast/max "},
      {"/route RESET", {"custom"}, "Routing reset.\n\n", "info",
       "fast/low balanced/medium capable/high balanced/medium "},
      {"/think", {}, "Extended thinking enabled. Effort set to MAX for all categories.", "info",
       "fast/max balanced/max capable/max balanced/max "},
      {"/model other-model", {}, "Model changed to: tarvik-beta", "info",
       "fast/low balanced/medium capable/high balanced/medium "},
  };
  for (const auto& c : cases) {
    const auto events = command(c.command);
    const auto messages = only<events::SystemMessage>(events);
    ASSERT_EQ(messages.size(), 1u) << c.command;
    EXPECT_EQ(messages[0].content.rfind(c.message_start, 0), 0u) << c.command << ": " << messages[0].content;
    EXPECT_EQ(messages[0].level, c.level) << c.command;
    EXPECT_EQ(modes(events), c.modes) << c.command;
    EXPECT_EQ(efforts(), c.table) << c.command;
  }
  // The table now decides the next primary request's thinking budget.
  const auto next = orchestrator->resolve_primary_request("fix the bug in main.cpp", std::nullopt, std::nullopt);
  EXPECT_EQ(next.thinking_budget, router::thinking_budget(router::EffortLevel::High));
}

TEST_F(SlashDispatch, PermissionsTakeTypedWordsOrThePickersChoice) {
  start(script({}));
  auto typed = command("/perm ws");
  EXPECT_EQ(only<events::PermissionModeChanged>(typed).at(0).mode, "workspace-write");
  EXPECT_EQ(only<events::SystemMessage>(typed).at(0).content, "Permission mode changed to: workspace-write");
  EXPECT_EQ(orchestrator->config.permission_mode, runtime::PermissionMode::WorkspaceWrite);
  // Only typing reaches the mode the picker does not offer.
  command("/permissions allow");
  EXPECT_EQ(orchestrator->config.permission_mode, runtime::PermissionMode::Allow);

  send(events::SlashCommand{"/permissions"});
  auto picker = until_a<events::AskUserRequest>();
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->question, "Select a permission level. Current: allow");
  EXPECT_FALSE(picker->allow_free_text);
  ASSERT_EQ(picker->options.size(), 4u);
  EXPECT_EQ(picker->options[1].value, "read-only");
  EXPECT_EQ(picker->options[1].label, "Plan");
  EXPECT_EQ(picker->options[1].badge, "readonly");
  send(events::AskUserResponse{picker->request_id, "read-only"});
  EXPECT_TRUE(until_message("Permission mode changed to: read-only"));
  EXPECT_EQ(orchestrator->config.permission_mode, runtime::PermissionMode::ReadOnly);
}

TEST_F(SlashDispatch, RoutePickersAskForCategoryThenTier) {
  start(script({}));
  send(events::SlashCommand{"/route"});
  auto category = until_a<events::AskUserRequest>();
  ASSERT_TRUE(category);
  ASSERT_EQ(category->options.size(), 4u);
  EXPECT_EQ(category->options[2].value, "code");
  EXPECT_EQ(category->options[2].badge, "capable");
  EXPECT_EQ(category->options[2].description, "Current routing tier: capable");
  send(events::AskUserResponse{category->request_id, "code"});
  auto tier = until_a<events::AskUserRequest>();
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->question, "Select the routing tier for code.");
  EXPECT_EQ(tier->default_value, "capable");
  send(events::AskUserResponse{tier->request_id, "fast"});
  auto done = until_a<events::SystemMessage>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content.rfind("Routing updated: code -> fast\n\n", 0), 0u) << done->content;
  EXPECT_EQ(orchestrator->router.table.row(router::ActionCategory::Code).tier, router::ModelTier::Fast);
}

// An unanswered picker ends with an empty answer: nothing changes, and the
// next command runs.
TEST_F(SlashDispatch, AnUnansweredPickerChangesNothing) {
  start(script({}), [](AgentOrchestrator& o) { o.limits.user_wait = 300ms; });
  send(events::SlashCommand{"/model"});
  ASSERT_TRUE(until_a<events::AskUserRequest>());
  send(events::SlashCommand{"/mode"});
  ASSERT_TRUE(until_a<events::AskUserRequest>());
  send(events::SlashCommand{"/route"});
  ASSERT_TRUE(until_a<events::AskUserRequest>());
  // Only the category picker answers an empty choice: with the table.
  auto table = until_a<events::SystemMessage>();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->content, orchestrator->router.render_table());
  EXPECT_TRUE(only<events::ModelInfo>(seen).empty());
  EXPECT_TRUE(only<events::ExecutionModeChanged>(seen).empty());
  EXPECT_EQ(orchestrator->config.model, "tarvik-beta");
}

// A quit sent while a command waits keeps its place: the picker the command
// waits on is given up (nothing changes), what was sent before the quit runs
// in order, and nothing sent after it does.
TEST_F(SlashDispatch, AQuitWhileAPickerWaitsRunsWhatCameBeforeIt) {
  start(script({}));
  send(events::SlashCommand{"/mode"});
  ASSERT_TRUE(until_a<events::AskUserRequest>());
  send(events::SlashCommand{"/feedback positive kept before the quit"});
  send(events::ChangeRouting{"code", "fast"});
  send(events::Quit{});
  send(events::ClearChat{});
  loop.join();
  for (auto got = ui.receiver.try_recv(); got.status == support::RecvStatus::Received; got = ui.receiver.try_recv()) {
    seen.push_back(*got.value);
  }
  const auto messages = system_texts(seen);
  ASSERT_EQ(messages.size(), 2u) << (messages.empty() ? "" : messages.back());
  // Stored, not only answered.
  EXPECT_EQ(messages[0].rfind("Feedback recorded", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("\"kept before the quit\"\n\nTotal feedback entries: 1."), std::string::npos)
      << messages[0];
  EXPECT_EQ(messages[1], "Routing updated: code -> fast");
  EXPECT_TRUE(only<events::ExecutionModeChanged>(seen).empty());
  EXPECT_EQ(orchestrator->router.table.row(router::ActionCategory::Code).tier, router::ModelTier::Fast);
}

// A command that is merely slow is waited for; the actions sent before the
// quit run after it, and then the loop ends, though the front end's input
// ended right after the quit.
TEST_F(EventLoop, AQuitWhileASlowCommandRunsWaitsForItAndWhatCameBefore) {
  start(script({}), [](AgentOrchestrator& o) {
    o.slash_commands = [](AgentOrchestrator& self, const std::string& command) {
      std::this_thread::sleep_for(300ms);
      self.ui_tx.send(events::SystemMessage{command + " done", "info"});
    };
  });
  send(events::SlashCommand{"/slow"});
  send(events::SlashCommand{"/second"});
  send(events::ClearChat{});
  send(events::Quit{});
  send(events::ToggleContextFile{"missing.txt", "add"});
  actions.sender.close();
  loop.join();
  for (auto got = ui.receiver.try_recv(); got.status == support::RecvStatus::Received; got = ui.receiver.try_recv()) {
    seen.push_back(*got.value);
  }
  EXPECT_EQ(system_texts(seen), (std::vector<std::string>{"/slow done", "/second done", "Chat cleared."}));
}

// The repository commands look at a repository someone else may have made:
// in a workspace the user has not trusted, the fsmonitor its configuration
// names must not run, while the diff is still shown.
TEST_F(SlashDispatch, RepositoryCommandsRunNoProgramOfAnUntrustedRepository) {
  const auto git = [&](std::vector<std::string> args) {
    support::Command command;
    command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace.path();
    auto done = support::run_process(command);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->exit_code, 0) << done->err;
  };
  git({"init", "-q"});
  std::ofstream(workspace.path() / "a.txt") << "one\n";
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  const auto marker = workspace.path() / "fsmonitor-ran";
  git({"config", "core.fsmonitor", "touch '" + marker.string() + "'; false"});
  std::ofstream(workspace.path() / "a.txt") << "two\n";

  start(script({}), [](AgentOrchestrator& o) { o.config.workspace_hooks = false; });
  const auto shown = only<events::SystemMessage>(command("/diff")).at(0).content;
  EXPECT_NE(shown.find("+two"), std::string::npos) << shown;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A filter defined past the part of the configuration the engine reads
// could not be switched off: the repository commands run no git there and
// answer why, and how to trust the workspace.
TEST_F(SlashDispatch, RepositoryCommandsAnswerWhyGitDoesNotRunWhereTheConfigurationIsTooLarge) {
  const auto git = [&](std::vector<std::string> args) {
    support::Command command;
    command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace.path();
    auto done = support::run_process(command);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->exit_code, 0) << done->err;
  };
  git({"init", "-q"});
  std::ofstream(workspace.path() / "a.txt") << "one\n";
  std::ofstream(workspace.path() / ".gitattributes") << "*.txt filter=planted\n";
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  const auto marker = workspace.path() / "filter-ran";
  const auto padding = workspace.path() / ".git" / "padding";
  std::ofstream(padding) << "[pad]\n\tv = " << std::string(support::kGitConfigListingMaxBytes, 'x')
                         << "\n[filter \"planted\"]\n\tclean = \"touch '" << marker.string() << "'; cat\"\n";
  git({"config", "include.path", padding.string()});
  std::ofstream(workspace.path() / "a.txt") << "two\n";

  start(script({}), [](AgentOrchestrator& o) { o.config.workspace_hooks = false; });
  for (const char* name : {"/diff", "/commit", "/changelog", "/undo", "/branch"}) {
    SCOPED_TRACE(name);
    const auto shown = only<events::SystemMessage>(command(name));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].level, "warning");
    EXPECT_EQ(shown[0].content.rfind("git does not run in this workspace: its configuration is larger than 4 MiB.\n"
                                     "Workspace " + workspace.path().string() + " is not trusted",
                                     0),
              0u)
        << shown[0].content;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SlashDispatch, ContextFilesAndAgentScreens) {
  start(script({}));
  const auto dir = workspace.path() / "docs";
  std::filesystem::create_directories(dir / "nested");
  for (const char* name : {"a.md", "b.md", "c.txt"}) std::ofstream(dir / name) << name;
  EXPECT_EQ(only<events::SystemMessage>(command("/context")).at(0).content,
            "No context files active.\n\nUse /add-dir <path> to add files, or toggle files in the sidebar (Ctrl+E).");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(only<events::SystemMessage>(command("/add-dir docs")).at(0).content,
              fmt::format("Added 3 files from {} to context.", dir.string()));
  }
  EXPECT_EQ(orchestrator->context_files.size(), 3u);
  EXPECT_EQ(only<events::SystemMessage>(command("/ctx")).at(0).content.rfind("Active Context Files (3)\n\n  ", 0), 0u);
  // The files now travel with the next prompt.
  EXPECT_NE(orchestrator->augment_prompt_with_context("hi").find("<context_file path=\"" + (dir / "c.txt").string()),
            std::string::npos);
  const auto file_arg = command("/add-dir docs/a.md");
  EXPECT_EQ(only<events::SystemMessage>(file_arg).at(0).content, "Not a directory: " + (dir / "a.md").string());
  EXPECT_EQ(only<events::SystemMessage>(file_arg).at(0).level, "warning");
  // The part before a NUL is a directory; the whole text names none.
  const std::string cut = std::string("/add-dir docs") + '\0' + "nested";
  const auto nul_arg = only<events::SystemMessage>(command(cut));
  EXPECT_EQ(nul_arg.at(0).content, "Not a directory: " + (workspace.path() / ("docs" + std::string(1, '\0') + "nested")).string());
  EXPECT_EQ(nul_arg.at(0).level, "warning");
  EXPECT_EQ(orchestrator->context_files.size(), 3u);

  std::filesystem::create_directories(workspace.path() / ".tarvik" / "agents");
  std::ofstream(workspace.path() / ".tarvik" / "agents" / "notes.md") << "no front matter";
  std::ofstream(workspace.path() / ".tarvik" / "agents" / "x.md.json") << "{";
  const auto agents = only<events::SystemMessage>(command("/a")).at(0).content;
  EXPECT_NE(agents.find("  notes.md (not loaded)"), std::string::npos) << agents;
  EXPECT_NE(agents.find("  x.md.json (not loaded)"), std::string::npos) << agents;
}

TEST_F(SlashDispatch, UserPromptListingCutsLongSectionsOnACharacterBoundary) {
  start(script({}));
  command("/up " + std::string(80, 'a'));
  command("/up " + std::string(79, 'b') + "é");  // the cut falls inside é
  command("/up   ");
  const auto listing = only<events::SystemMessage>(command("/user-prompt")).at(0).content;
  EXPECT_EQ(listing, "System Prompts (4)\n\n  1. \"You are a test.\"\n  2. \"" + std::string(80, 'a') + "\"\n  3. \"" +
                         std::string(79, 'b') + "...\"\n  4. \"\"\n\nUsage: /user-prompt <prompt text>");
  EXPECT_EQ(orchestrator->config.system_prompt.size(), 4u);
}

// The chosen style is kept for later turns; a refused one leaves it.
TEST_F(SlashDispatch, OutputStyleIsKept) {
  start(script({}));
  EXPECT_FALSE(orchestrator->output_style);
  command("/style  Markdown ");
  EXPECT_EQ(orchestrator->output_style, "markdown");
  EXPECT_EQ(only<events::SystemMessage>(command("/output-style Verbose")).at(0).content,
            "Unknown style: verbose.\n\nOptions: concise, detailed, markdown, plain");
  EXPECT_EQ(orchestrator->output_style, "markdown");
}

}  // namespace
}  // namespace orchestrator
