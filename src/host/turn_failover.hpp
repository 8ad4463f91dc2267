#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "api/failover.hpp"
#include "host/provider_execution.hpp"

// One conversation turn run through provider failover, the same way for the
// orchestrator's workers and the HTTP server: the caller builds the turn's
// engine once, and every attempt runs on it with the next candidate's
// client. Only the notices' wording differs between front ends.
namespace host {

/// Each execution of a turn is tried this many times.
inline constexpr std::uint32_t kTurnAttemptsPerExecution = 3;

/// Whose wording a failover notice takes (see api/failover.hpp).
enum class FailoverWording { Worker, Server };

/// Told of each retry and each switch to the next execution: the attempt
/// that failed, and the notice as the front end words it.
using FailoverNotify = std::function<void(const api::FailoverAttempt&, api::FailoverNotice)>;

/// Runs `attempt(execution)`, which returns a tl::expected whose failure
/// has a `message`, over `executions` in order, each up to
/// kTurnAttemptsPerExecution times; `notify` hears of every retry and
/// switch. The first success, or the failure of the attempt that ended the
/// run (a failure failover does not retry ends it at once).
template <class AttemptFn>
auto run_turn_with_failover(const std::vector<ResolvedProviderExecution>& executions, FailoverWording wording,
                            const FailoverNotify& notify, AttemptFn&& attempt) {
  const auto tell = [&](const api::FailoverAttempt& at, const auto& failure, bool switching) {
    if (!notify) return;
    if (wording == FailoverWording::Worker) {
      notify(at, switching ? api::worker_switch_notice(at, failure.message) : api::worker_retry_notice(at, failure.message));
    } else {
      notify(at, switching ? api::server_switch_notice(at, failure.message) : api::server_retry_notice(at, failure.message));
    }
  };
  return api::run_with_failover(
      executions, kTurnAttemptsPerExecution,
      [&](ResolvedProviderExecution execution, const api::FailoverAttempt&) { return attempt(std::move(execution)); },
      [&](const api::FailoverAttempt& at, const auto& failure) { tell(at, failure, false); },
      [&](const api::FailoverAttempt& at, const auto& failure) { tell(at, failure, true); });
}

}  // namespace host
