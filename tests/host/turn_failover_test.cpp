#include "host/turn_failover.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace host {
namespace {

// What the model says to each call, in order, across every attempt's
// client: "" answers, any other text fails the call with that text.
struct Replies {
  std::vector<std::string> outcomes;
  std::size_t next = 0;
};

// Fifty characters: one window of the loop guard's text watch.
const std::string kWindow(50, 'w');

// One attempt's model client, which, as the front ends' do, counts the call
// in the turn's loop guard and watches the text it streams before the
// reply's fate is known.
class ScriptedClient : public runtime::ApiClient {
 public:
  ScriptedClient(Replies& replies, std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop)
      : replies_(replies), loop_(std::move(loop)) {}

  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest&) override {
    if (loop_) {
      for (const auto& check : {loop_->turn_started(), loop_->check_content(kWindow)}) {
        if (check.stop()) {
          return tl::make_unexpected(runtime::RuntimeError{runtime::loop_detection::loop_failure_text(check)});
        }
      }
    }
    const std::string outcome = replies_.outcomes.at(replies_.next++);
    if (!outcome.empty()) return tl::make_unexpected(runtime::RuntimeError{outcome});
    return std::vector<runtime::AssistantEvent>{runtime::TextDelta{kWindow}, runtime::MessageStop{}};
  }

 private:
  Replies& replies_;
  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop_;
};

std::vector<ResolvedProviderExecution> executions(std::size_t count) {
  std::vector<ResolvedProviderExecution> out;
  const api::AuthSource auth{api::AuthSource::ApiKey{"test-key"}};
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"model-" + std::to_string(i), api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, auth),
                   api::ProviderKind::Tarvik});
  }
  return out;
}

struct TurnRun {
  std::vector<std::string> results;   // per model call: "ok" or the failure
  std::vector<std::string> notices;   // as the server words them
  std::vector<std::string> attempts;  // "model@attempt" of each client made
  std::string last_model;
};

TurnRun run(std::size_t candidates, std::vector<std::string> outcomes, std::size_t calls,
        std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop = nullptr) {
  const auto list = executions(candidates);
  Replies replies{std::move(outcomes)};
  TurnRun out;
  const FailoverNotify notify = [&](const api::FailoverAttempt&, api::FailoverNotice notice) {
    out.notices.push_back(notice.text);
  };
  const AttemptClientMaker make = [&](const ResolvedProviderExecution& execution, const api::FailoverAttempt& at) {
    out.attempts.push_back(execution.model + "@" + std::to_string(at.attempt));
    return std::make_unique<ScriptedClient>(replies, loop);
  };
  run_turn_with_failover(
      list, FailoverWording::Server, notify, make,
      [&](FailoverTurnClient& client) {
        for (std::size_t i = 0; i < calls; ++i) {
          auto events = client.stream(runtime::ApiRequest{});
          out.results.push_back(events ? "ok" : events.error().message);
        }
        out.last_model = client.execution().model;
        return 0;
      },
      loop);
  return out;
}

// A turn's attempts are counted across its model calls: a call that
// answers leaves the count as it was, the next failure is the next attempt,
// and a failure that is not a failover error ends the call at once.
TEST(FailoverTurn, AttemptsAreTheTurnsNotEachCalls) {
  struct Case {
    const char* name;
    std::size_t candidates;
    std::vector<std::string> outcomes;
    std::size_t calls;
    std::vector<std::string> results;
    std::vector<std::string> attempts;
    std::size_t notices;
    std::string last_model;
  };
  const Case cases[] = {
      {"the third failure on the only candidate ends the call", 1, {"", "503", "", "503", "503"}, 3,
       {"ok", "ok", "503"}, {"model-0@1", "model-0@2", "model-0@3"}, 2, "model-0"},
      {"the third failure moves to the next candidate", 2, {"", "429", "429", "429", ""}, 2,
       {"ok", "ok"}, {"model-0@1", "model-0@2", "model-0@3", "model-1@1"}, 3, "model-1"},
      {"a failure failover does not retry ends the call", 2, {"", "cancelled by user"}, 2,
       {"ok", "cancelled by user"}, {"model-0@1"}, 0, "model-0"},
      {"a failure before any call answered is retried", 1, {"timed out", ""}, 1,
       {"ok"}, {"model-0@1", "model-0@2"}, 1, "model-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnRun got = run(c.candidates, c.outcomes, c.calls);
    EXPECT_EQ(got.results, c.results);
    EXPECT_EQ(got.attempts, c.attempts);
    EXPECT_EQ(got.notices.size(), c.notices);
    EXPECT_EQ(got.last_model, c.last_model);
  }
  const TurnRun switched = run(2, {"", "429", "429", "429", ""}, 2);
  ASSERT_EQ(switched.notices.size(), 3u);
  EXPECT_EQ(switched.notices[0].rfind("provider `tarvik` attempt 1/3 failed: 429", 0), 0u) << switched.notices[0];
  EXPECT_EQ(switched.notices[1].rfind("provider `tarvik` attempt 2/3 failed: 429", 0), 0u) << switched.notices[1];
  EXPECT_EQ(switched.notices[2].rfind("provider `tarvik` failed after attempt 3/3; switching to `tarvik`", 0), 0u)
      << switched.notices[2];
}

// A call that failed and is asked again counts once in the loop guard: as
// one model call, and by the text of the reply that was kept, not of those
// that failed.
TEST(FailoverTurn, AFailedCallAskedAgainCountsOnceInTheLoopGuard) {
  auto loop = std::make_shared<runtime::loop_detection::SharedLoopDetector>(
      runtime::loop_detection::LoopLimits{/*content_threshold=*/2, /*max_turns=*/2});
  const TurnRun got = run(1, {"503", "stream error: cut", ""}, 1, loop);
  EXPECT_EQ(got.results, std::vector<std::string>{"ok"});
  EXPECT_EQ(got.notices.size(), 2u);
  EXPECT_EQ(loop->snapshot().turn_count(), 1u);
}

}  // namespace
}  // namespace host
