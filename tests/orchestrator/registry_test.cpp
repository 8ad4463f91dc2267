/*
 * Exercises the bookkeeping of agents and of the prompts that wait for an answer. Each test builds
 * its own registry, so ids start again at agent-1 and no state passes between tests. Agents are
 * created first and then changed through their id. Prompts use a oneshot pair: the sender is
 * registered under a request id, and resolving that id hands the answer to the receiver the test
 * kept. Where the result is a warning and not a value, stderr is captured around the resolve
 * calls.
 */
#include "orchestrator/registry.hpp"

#include <gtest/gtest.h>

namespace orchestrator::registry {
namespace {

using events::AgentStatus;
using events::AgentType;

TEST(AgentRegistry, IdsCountFromOneWhateverTheType) {
  AgentRegistry registry;
  // Without a Primary agent there is no primary id; the Explore agent created next does not become
  // one, so the later answer is agent-2.
  EXPECT_FALSE(registry.primary_agent_id());
  EXPECT_EQ(registry.create_agent(AgentType::Explore, "a", std::nullopt), "agent-1");
  EXPECT_EQ(registry.create_agent(AgentType::Primary, "b", std::nullopt), "agent-2");
  EXPECT_EQ(registry.create_agent(AgentType::General, "c", "agent-2"), "agent-3");
  EXPECT_EQ(registry.primary_agent_id(), "agent-2");
  const auto* third = registry.get("agent-3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, AgentStatus::Pending);
  EXPECT_EQ(third->parent_id, "agent-2");
  EXPECT_EQ(third->task, "c");
  EXPECT_FALSE(registry.get("agent-4"));
}

TEST(AgentRegistry, UnknownIdsChangeNothing) {
  AgentRegistry registry;
  const auto id = registry.create_agent(AgentType::Primary, "task", std::nullopt);
  // The three calls on an id nobody created must neither fail nor add an entry, which the size of
  // 1 shows.
  registry.set_status("agent-9", AgentStatus::Failed);
  registry.set_task("agent-9", "other");
  registry.abort_agent("agent-9");
  EXPECT_EQ(registry.agents().size(), 1u);
  registry.set_status(id, AgentStatus::Running);
  registry.set_task(id, "new");
  EXPECT_EQ(registry.get(id)->status, AgentStatus::Running);
  EXPECT_EQ(registry.get(id)->task, "new");
}

TEST(AgentRegistry, AbortCancelsTheStoredHandleOnly) {
  AgentRegistry registry;
  const auto id = registry.create_agent(AgentType::General, "t", std::nullopt);
  registry.set_status(id, AgentStatus::Running);
  TaskHandle replaced;
  TaskHandle current;
  // The second handle displaces the first. The registry works through what it was given here, yet
  // the test's own object sees the cancellation, so the two share their state.
  registry.set_handle(id, replaced);
  registry.set_handle(id, current);
  registry.abort_agent(id);
  EXPECT_TRUE(current.is_cancelled());
  EXPECT_FALSE(replaced.is_cancelled());  // dropped, not stopped
  EXPECT_EQ(registry.get(id)->status, AgentStatus::Running);
  // The handle is gone: a second abort finds nothing.
  registry.abort_agent(id);
}

TEST(AgentRegistry, PermissionAnswerReachesItsWaiterOnce) {
  AgentRegistry registry;
  auto [sender, receiver] = support::make_oneshot<events::PermissionDecision>();
  registry.register_permission("perm-1", std::move(sender));
  // The capture spans all three answers, so the empty text shows that an unknown id and a second
  // answer both pass silently.
  testing::internal::CaptureStderr();
  registry.resolve_permission("perm-0", events::DenyTool{});  // never registered
  registry.resolve_permission("perm-1", events::AllowWithArgs{nlohmann::json{{"x", 1}}});
  registry.resolve_permission("perm-1", events::DenyTool{});  // already answered
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto got = receiver.try_recv();
  ASSERT_EQ(got.status, support::RecvStatus::Received);
  ASSERT_TRUE(std::holds_alternative<events::AllowWithArgs>(*got.value));
  EXPECT_EQ(std::get<events::AllowWithArgs>(*got.value).new_args, (nlohmann::json{{"x", 1}}));
}

TEST(AgentRegistry, SecondAskUserRegistrationClosesTheFirst) {
  AgentRegistry registry;
  auto first = support::make_oneshot<std::string>();
  auto second = support::make_oneshot<std::string>();
  registry.register_ask_user("ask-1", std::move(first.sender));
  registry.register_ask_user("ask-1", std::move(second.sender));
  // Replacing the entry destroys the first sender, so its waiter learns that no answer will come
  // and need not wait for ever.
  EXPECT_EQ(first.receiver.try_recv().status, support::RecvStatus::Closed);
  registry.resolve_ask_user("ask-1", "blue");
  EXPECT_EQ(second.receiver.try_recv().value, "blue");
}

TEST(AgentRegistry, AnswerForAGoneWaiterIsReported) {
  AgentRegistry registry;
  {
    // This receiver dies with the block while its sender stays registered, which leaves an entry
    // whose waiter is gone.
    auto [sender, receiver] = support::make_oneshot<std::string>();
    registry.register_ask_user("ask-1", std::move(sender));
  }
  auto [sender, receiver] = support::make_oneshot<events::PermissionDecision>();
  registry.register_permission("perm-1", std::move(sender));
  { auto gone = std::move(receiver); }
  testing::internal::CaptureStderr();
  registry.resolve_ask_user("ask-1", "late");
  registry.resolve_permission("perm-1", events::AllowTool{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[registry] AskUser response dropped — worker thread may have been cancelled\n"
            "[registry] Permission response dropped — worker thread may have been cancelled\n");
}

}  // namespace
}  // namespace orchestrator::registry
