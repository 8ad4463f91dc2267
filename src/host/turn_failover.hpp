#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "api/failover.hpp"
#include "engine/conversation.hpp"
#include "engine/loop_detection.hpp"
#include "host/provider_execution.hpp"

// One conversation turn run through provider failover, the same way for the
// orchestrator's workers, the HTTP server's turns and its hosted skill runs:
// the caller builds the turn's engine, tool executor and conversation once,
// and runs the turn once. What fails over is the model call: a call that
// fails with a failover error is asked again, on the same execution or the
// next, with the session as it stands. The tool calls that ran before it
// stay done (in the session and in the request asked again) and never run
// again; a failed reply, half streamed or not, is never kept and none of
// its tool calls runs. Only the notices' wording differs between front ends.
namespace host {

/// Each execution of a turn is tried this many times.
inline constexpr std::uint32_t kTurnAttemptsPerExecution = 3;

/// Whose wording a failover notice takes (see api/failover.hpp).
enum class FailoverWording { Worker, Server };

/// Told of each retry and each switch to the next execution: the attempt
/// that failed, and the notice as the front end words it.
using FailoverNotify = std::function<void(const api::FailoverAttempt&, api::FailoverNotice)>;

/// The front end's model client for one attempt on an execution. Called
/// once as the turn makes its first model call and again at each retry or
/// switch, so every attempt starts with a client of its own.
using AttemptClientMaker =
    std::function<std::unique_ptr<runtime::ApiClient>(const ResolvedProviderExecution&, const api::FailoverAttempt&)>;

/// The model client a failover turn runs on. Its attempts are the turn's:
/// counted across all the turn's model calls, kTurnAttemptsPerExecution on
/// each execution, so a call that answers leaves the count where it was and
/// the next failure is the next attempt. A failure that is not a failover
/// error, or the last attempt's, is the call's (and so the turn's) failure,
/// unchanged.
class FailoverTurnClient final : public runtime::ApiClient {
 public:
  /// `executions` must outlive the client. With `loop`, a failed call that
  /// is asked again counts for nothing in that detector: neither as a model
  /// call nor by the text it streamed.
  FailoverTurnClient(const std::vector<ResolvedProviderExecution>& executions, FailoverWording wording,
                     FailoverNotify notify, AttemptClientMaker make,
                     std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop = nullptr);

  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override;

  /// The execution of the current attempt: the one that served the last
  /// call, or failed it for good.
  const ResolvedProviderExecution& execution() const { return executions_[cursor_.index()]; }

 private:
  void tell(const api::FailoverAttempt& at, const std::string& failure, bool switching) const;

  const std::vector<ResolvedProviderExecution>& executions_;
  FailoverWording wording_;
  FailoverNotify notify_;
  AttemptClientMaker make_;
  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop_;
  api::FailoverCursor cursor_;
  std::unique_ptr<runtime::ApiClient> client_;
};

/// Runs the turn `run(FailoverTurnClient&)` once, on a failover client over
/// `executions` (see FailoverTurnClient), and returns what it returns. The
/// caller checks that `executions` is not empty.
template <class RunFn>
auto run_turn_with_failover(const std::vector<ResolvedProviderExecution>& executions, FailoverWording wording,
                            FailoverNotify notify, AttemptClientMaker make, RunFn&& run,
                            std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop = nullptr) {
  FailoverTurnClient client(executions, wording, std::move(notify), std::move(make), std::move(loop));
  return run(client);
}

}  // namespace host
