#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "events/ui_event.hpp"
#include "orchestrator/registry.hpp"
#include "orchestrator/shared.hpp"
#include "orchestrator/sidebar.hpp"
#include "orchestrator/steering.hpp"
#include "support/sync.hpp"

// What the adapters of one worker attempt (model client, tool executor,
// permission prompter, scheduler observer) share, and how they talk to the
// front end.
namespace orchestrator::worker {

/// How long a worker waits on others. Fixed in production; tests shorten
/// them.
struct WorkerLimits {
  /// Silence of the model stream that fails the model call.
  std::chrono::milliseconds stream_idle{30'000};
  /// Wait for a permission answer or an ask-user answer.
  std::chrono::milliseconds user_wait{120'000};
};

/// Tool-call ids announced by the model client and not yet claimed by the
/// executor, oldest first.
using CallIdList = Shared<std::deque<std::string>>;

struct WorkerLink {
  std::string agent_id;
  support::Sender<events::UiEvent> ui_tx;
  Shared<registry::AgentRegistry> registry;
  /// Both set for the primary agent only; null for background agents.
  Shared<steering::PrimaryFollowUpState> follow_up;
  Shared<SidebarSnapshot> sidebar;
  CallIdList call_ids = make_shared_guarded<std::deque<std::string>>();
  /// Set when the agent is cancelled; the worker stops at its next model
  /// call and stores nothing back.
  support::CancelFlag cancel;
  WorkerLimits limits;

  /// Sends waiting for room; a closed channel drops the event with the line
  /// "[worker] TUI channel closed — event dropped" on stderr.
  void send(events::UiEvent event) const;
  /// Sends waiting for room; a closed channel drops the event silently.
  void send_quiet(events::UiEvent event) const { ui_tx.send(std::move(event)); }
  /// Waits for room only while the agent runs: once it is cancelled, or
  /// the channel closes, the event is dropped. For output that a running
  /// child produces, whose reader must get back to watching for the cancel
  /// even when the front end has stopped reading.
  void send_while_running(const events::UiEvent& event) const;
  /// Never waits: a full or closed channel drops the event.
  void offer(events::UiEvent event) const { ui_tx.try_send(std::move(event)); }

  /// After a tool call: marks the tool boundary and, for the primary agent,
  /// sends the sidebar.
  void mark_tool_boundary() const;
};

/// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t epoch_millis();

}  // namespace orchestrator::worker
