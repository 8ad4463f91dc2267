/*
 * Covers the places where a worker waits for a person or reports to the front end. A question goes
 * out as an event with a request id, and its answer comes back through the registry shared in the
 * link; a permission decision comes through a one-shot slot. Both waits block the calling thread,
 * so the tests answer from a second thread, answer beforehand, or set a short limit. The scheduler
 * observer does not wait: it turns batch and call changes into rows with shortened previews, read
 * back from the channel.
 */
#include "orchestrator/worker_prompts.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "orchestrator/labels.hpp"
#include "poll.hpp"
#include "worker_test_support.hpp"

namespace orchestrator::worker {
namespace {

using nlohmann::json;
using worker_test::LinkedChannel;
using worker_test::only;

// Of the five elements two are kept: the string and the object whose value is text. The object
// with value 7, the one with only a label, and the number 4 are dropped. A missing label falls
// back to the value, and a badge that is not text is left out. Options that are not an array give
// an empty list.
TEST(AskUserOptions, KeepsStringsAndObjectsWithATextValue) {
  const json input = {{"options", json::array({"plain", json{{"value", "v"}, {"description", "d"}, {"badge", 3}},
                                               json{{"value", 7}}, json{{"label", "no value"}}, 4})}};
  const auto options = read_ask_user_options(input);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].value, "plain");
  EXPECT_EQ(options[0].label, "plain");
  EXPECT_EQ(options[1].value, "v");
  EXPECT_EQ(options[1].label, "v");
  EXPECT_EQ(options[1].description, "d");
  EXPECT_FALSE(options[1].badge);
  EXPECT_TRUE(read_ask_user_options(json{{"options", "a"}}).empty());
}

TEST(AskUser, TheAnswerComesBackThroughTheRegistry) {
  LinkedChannel channel;
  // run_ask_user blocks until it is answered, so the answer has to come from another thread. This
  // thread also takes the request off the channel, which leaves the end event for the drain below.
  std::thread front([&] {
    auto event = channel.rx.recv();
    ASSERT_TRUE(event);
    const auto& request = std::get<events::AskUserRequest>(*event);
    EXPECT_EQ(request.question, "Which?");
    // The input does not mention free text: with options given it is off, and in the next test,
    // which has none, it is on.
    EXPECT_FALSE(request.allow_free_text);
    EXPECT_EQ(request.options.size(), 2u);
    std::lock_guard lock(channel.link.registry->mu);
    channel.link.registry->value.resolve_ask_user(request.request_id, "b");
  });
  const auto result = run_ask_user(json{{"question", "Which?"}, {"options", {"a", "b"}}},
                                   std::chrono::steady_clock::now(), channel.link, [] { return std::string("t9"); });
  front.join();
  EXPECT_EQ(result, R"({"question":"Which?","response":"b"})");
  const auto ends = only<events::ToolCallEnd>(channel.drain());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].call_id, "t9");
  EXPECT_EQ(ends[0].output, "User answered: b");
}

TEST(AskUser, NoAnswerEndsAtTheLimit) {
  LinkedChannel channel;
  // Shortens only the wait. The texts checked below still name 120 s.
  channel.link.limits.user_wait = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_ask_user(json{{"question", "Q"}}, start, channel.link, [] { return std::string("t"); });
  // Not the default two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  EXPECT_EQ(result, R"x({"question":"Q","response":"(timed out after 120s)"})x");
  const auto seen = channel.drain();
  const auto requests = only<events::AskUserRequest>(seen);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].allow_free_text);
  EXPECT_EQ(only<events::ToolCallEnd>(seen).at(0).output, "User answered: (timed out after 120s)");
}

TEST(PermissionWait, MapsEveryWayTheWaitEnds) {
  struct Case {
    const char* name;
    std::optional<events::PermissionDecision> answer;  // none: the slot is dropped
    // True keeps the sender alive for the whole wait, so that the time limit ends it and not a
    // closed slot.
    bool wait_out;
    runtime::PermissionPromptDecision expected;
  };
  const Case cases[] = {
      {"allow", events::AllowTool{}, false, runtime::PermissionAllow{}},
      {"deny", events::DenyTool{}, false, runtime::PermissionDeny{"Denied by user"}},
      {"modify", events::AllowWithArgs{json::array({1})}, false, runtime::PermissionModify{json::array({1})}},
      {"dropped", std::nullopt, false, runtime::PermissionDeny{"Permission dialog was closed"}},
      {"no answer", std::nullopt, true, runtime::PermissionDeny{"Permission prompt timed out after 120 seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = support::make_oneshot<events::PermissionDecision>();
    std::optional<support::OneShotSender<events::PermissionDecision>> held;
    // Moving the sender into held, which outlives the wait, separates a timeout from a dropped
    // slot; both deny, but with different reasons. In the other cases the slot is already answered
    // or closed when the wait begins.
    if (c.wait_out) held.emplace(std::move(slot.sender));
    else if (c.answer) slot.sender.send(*c.answer);
    else { auto dropped = std::move(slot.sender); }
    EXPECT_EQ(wait_for_permission(slot.receiver, std::chrono::milliseconds(100), support::CancelFlag{}), c.expected);
  }
}

TEST(SchedulerObserver, ABatchIsReportedWholeThenOneRowPerChange) {
  LinkedChannel channel;
  ChannelSchedulerObserver observer("agent-1", channel.tx);
  std::vector<runtime::ToolCallState> calls;
  for (const char* id : {"a", "b", "c"}) calls.push_back(runtime::ToolCallState::create(id, "bash", json{{"command", std::string(130, 'x')}}));
  observer.on_event(runtime::BatchStarted{"batch-1", calls});
  calls[1].output = std::string(250, 'o');
  calls[1].status = runtime::StatusSuccess{};
  observer.on_event(runtime::CallChanged{"batch-1", calls[1]});
  observer.on_event(runtime::BatchFinished{"batch-1"});
  const auto updates = only<events::ToolCallsUpdate>(channel.drain());
  // Three events give two updates: the start sends the three calls together, the change sends the
  // one row, and the finish sends nothing.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].calls.size(), 3u);
  // The input's compact text is {"command":"..."} with 130 x's, 144 bytes in all, cut to 120. The
  // output of 250 bytes is cut to 200 in the same way.
  EXPECT_EQ(updates[0].calls[0].args_preview.size(), 120u);
  EXPECT_EQ(updates[0].calls[0].status, "validating");
  EXPECT_FALSE(updates[0].calls[0].output_preview);
  ASSERT_EQ(updates[1].calls.size(), 1u);
  EXPECT_EQ(updates[1].calls[0].call_id, "b");
  EXPECT_EQ(updates[1].calls[0].status, "success");
  EXPECT_EQ(updates[1].calls[0].output_preview->size(), 200u);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A call's preview is the head of its input's compact text, however large
// the input (a whole file to write is read for it and let go, not kept).
TEST(SchedulerObserver, APreviewIsTheHeadOfTheInputWhateverItsSize) {
  // 2 MiB, far beyond the 120 bytes a preview shows, so the rows using it test that the shortened
  // reading still gives the right head.
  const std::string long_text(std::size_t{2} << 20, 'y');
  const std::string rows[] = {
      R"({"path": "a.txt", "content": "short"})",
      R"({ "content" : ")" + long_text + R"(", "a": 1e300, "b": "\u00e9\u20ac.txt" })",
      R"({"z": ")" + std::string(119, 'x') + R"(", "a": "\ud83d\ude00\ud83d\ude00\ud83d\ude00"})",
      "not json at all " + long_text,
      std::string(100, 'q'),
      // Long strings read in part: escapes of six bytes for one, a pair
      // across where the cut falls, a long key kept whole, strings in arrays.
      R"({"content":")" + repeat(R"(\u0041)", 200000) + R"(","path":"p"})",
      R"({"content":")" + repeat(R"(\ud83d\ude00\n)", 150000) + R"("})",
      R"({")" + long_text + R"(":1,"a":[")" + long_text + R"(",["\u00e9)" + long_text + R"("]]})",
      // Not JSON only far into a long string: the preview is of the text.
      R"({"content":")" + long_text + R"(\q"})",
      R"({"content":")" + long_text + "\x01" + R"("})",
      R"({"content":")" + long_text + "\xc3\x28" + R"("})",
      R"({"content":")" + long_text + R"(\udc00"})",
      R"({"content":")" + long_text + R"(\ud83d x"})",
      R"({"content":")" + long_text,
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text.substr(0, 40));
    LinkedChannel channel;
    ChannelSchedulerObserver observer("agent-1", channel.tx);
    const auto state = runtime::ToolCallState::create("a", "write_file", support::SharedText(text));
    // A change is enough to get a row; no batch has to be started first.
    observer.on_event(runtime::CallChanged{"batch-1", state});
    const auto updates = only<events::ToolCallsUpdate>(channel.drain());
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].calls.size(), 1u);
    // The expected text comes the slow way, by parsing and rendering the full input and then
    // cutting it, so the observer's result must equal that of a complete read.
    std::string whole = runtime::render_compact(runtime::parse_input(text));
    // The one number written in exponent form, as a request writes it.
    if (const auto at = whole.find("1e+300"); at != std::string::npos) whole.replace(at, 6, "1e300");
    EXPECT_EQ(updates[0].calls[0].args_preview, truncate_utf8(whole, 120));
  }
}

}  // namespace
}  // namespace orchestrator::worker
