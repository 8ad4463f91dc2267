/*
 * Runs a turn's model calls with retries. `stream` asks the current client and, when that fails,
 * lets `cursor_` decide whether to end, try the same execution again or move to the next. Cursor
 * and client outlive the call, so a later call of the turn goes on with the client and the attempt
 * count the last one left.
 */
#include "host/turn_failover.hpp"

#include <optional>
#include <string>

namespace host {

FailoverTurnClient::FailoverTurnClient(const std::vector<ResolvedProviderExecution>& executions,
                                       FailoverWording wording, FailoverNotify notify, AttemptClientMaker make,
                                       std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop)
    : executions_(executions),
      wording_(wording),
      notify_(std::move(notify)),
      make_(std::move(make)),
      loop_(std::move(loop)),
      cursor_(executions.size(), kTurnAttemptsPerExecution) {}

void FailoverTurnClient::tell(const api::FailoverAttempt& at, const std::string& failure, bool switching) const {
  if (!notify_) return;
  if (wording_ == FailoverWording::Worker) {
    notify_(at, switching ? api::worker_switch_notice(at, failure) : api::worker_retry_notice(at, failure));
  } else {
    notify_(at, switching ? api::server_switch_notice(at, failure) : api::server_retry_notice(at, failure));
  }
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> FailoverTurnClient::stream(
    const runtime::ApiRequest& request) {
  if (executions_.empty()) {
    return tl::make_unexpected(runtime::RuntimeError{std::string(api::kNoFailoverCandidates)});
  }
  for (;;) {
    const ResolvedProviderExecution& execution = executions_[cursor_.index()];
    // Taken before `after_failure` moves the cursor on, so `tell` gets the attempt that failed,
    // not the one to come.
    const api::FailoverAttempt at = cursor_.current(execution.provider);
    if (!client_) client_ = make_(execution, at);
    // What the detector has seen before the call: a call asked again must
    // not count twice, nor the text of a reply that was never kept.
    std::optional<runtime::loop_detection::LoopDetectionService> before;
    if (loop_) before = loop_->snapshot();
    auto events = client_->stream(request);
    if (events) return events;
    const auto step = cursor_.after_failure(events.error().message);
    if (step == api::FailoverCursor::Step::End) return events;
    tell(at, events.error().message, step == api::FailoverCursor::Step::Switch);
    if (before) loop_->restore(std::move(*before));
    // Dropping the client makes the next pass build one for wherever the cursor now stands; after
    // a success it stays for the next call.
    client_.reset();
  }
}

}  // namespace host
