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

#include "engine/conversation.hpp"
#include "host/provider_execution.hpp"
#include "server/sessions.hpp"
#include "server/state.hpp"
#include "support/sync.hpp"

namespace support {
class ThreadPool;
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
  bool hosted = false;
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

/// The directory a session's turn works in: the tenant's workspace, or the
/// session's relative working directory under it when that stays inside.
/// Both are created.
std::filesystem::path chat_workspace(const TurnEnvironment& env, std::string_view user_id, std::string_view cwd);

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

/// Runs the turn of `record` (its user message already last) through the
/// executions, three attempts each, publishing on `sender`. Blocks.
TurnOutcome run_session_turn_with_failover(const AppState& state, const TurnEnvironment& env,
                                           const SessionRecord& record,
                                           const std::vector<host::ResolvedProviderExecution>& executions,
                                           const EventSender& sender, std::optional<std::uint32_t> thinking,
                                           support::CancelFlag cancel);

/// The pool server turns run on, with what they share. Destroying it stops
/// the waits of finished turns and joins every turn still running.
class TurnRuntime {
 public:
  TurnRuntime(TurnEnvironment env, std::size_t workers);
  ~TurnRuntime();
  TurnRuntime(const TurnRuntime&) = delete;
  TurnRuntime& operator=(const TurnRuntime&) = delete;

  const TurnEnvironment& env() const { return env_; }
  /// Set when the server shuts down.
  const support::CancelFlag& stopping() const { return stopping_; }
  bool submit(std::function<void()> task) const;

 private:
  TurnEnvironment env_;
  support::CancelFlag stopping_;
  std::unique_ptr<support::ThreadPool> pool_;
};

}  // namespace server
