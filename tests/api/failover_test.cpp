/*
 * Tests when a failure justifies another attempt, the loop that retries and switches candidates,
 * and the notices that describe those steps. Classification looks only at message text. The loop
 * is driven by scripted outcomes, and its attempts and callbacks are logged so their exact order
 * can be compared. Truncation is tested alone and again through the notices, which each apply a
 * limit of their own.
 */
#include "api/failover.hpp"

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/error.hpp"

namespace {

using namespace api;

// Every phrase is placed between other text and written in varying case, so a match has to be a
// case-insensitive substring search and not a comparison of the whole message.
TEST(FailoverClassification, EveryPhraseInAnyAsciiCase) {
  const char* const phrases[] = {
      "Retryable Provider Error",
      "REQUEST TIMED OUT",
      "timed out",
      "Network Error",
      "could not connect",
      "stream error",
      "Failed After",
      "503",
      "502",
      "504",
      "429",
      "402",
      "401",
      "400",
      "Unauthorized",
      "authentication_error",
      "Invalid X-API-Key",
      "invalid api key",
      "model not supported",
      "model_not_found",
      "invalid_request_error",
      "Payment Required",
      "BILLING",
      "insufficient credit",
      "quota exceeded",
      "Rate Limit",
      "provider client",
      "no credentials configured",
  };
  for (const char* phrase : phrases) {
    SCOPED_TRACE(phrase);
    EXPECT_TRUE(is_retryable_failover_error_message(fmt::format("upstream: {}!", phrase)));
  }
}

TEST(FailoverClassification, Table) {
  struct Case {
    std::string text;
    bool failover;
  };
  // This message is not a failover error although "no credentials configured" is one of the
  // phrases above: the provider name stands between "No" and "credentials" and breaks the match.
  const ApiError missing{ApiError::MissingCredentials{"Tarvik", {"TARVIK_AUTH_TOKEN", "TARVIK_API_KEY"}}};
  // Only the text counts, so the verdict can differ from is_retryable(). An Http error with no
  // flag set is not retryable there, yet its "Network error" text matches here. A Json error does
  // not match, but once wrapped its text contains "failed after" and does.
  const Case cases[] = {
      {"", false},
      {"tool bash exited with status 1", false},
      {"status 4000 from proxy", true},  // digits inside a longer number
      {"RATE LIMIT reached", true},
      {"Rate lim\xC4\xB1t reached", false},  // dotless i only looks like an ASCII letter
      {"UNAUTHOR\xC4\xB0ZED", false},        // capital I with dot is not lower-cased to i
      {ApiError{ApiError::Http{"", true, false, false}}.message(), true},
      {ApiError{ApiError::Http{"", false, true, false}}.message(), true},
      {ApiError{ApiError::Http{"", false, false, false}}.message(), true},
      {retries_exhausted(4, ApiError{ApiError::Json{"x"}}).message(), true},
      {ApiError{ApiError::Json{"x"}}.message(), false},
      {missing.message(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_retryable_failover_error_message(c.text), c.failover);
  }
}

// The name lets the log tell candidates apart, and the default provider lets a case write just
// {"a"}.
struct Candidate {
  std::string name;
  ProviderKind provider = ProviderKind::Tarvik;
};

// The loop has to create a failure as well as read one, since for an empty candidate list it
// returns a failure with its own text.
struct Failure {
  std::string message;
};

using Outcome = tl::expected<std::string, Failure>;

// Runs the loop over `candidates` with scripted outcomes and writes down
// every attempt and notification in order.
struct ScriptedRun {
  // One outcome is taken from the front per attempt. Calling front() on an empty deque is
  // undefined, so a script needs at least as many outcomes as the loop will make attempts.
  std::deque<Outcome> script;
  std::vector<std::string> log;

  // Candidate indexes count from 0 and attempts from 1, so the first entry for candidate a with
  // three attempts reads "try a#0 1/3".
  Outcome go(const std::vector<Candidate>& candidates, std::uint32_t attempts) {
    return run_with_failover(
        candidates, attempts,
        [&](Candidate candidate, const FailoverAttempt& a) {
          EXPECT_EQ(a.candidate_count, candidates.size());
          EXPECT_EQ(a.provider, ProviderKind::Tarvik);
          log.push_back(fmt::format("try {}#{} {}/{}", candidate.name, a.candidate_index, a.attempt, a.max_attempts));
          Outcome next = script.front();
          script.pop_front();
          return next;
        },
        [&](const FailoverAttempt& a, const Failure& f) {
          // The notice carries the attempt that just failed, not the one about to start: "retry
          // 1/3" comes between "try 1/3" and "try 2/3".
          log.push_back(fmt::format("retry {}/{} {}", a.attempt, a.max_attempts, f.message));
        },
        [&](const FailoverAttempt& a, const Failure& f) {
          // The index is that of the candidate being given up, so moving from a to b logs "switch
          // #0".
          log.push_back(fmt::format("switch #{} {}/{} {}", a.candidate_index, a.attempt, a.max_attempts, f.message));
        });
  }
};

Outcome fail(const std::string& text) { return tl::make_unexpected(Failure{text}); }

// The final failure is returned without a notice, because nothing follows it. Two candidates with
// three attempts each therefore log 11 entries when all fail: 6 tries, 4 retries and 1 switch.
TEST(RunWithFailover, Scenarios) {
  const std::vector<Candidate> one = {{"a"}};
  const std::vector<Candidate> two = {{"a"}, {"b"}};
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::uint32_t attempts;
    std::deque<Outcome> script;
    Outcome result;
    std::vector<std::string> log;
  };
  // A failure that does not classify as a failover error ends the run on the spot, even with
  // attempts and candidates left. An attempt count of 0 is raised to 1, which the log shows as
  // 1/1.
  const Case cases[] = {
      {"one candidate, every attempt a network error",
       one,
       3,
       {fail("network error 1"), fail("network error 2"), fail("network error 3")},
       fail("network error 3"),
       {"try a#0 1/3", "retry 1/3 network error 1", "try a#0 2/3", "retry 2/3 network error 2", "try a#0 3/3"}},
      {"two candidates, the first exhausted",
       two,
       3,
       {fail("503 a"), fail("503 b"), fail("503 c"), Outcome("done")},
       Outcome("done"),
       {"try a#0 1/3", "retry 1/3 503 a", "try a#0 2/3", "retry 2/3 503 b", "try a#0 3/3", "switch #0 3/3 503 c",
        "try b#1 1/3"}},
      {"two candidates, every attempt fails",
       two,
       3,
       {fail("429 1"), fail("429 2"), fail("429 3"), fail("429 4"), fail("429 5"), fail("429 6")},
       fail("429 6"),
       {"try a#0 1/3", "retry 1/3 429 1", "try a#0 2/3", "retry 2/3 429 2", "try a#0 3/3", "switch #0 3/3 429 3",
        "try b#1 1/3", "retry 1/3 429 4", "try b#1 2/3", "retry 2/3 429 5", "try b#1 3/3"}},
      {"a failure that is not a failover error ends at once",
       two,
       3,
       {fail("tool crashed")},
       fail("tool crashed"),
       {"try a#0 1/3"}},
      {"success on the third attempt",
       one,
       3,
       {fail("timed out"), fail("timed out"), Outcome("ok")},
       Outcome("ok"),
       {"try a#0 1/3", "retry 1/3 timed out", "try a#0 2/3", "retry 2/3 timed out", "try a#0 3/3"}},
      {"zero attempts count as one",
       two,
       0,
       {fail("502 x"), fail("502 y")},
       fail("502 y"),
       {"try a#0 1/1", "switch #0 1/1 502 x", "try b#1 1/1"}},
      {"plain failure on the second candidate",
       two,
       1,
       {fail("billing"), fail("disk full")},
       fail("disk full"),
       {"try a#0 1/1", "switch #0 1/1 billing", "try b#1 1/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is copied because the cases are const and a run uses its outcomes up.
    ScriptedRun run{c.script, {}};
    const Outcome result = run.go(c.candidates, c.attempts);
    EXPECT_EQ(run.log, c.log);
    // Leftover outcomes would mean the loop stopped earlier than the case expects.
    EXPECT_TRUE(run.script.empty());
    // Must stop the test on a mismatch, since the branches below read the value or the error of
    // both results.
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_EQ(result.error().message, c.result.error().message);
    }
  }
}

// The refusal has to come before any attempt: the script is empty, so even one call of the attempt
// callback would read from an empty deque.
TEST(RunWithFailover, EmptyListIsRefused) {
  ScriptedRun run;
  const Outcome result = run.go({}, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "run_with_failover requires at least one execution candidate");
  EXPECT_TRUE(run.log.empty());
}

// Uses a bare string as the failure type and no notices. Candidate a uses up calls 1 to 3, b fails
// on call 4 and succeeds on call 5.
TEST(RunWithFailover, TextFailuresAndSilentNotices) {
  const std::vector<Candidate> candidates = {{"a"}, {"b"}};
  int calls = 0;
  auto result = run_with_failover(
      candidates, 3,
      [&](Candidate, const FailoverAttempt&) -> tl::expected<int, std::string> {
        // The condition is evaluated before either branch, so the returned value is the count
        // already increased.
        return ++calls < 5 ? tl::expected<int, std::string>(tl::unexpect, "Could not connect") : calls;
      },
      kNoNotice, kNoNotice);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

// The limit includes the three dots: "hello!" at limit 5 keeps two characters and adds the dots.
// Text that fits is returned unchanged.
TEST(TruncateUtf8, Table) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "he..."},
      {"h\xC3\xA9llo w\xC3\xB6rld", 8, "h\xC3\xA9llo..."},  // counts characters, not bytes
      {"\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C", 4,
       "\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C"},  // fits exactly
      {"\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96", 4, "\xE4\xB8\x96..."},
      {"abcdef", 3, "abc"},  // below 4 there is no room for the dots
      {"abcdef", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_utf8(c.text, c.limit), c.out);
  }
}

TEST(FailoverNotices, Texts) {
  // The numbers are candidate index, candidate count, attempt and maximum attempts, so this is
  // attempt 2 of 3 on the first of two candidates.
  const FailoverAttempt second{0, 2, 2, 3, ProviderKind::Tarvik};
  const FailoverAttempt last{0, 2, 3, 3, ProviderKind::Tarvik};
  // Longer than every notice's limit. Counting the dots, the limits are 80 for the worker retry,
  // 72 for the worker switch, 96 for the server retry and 80 for the server switch.
  const std::string long_failure = std::string(100, 'x');

  EXPECT_EQ(worker_retry_notice(second, "503 busy"), (FailoverNotice{"retrying", "tarvik retry 2/3 after 503 busy"}));
  EXPECT_EQ(worker_switch_notice(last, "503 busy"),
            (FailoverNotice{"failover", "tarvik failed after 3/3; switching to tarvik (503 busy)"}));
  EXPECT_EQ(server_retry_notice(second, "503 busy"),
            (FailoverNotice{"retrying", "provider `tarvik` attempt 2/3 failed: 503 busy"}));
  // A server switch keeps the status "retrying", whereas the worker's switch reports "failover".
  EXPECT_EQ(
      server_switch_notice(last, "503 busy"),
      (FailoverNotice{"retrying", "provider `tarvik` failed after attempt 3/3; switching to `tarvik` (503 busy)"}));

  // Each notice cuts the failure to its own length.
  EXPECT_EQ(worker_retry_notice(second, long_failure).text, "tarvik retry 2/3 after " + std::string(77, 'x') + "...");
  EXPECT_EQ(worker_switch_notice(last, long_failure).text,
            "tarvik failed after 3/3; switching to tarvik (" + std::string(69, 'x') + "...)");
  EXPECT_EQ(server_retry_notice(second, long_failure).text,
            "provider `tarvik` attempt 2/3 failed: " + std::string(93, 'x') + "...");
  EXPECT_EQ(server_switch_notice(last, long_failure).text,
            "provider `tarvik` failed after attempt 3/3; switching to `tarvik` (" + std::string(77, 'x') + "...)");
}

}  // namespace
