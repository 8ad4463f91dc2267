#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "api/provider_kind.hpp"

// Runs one unit of model work over an ordered list of prepared provider
// candidates, retrying and moving on only when the failure's text marks it
// as worth another try. The loop adds no delay: waiting between transport
// retries happens inside the gateway client.
namespace api {

/// The attempt being made, handed to the caller's functions.
struct FailoverAttempt {
  std::size_t candidate_index = 0;  // from 0
  std::size_t candidate_count = 0;
  std::uint32_t attempt = 1;  // on this candidate, from 1
  std::uint32_t max_attempts = 1;
  ProviderKind provider = ProviderKind::Tarvik;
  friend bool operator==(const FailoverAttempt&, const FailoverAttempt&) = default;
};

/// True when `text` (ASCII-lower-cased) contains one of the phrases that
/// mark a failure another attempt or candidate may get past: transient
/// transport and server failures, but also authentication, billing,
/// bad-request and unserved-model failures. False for the empty text.
bool is_retryable_failover_error_message(std::string_view text);

/// The text a failure is classified by: the failure itself when it is text,
/// else its `message` member or `message()` function.
template <class Failure>
std::string failover_failure_text(const Failure& failure) {
  if constexpr (std::is_convertible_v<const Failure&, std::string_view>) {
    return std::string(std::string_view(failure));
  } else if constexpr (requires { failure.message(); }) {
    return std::string(failure.message());
  } else {
    return std::string(failure.message);
  }
}

inline constexpr std::string_view kNoFailoverCandidates = "run_with_failover requires at least one execution candidate";

/// Where a unit of work stands on the candidate list, and what a failure
/// there leads to: another attempt on the same candidate, the next
/// candidate from its first attempt, or the end. One unit keeps one cursor
/// however many model calls it makes, so its attempts are counted as a
/// whole, not afresh for each call.
class FailoverCursor {
 public:
  /// What to do after a failure.
  enum class Step { Retry, Switch, End };

  /// `attempts_per_candidate` 0 counts as 1.
  FailoverCursor(std::size_t candidate_count, std::uint32_t attempts_per_candidate)
      : count_(candidate_count), max_attempts_(attempts_per_candidate == 0 ? 1 : attempts_per_candidate) {}

  std::size_t index() const { return index_; }
  /// The attempt being made, on a candidate of `provider`.
  FailoverAttempt current(ProviderKind provider) const { return {index_, count_, attempt_, max_attempts_, provider}; }

  /// Judges a failure of the current attempt by its text and moves on to
  /// the next attempt (Retry, Switch) or stays where it ended (End). A text
  /// that is not a failover error ends at once; so does any failure on the
  /// last attempt of the last candidate.
  Step after_failure(std::string_view text) {
    if (!is_retryable_failover_error_message(text)) return Step::End;
    if (attempt_ < max_attempts_) {
      ++attempt_;
      return Step::Retry;
    }
    if (index_ + 1 >= count_) return Step::End;
    ++index_;
    attempt_ = 1;
    return Step::Switch;
  }

 private:
  std::size_t count_;
  std::uint32_t max_attempts_;
  std::size_t index_ = 0;
  std::uint32_t attempt_ = 1;
};

/// Runs `attempt(candidate copy, FailoverAttempt)`, which returns a
/// tl::expected, on each candidate in turn, up to `attempts_per_candidate`
/// times each (0 counts as 1), and returns the first success. A failure whose
/// text is not a failover error ends the loop at once; so does any failure on
/// the last attempt of the last candidate. The failure returned is that of
/// the attempt that ended the loop, unchanged. `on_retry(attempt, failure)`
/// runs before the same candidate is tried again, `on_switch(attempt,
/// failure)` before the next candidate. Each candidate has a `provider`
/// member. An empty list is a caller's bug; it fails with
/// `kNoFailoverCandidates` as the failure, which must be constructible from
/// that text.
template <class Candidate, class AttemptFn, class RetryFn, class SwitchFn>
std::invoke_result_t<AttemptFn&, Candidate, const FailoverAttempt&> run_with_failover(
    const std::vector<Candidate>& candidates, std::uint32_t attempts_per_candidate, AttemptFn&& attempt,
    RetryFn&& on_retry, SwitchFn&& on_switch) {
  using Outcome = std::invoke_result_t<AttemptFn&, Candidate, const FailoverAttempt&>;
  using Failure = typename Outcome::error_type;
  if (candidates.empty()) {
    if constexpr (std::is_constructible_v<Failure, std::string>) {
      return tl::make_unexpected(Failure(std::string(kNoFailoverCandidates)));
    } else {
      return tl::make_unexpected(Failure{std::string(kNoFailoverCandidates)});
    }
  }
  FailoverCursor cursor(candidates.size(), attempts_per_candidate);
  for (;;) {
    const Candidate& candidate = candidates[cursor.index()];
    const FailoverAttempt current = cursor.current(candidate.provider);
    Outcome outcome = attempt(Candidate(candidate), current);
    if (outcome) return outcome;
    switch (cursor.after_failure(failover_failure_text(outcome.error()))) {
      case FailoverCursor::Step::Retry:
        on_retry(current, outcome.error());
        break;
      case FailoverCursor::Step::Switch:
        on_switch(current, outcome.error());
        break;
      case FailoverCursor::Step::End:
        return outcome;
    }
  }
}

/// A notification that does nothing, for callers that report no retries.
inline constexpr auto kNoNotice = [](const FailoverAttempt&, const auto&) {};

/// `text` cut to at most `max_chars` characters (Unicode scalar values): a
/// longer text keeps its first `max_chars` - 3 followed by "...", or its
/// first `max_chars` when that is below 4. A text that fits is copied whole.
std::string truncate_utf8(std::string_view text, std::size_t max_chars);

/// A failover notice as a front end shows it: its phase and its text.
struct FailoverNotice {
  std::string phase;
  std::string text;
  friend bool operator==(const FailoverNotice&, const FailoverNotice&) = default;
};

/// The orchestrator worker's notices (sent as status updates): phase
/// "retrying" with "tarvik retry 1/3 after <failure cut to 80>", and phase
/// "failover" with "tarvik failed after 3/3; switching to tarvik (<failure
/// cut to 72>)".
FailoverNotice worker_retry_notice(const FailoverAttempt& attempt, std::string_view failure);
FailoverNotice worker_switch_notice(const FailoverAttempt& attempt, std::string_view failure);

/// The HTTP server's notices (session events of the conversation), both in
/// phase "retrying": "provider `tarvik` attempt 1/3 failed: <failure cut to
/// 96>" and "provider `tarvik` failed after attempt 3/3; switching to
/// `tarvik` (<failure cut to 80>)".
FailoverNotice server_retry_notice(const FailoverAttempt& attempt, std::string_view failure);
FailoverNotice server_switch_notice(const FailoverAttempt& attempt, std::string_view failure);

}  // namespace api
