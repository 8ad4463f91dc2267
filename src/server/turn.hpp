#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/skill_definition.hpp"
#include "config/user_settings_files.hpp"
#include "engine/conversation.hpp"
#include "host/provider_execution.hpp"
#include "server/http.hpp"
#include "server/skill_catalog.hpp"
#include "server/sessions.hpp"
#include "server/state.hpp"
#include "server/tenant_queue.hpp"
#include "server/turn_folder.hpp"
#include "support/beneath.hpp"
#include "support/sync.hpp"

namespace tools {
class GlobalToolRegistry;
}

// One conversation turn of a stored session, run on the server: the tenant's
// workspace, the engine built for it, the model client and tool executor that
// publish what happens on the session's channel, and provider failover.
namespace server {

/// What every turn of one server shares.
struct TurnEnvironment {
  /// The server's configuration home: tenant workspaces live under
  /// "workspaces" there.
  std::filesystem::path config_home;
  /// Its "workspaces" by name and by real path, resolved once as the server
  /// starts.
  WorkspacesRoot workspaces;
  bool hosted = false;
  /// The folder the server holds as its own, where the operator's hooks
  /// start; none: the folder the process holds.
  std::shared_ptr<const support::Beneath> own_folder;
  /// A local server's own folder by the name its sessions without `cwd`
  /// store: the operator's path, not a tenant's text, so it is mirrored
  /// name by name as it is. Empty in hosted mode.
  std::string own_folder_name;
  /// The operator's own settings files as the server read them when it
  /// started: a hosted turn is built from this copy, so no turn of a tenant
  /// opens a file in the operator's configuration home or HOME. None: each
  /// turn reads its owner's settings as it begins (a local server).
  std::shared_ptr<const runtime::UserSettingsFiles> operator_settings;
  /// The managed configuration home as found when the server started,
  /// hidden from the texts a tenant is shown.
  std::optional<std::filesystem::path> managed_home;
  /// Its commands and skills as read then, for a hosted server's catalogues;
  /// none: each catalogue reads them as it is made (a local server).
  std::shared_ptr<const ManagedSkills> managed_skills;
  /// How long an AskUser question waits for its answer.
  std::chrono::milliseconds ask_user_timeout{std::chrono::minutes(10)};
  /// The longest silence of the model's stream, before its first event or
  /// between two, after which the model call fails.
  std::chrono::milliseconds stream_read_timeout{std::chrono::seconds(60)};
};

/// The tools a server turn may run: the fixed safe set, with "bash" and
/// "ExecuteCode" when their switches allow (on by default for a local
/// server, off by default in hosted mode).
std::set<std::string> hosted_safe_allowed_tools(bool hosted);

/// The thinking budget of an effort word or number; none for no effort.
std::optional<std::uint32_t> parse_effort_budget(const std::optional<std::string>& effort);

/// The failover candidates for `model` with the user's stored gateway
/// credential; the error text when the store fails or there is none.
tl::expected<std::vector<host::ResolvedProviderExecution>, std::string> resolve_provider_executions(
    const server_store::ServerStore& store, std::string_view user_id, std::string_view model);

/// 500 when the text names a failure, the database or the store; else 400.
int provider_resolution_status(std::string_view text);

struct TurnOutcome {
  /// The session as the turn left it (model of the execution that ran).
  SessionRecord record;
  tl::expected<runtime::TurnSummary, std::string> result;
};

/// Runs the turn of `record` (its user message already last), publishing on
/// `sender`. Its model calls fail over through the executions, three
/// attempts each, counted across the turn: a failed call is asked again
/// with the tool calls that ran before it kept, never run again. Blocks.
TurnOutcome run_session_turn_with_failover(const AppState& state, const TurnEnvironment& env,
                                           const SessionRecord& record,
                                           const std::vector<host::ResolvedProviderExecution>& executions,
                                           const EventSender& sender, std::optional<std::uint32_t> thinking,
                                           support::CancelFlag cancel);

/// A turn outside any stored conversation, as a hosted skill runs: a fresh
/// conversation that starts with `user_message`, in `workspace`, publishing
/// on the channel of `session_id`.
struct SideTurn {
  std::string session_id;
  std::string conversation_id;
  std::string user_id;
  std::filesystem::path workspace;
  /// The skills the turn's Skill tool sees.
  std::vector<runtime::SkillDefinition> visible_skills;
  /// The tools the turn may run, picked from the built registry; its error
  /// ends the turn. None: no tool runs but AskUser.
  std::function<tl::expected<std::set<std::string>, std::string>(const tools::GlobalToolRegistry&)> choose_tools;
  /// Sections after the built system prompt.
  std::vector<std::string> extra_system_prompt;
  std::optional<std::uint32_t> thinking;
  /// Sightings of one window of streamed text that count as a loop, and the
  /// model calls of the turn.
  std::size_t loop_content_threshold = 30;
  std::uint32_t max_model_calls = 100;
  runtime::ConversationMessage user_message;
};

/// Runs `side`, publishing on `sender`, its model calls failing over
/// through the executions as a session's turn does (without notices). Only
/// `cancel` stops it: the session's cancel route does not reach it, and an
/// AskUser question is shown but cannot be answered, so it waits out its
/// time limit. The turn's summary, or the text of what failed. Blocks.
tl::expected<runtime::TurnSummary, std::string> run_side_turn(
    const AppState& state, const TurnEnvironment& env, const SideTurn& side,
    const std::vector<host::ResolvedProviderExecution>& executions, const EventSender& sender,
    support::CancelFlag cancel);

/// The workers server turns run on, shared fairly between tenants in hosted
/// mode, with what the turns share. Destroying it stops the waits of
/// finished turns, runs the turns still queued and joins them.
/// The answer to a request its tenant's queue has no room for: 429 with
/// Retry-After.
Response queue_full_response();
/// The answer to a request `TurnRuntime::reserve` refused: the 429 above,
/// or 503 while the server shuts down.
Response queue_refusal_response(QueueRefusal refusal);

class TurnRuntime {
 public:
  /// A tenant has at most `max_waiting` turns waiting for a worker.
  TurnRuntime(TurnEnvironment env, std::size_t workers, std::size_t max_waiting = kQueuedRequestsPerTenant);
  ~TurnRuntime();
  TurnRuntime(const TurnRuntime&) = delete;
  TurnRuntime& operator=(const TurnRuntime&) = delete;

  const TurnEnvironment& env() const { return env_; }
  /// Set when the server shuts down.
  const support::CancelFlag& stopping() const { return stopping_; }
  /// Queues `task` behind `tenant`'s earlier turns; the ticket `withdraw`
  /// takes, or why it was refused (shutting down, the tenant's queue full).
  /// A task whose `cancel` is set before it starts never runs.
  tl::expected<std::uint64_t, QueueRefusal> submit(std::string tenant, std::function<void()> task,
                                                   support::CancelFlag cancel = support::CancelFlag()) const;
  /// A place in `tenant`'s queue taken before the request stores anything:
  /// refused (full, or shutting down) while nothing is stored yet, and
  /// filled by `queue_session_turn` once the request's work is stored.
  tl::expected<TenantQueue::Place, QueueRefusal> reserve(std::string tenant) const;
  /// Queues `task` in a place `reserve` gave; never refused.
  std::uint64_t fill(TenantQueue::Place place, std::function<void()> task,
                     support::CancelFlag cancel = support::CancelFlag()) const;
  /// Drops a queued task that has not started; false when it has.
  bool withdraw(std::uint64_t ticket) const;

 private:
  TurnEnvironment env_;
  support::CancelFlag stopping_;
  std::unique_ptr<TenantQueue> queue_;
};

/// A turn that holds its session from the moment it is admitted, while it
/// waits for a worker and while it runs: the session reads "running", a
/// message to it is refused (409), the listing never takes it for
/// interrupted, and the session's cancel and delete routes reach the turn
/// through `cancel`.
struct SessionTurn {
  std::string session_id;
  support::CancelFlag cancel;
  /// Names the turn's running mark and its entry among the turn tasks.
  std::uint64_t entry = 0;
};

/// A claimed session, released (`release_session`) when the last copy
/// goes: a turn's task that is dropped unrun lets go of its session too.
using SessionHold = std::shared_ptr<const SessionTurn>;

/// Where the session a turn claims comes from. A session the request made
/// for this run (a chat, a skill run) is visible to its cancel and delete
/// routes from the moment it is stored, before the claim: every cancel of it
/// is this run's. A session that was there before (a message) may carry a
/// cancel meant for an earlier turn.
enum class SessionOrigin { kExisting, kMadeForThisRun };

/// Marks the session running for a new turn and registers the turn; null
/// when a turn holds the session already. On an existing session a cancel
/// that came before the claim was meant for an earlier turn and is
/// forgotten; on one made for this run it stops the run.
SessionHold claim_session(const AppState& state, std::string session_id,
                          SessionOrigin origin = SessionOrigin::kExisting);

/// Lets go of the session: the turn's task entry and, while it is still
/// this turn's, the running mark (a cancel or delete has cleared it already,
/// and a newer turn may hold it by now). Repeating it does nothing.
void release_session(const AppState& state, const SessionTurn& turn);

/// Queues `task` as the next turn in the place taken for it, in such a way
/// that a cancel or delete of the session takes it out of the queue while
/// it waits (it never runs). Never refused: the place was.
void queue_session_turn(const AppState& state, const std::shared_ptr<TurnRuntime>& turns, TenantQueue::Place place,
                        const SessionTurn& turn, std::function<void()> task);

}  // namespace server
