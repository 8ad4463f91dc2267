/*
 * Covers what the orchestrator prepares around a turn: the subagent supervisor, the permission
 * words, the model and budget for a prompt, the context files put before it, and the sidebar
 * event. The sidebar is built from three guarded objects, the registry, the follow-up queue and a
 * snapshot. The event builder takes their plain values, so locking is the caller's part, while the
 * emitting function takes the guarded objects and a channel. Most tests call these pieces
 * directly, without running a turn.
 */
#include "orchestrator/state.hpp"

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "orchestrator/worker_turn.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"

namespace orchestrator {
namespace {

// Member order matters: the orchestrator's initializer reads the directory and both channels, so
// they must be declared before it. Destruction runs the other way round, so the orchestrator goes
// first, while the directory and the channels still exist.
struct Fixture {
  support::TempDir dir = support::TempDir::create("orch-state").value();
  support::ChannelEnds<events::UiEvent> events = support::make_channel<events::UiEvent>(8);
  support::ChannelEnds<events::Action> actions = support::make_channel<events::Action>(8);
  AgentOrchestrator orchestrator{OrchestratorConfig{std::nullopt, "m1", dir.path(), {}, std::nullopt, std::nullopt,
                                                    runtime::PermissionMode::Prompt},
                                 events.sender, actions.receiver};
};

// One supervisor serves the primary and background turns alike, set up
// from the configuration's facts about the machine and the executable.
TEST(AgentOrchestrator, EveryTurnStartsSubagentsOnTheOneSupervisor) {
  support::TempDir dir = support::TempDir::create("orch-state").value();
  auto events = support::make_channel<events::UiEvent>(8);
  auto actions = support::make_channel<events::Action>(8);
  OrchestratorConfig config;
  config.model = "m1";
  config.cwd = dir.path();
  config.os_name = "Linux";
  config.os_version = "6.1";
  // The executable is given as a function that may fail. The comparison below therefore calls it,
  // and an error result would not equal the path.
  config.executable = []() -> tl::expected<std::filesystem::path, std::string> { return "/opt/tarvik/bin/tarvik"; };
  AgentOrchestrator orchestrator(config, events.sender, actions.receiver);

  ASSERT_TRUE(orchestrator.subagents);
  const auto& options = orchestrator.subagents->options();
  EXPECT_EQ(options.os_name, "Linux");
  EXPECT_EQ(options.os_version, "6.1");
  ASSERT_TRUE(options.executable);
  EXPECT_EQ(options.executable(), std::filesystem::path("/opt/tarvik/bin/tarvik"));
  // The test configures no source for the date, so the orchestrator has to supply one, and it must
  // agree with the UTC day.
  ASSERT_TRUE(options.today);
  EXPECT_EQ(options.today(), support::today_utc());
  for (const bool primary : {true, false}) {
    const auto inputs = orchestrator.turn_inputs("a1", {}, config, orchestrator.session, {}, primary);
    EXPECT_EQ(inputs.subagents, orchestrator.subagents) << (primary ? "primary" : "background");
  }
}

TEST(ParsePermissionMode, KnowsItsWordsInAnyCase) {
  // Short forms and full words are both accepted in any case, but the hyphen counts: "Read-Only"
  // is known and "read only" is not. An unknown or empty word gives no mode, not a default one, so
  // the caller can tell a mistake from a choice.
  const std::pair<const char*, std::optional<runtime::PermissionMode>> cases[] = {
      {"RO", runtime::PermissionMode::ReadOnly},          {"Read-Only", runtime::PermissionMode::ReadOnly},
      {"default", runtime::PermissionMode::Prompt},      {"WS", runtime::PermissionMode::WorkspaceWrite},
      {"yolo", runtime::PermissionMode::DangerFullAccess}, {"allow-all", runtime::PermissionMode::Allow},
      {"read only", std::nullopt},                        {"", std::nullopt},
  };
  for (const auto& [word, mode] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse_permission_mode(word), mode);
  }
}

TEST(ResolvePrimaryRequest, RoutesOrTakesTheOverride) {
  Fixture f;
  // The prompt is routed as a code task, whose high effort gives the budget of 32000. The model is
  // still m1 because a fresh orchestrator uses the configured model for all tiers.
  const auto routed = f.orchestrator.resolve_primary_request("fix the bug in the parser", std::nullopt, std::nullopt);
  EXPECT_EQ(routed.model, "m1");
  EXPECT_EQ(routed.thinking_budget, 32000u);
  EXPECT_EQ(routed.prompt, "fix the bug in the parser");
  // An explicit model bypasses the router, so no budget comes with it; routed, "hello" would count
  // as code and get one.
  const auto overridden = f.orchestrator.resolve_primary_request("hello", std::nullopt, std::string("other"));
  EXPECT_EQ(overridden.model, "other");
  EXPECT_FALSE(overridden.thinking_budget);
}

TEST(AugmentPrompt, ContextFilesComeFirstCutAtTheLimit) {
  Fixture f;
  const auto big = f.dir.path() / "big.txt";
  // The last character takes two bytes, so the file is one byte over the limit and the limit falls
  // in the middle of that character. The cut has to step back to a character boundary, which
  // leaves exactly the letters before it and no broken UTF-8.
  ASSERT_TRUE(support::write_file_atomic(big, std::string(kContextFileMaxBytes - 1, 'a') + "é"));
  f.orchestrator.context_files.insert(big.string());
  // This file is not written, so reading it fails. It must add nothing to the prompt, not even an
  // empty tag.
  f.orchestrator.context_files.insert((f.dir.path() / "gone.txt").string());
  const auto prompt = f.orchestrator.augment_prompt_with_context("task");
  const std::string expected = "<context_file path=\"" + big.string() + "\">\n" + std::string(kContextFileMaxBytes - 1, 'a') +
                               "...\n[truncated — file exceeds 100KB]\n</context_file>\n\ntask";
  EXPECT_EQ(prompt, expected);
}

TEST(Sidebar, AFreshOrchestratorShowsTheDefaultRouting) {
  Fixture f;
  // The builder gets references to the guarded values, so all three locks are held until the test
  // ends.
  std::lock_guard registry_lock(f.orchestrator.registry->mu);
  std::lock_guard follow_lock(f.orchestrator.follow_up->mu);
  std::lock_guard sidebar_lock(f.orchestrator.sidebar->mu);
  const auto event = build_sidebar_update_event(f.orchestrator.registry->value, f.orchestrator.follow_up->value,
                                                f.orchestrator.sidebar->value);
  // The whole text is compared, so a renamed key, a changed order or a new field fails here. All
  // four categories name m1 and differ only in their tier.
  EXPECT_EQ(events::write_ui_event(event),
            R"({"type":"sidebar_update","agents":[],"files":[],"plans":[],"routing":{"code":{"model":"m1","tier":"capable"},)"
            R"("explore":{"model":"m1","tier":"fast"},"research":{"model":"m1","tier":"balanced"},"write":{"model":"m1","tier":"balanced"}},)"
            R"("activity":{"backgroundTasks":0,"creditBalance":"","mcpServers":0,"toolCallCount":0}})");
}

TEST(Sidebar, RowsSortByIdAndCountRunningBackgroundAgents) {
  registry::AgentRegistry registry;
  const auto primary = registry.create_agent(events::AgentType::Primary, "main task", std::nullopt);
  registry.set_status(primary, events::AgentStatus::Running);
  // The primary took agent-1, so these nine become agent-2 to agent-10.
  for (int i = 0; i < 9; ++i) registry.create_agent(events::AgentType::Explore, "look", std::nullopt);
  registry.set_status("agent-2", events::AgentStatus::Completed);
  registry.set_status("agent-3", events::AgentStatus::Running);
  steering::PrimaryFollowUpState follow_up;
  ASSERT_TRUE(follow_up.enqueue({"p", "p", "m", std::nullopt}));
  ASSERT_TRUE(follow_up.enqueue({"q", "q", "m", std::nullopt}));
  const auto event = build_sidebar_update_event(registry, follow_up, SidebarSnapshot{});
  ASSERT_EQ(event.agents.size(), 10u);
  EXPECT_EQ(event.agents[0]["agentId"], "agent-1");
  // Ids sort as text, not by number, so agent-10 comes before agent-2.
  EXPECT_EQ(event.agents[1]["agentId"], "agent-10");
  EXPECT_EQ(event.agents[0]["taskSummary"], "main task [2 queued]");
  // Agents that have not started count as well: agent-3 is running and the seven from agent-4 to
  // agent-10 are still pending, which makes 8.
  EXPECT_EQ(event.activity["backgroundTasks"], 8);  // agent-2 completed, the primary not counted
}

TEST(Sidebar, ContextFilesAreListedByPath) {
  Fixture f;
  // Given in reverse order, so the sorted result below cannot be an accident of insertion.
  f.orchestrator.context_files = {"b.md", "a.md"};
  f.orchestrator.sync_sidebar_snapshot();
  const auto& files = f.orchestrator.sidebar->value.files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].dump(), R"({"action":"added","path":"a.md"})");
  EXPECT_EQ(files[1].dump(), R"({"action":"added","path":"b.md"})");
}

TEST(Sidebar, AClosedChannelMakesTheEmissionANoOp) {
  // Full as well as closed: a send that waited for room would never return.
  auto ends = support::make_channel<events::UiEvent>(1);
  // The only slot has to be filled before the close, because a closed channel refuses further
  // sends, as the end of the test shows.
  ASSERT_TRUE(ends.sender.send(events::SystemMessage{"earlier", "info"}));
  ends.receiver.close();
  auto registry = make_shared_guarded<registry::AgentRegistry>();
  auto follow_up = make_shared_guarded<steering::PrimaryFollowUpState>();
  auto sidebar = make_shared_guarded<SidebarSnapshot>();
  registry->value.create_agent(events::AgentType::Primary, "task", std::nullopt);

  // Returning at all is the main result here.
  emit_sidebar_update_blocking(ends.sender, registry, follow_up, sidebar);

  EXPECT_TRUE(ends.sender.is_closed());
  EXPECT_FALSE(ends.sender.send(events::SystemMessage{"later", "info"}));
  // Nothing is left locked, and what was read is unchanged.
  for (std::mutex* mu : {&registry->mu, &follow_up->mu, &sidebar->mu}) {
    ASSERT_TRUE(mu->try_lock());
    mu->unlock();
  }
  EXPECT_EQ(build_sidebar_update_event(registry->value, follow_up->value, sidebar->value).agents.size(), 1u);
}

}  // namespace
}  // namespace orchestrator
