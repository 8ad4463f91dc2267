/*
 * Checks the text of session events, the channel that carries them to listeners, and the
 * bookkeeping around turns, partly by direct calls and partly over HTTP. The first tests need no
 * server: they compare serialized strings and drive an EventChannel by hand. The fixture tests
 * call start() first, or hosted() and then start(), before they use a client or server_->state().
 * Most create sessions through the routes and then reach into the same store and state to set up
 * what the routes alone would not give, such as a row left as running. Tests that watch a live
 * stream wait for its snapshot before they act, because a listener sees nothing published before
 * it subscribed.
 */
#include "server/events.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/sessions.hpp"
#include "server/state.hpp"
#include "server/turn.hpp"
#include "server_fixture.hpp"

namespace server_test {
namespace {

using json = nlohmann::json;
using server::SessionEvent;

// Frames are compared as text because a parsed comparison would not notice a change of key order.
// The two kinds of absent value differ: a state without detail writes null, while a question
// leaves out the keys for options, default and placeholder. In the raw JSON case "b" stays ahead
// of "a", so the member's text goes in as given.
TEST(SessionEvents, WireFormKeepsItsKeyOrder) {
  // The true is allow_free_text and the closing false is multi_select, as the expected frames
  // show; the three nullopts are the fields that full sets below.
  server::AskUserRequestEvent bare{"ask-1", "Proceed?", std::nullopt, std::nullopt, true, std::nullopt, false};
  server::AskUserRequestEvent full = bare;
  // The two nullopts inside the option leave no key behind: in the expected frame "badge" follows
  // "label" directly.
  full.options = std::vector<server::AskUserOption>{{"y", "Yes", std::nullopt, std::nullopt, "rec"}};
  full.default_value = "y";
  full.placeholder = "type";
  struct Case {
    const char* name;
    SessionEvent event;
    std::string frame;
  };
  const Case cases[] = {
      {"delta", {"S", "C", server::AssistantDeltaEvent{"Hel"}},
       "event: assistant_delta\ndata: {\"type\":\"assistant_delta\",\"session_id\":\"S\",\"conversation_id\":\"C\","
       "\"delta\":\"Hel\"}\n\n"},
      {"state without detail", {"S", "C", server::StateEvent{"M", "P", "running", std::nullopt}},
       "event: state\ndata: {\"type\":\"state\",\"session_id\":\"S\",\"conversation_id\":\"C\",\"model\":\"M\","
       "\"provider\":\"P\",\"phase\":\"running\",\"detail\":null}\n\n"},
      {"tool result", {"S", "C", server::ToolResultEvent{"t1", "bash", "ok", false, 12}},
       "event: tool_result\ndata: {\"type\":\"tool_result\",\"session_id\":\"S\",\"conversation_id\":\"C\","
       "\"tool_use_id\":\"t1\",\"tool_name\":\"bash\",\"output\":\"ok\",\"is_error\":false,\"duration_ms\":12}\n\n"},
      {"usage", {"S", "C", server::UsageEvent{{1, 2, 3, 4}}},
       "event: usage\ndata: {\"type\":\"usage\",\"session_id\":\"S\",\"conversation_id\":\"C\",\"usage\":"
       "{\"input_tokens\":1,\"output_tokens\":2,\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":4}}\n\n"},
      {"question without extras", {"S", "C", bare},
       "event: ask_user_request\ndata: {\"type\":\"ask_user_request\",\"session_id\":\"S\",\"conversation_id\":\"C\","
       "\"request_id\":\"ask-1\",\"question\":\"Proceed?\",\"allow_free_text\":true,\"multi_select\":false}\n\n"},
      {"question with extras", {"S", "C", full},
       "event: ask_user_request\ndata: {\"type\":\"ask_user_request\",\"session_id\":\"S\",\"conversation_id\":\"C\","
       "\"request_id\":\"ask-1\",\"question\":\"Proceed?\",\"options\":[{\"value\":\"y\",\"label\":\"Yes\","
       "\"badge\":\"rec\"}],\"default\":\"y\",\"allow_free_text\":true,\"placeholder\":\"type\","
       "\"multi_select\":false}\n\n"},
      {"raw JSON member", {"S", "C", server::StructuredOutputEvent{"pdf", R"({"b":1,"a":[true]})"}},
       "event: structured_output\ndata: {\"type\":\"structured_output\",\"session_id\":\"S\",\"conversation_id\":"
       "\"C\",\"skill\":\"pdf\",\"content\":{\"b\":1,\"a\":[true]}}\n\n"},
  };
  // value_or turns an event that was left out into a plain text mismatch, so the loop goes on to
  // the remaining cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::to_sse_frame(c.event).value_or("<none>"), c.frame);
  }
  // Data that can't be written leaves the event out instead of failing.
  EXPECT_FALSE(server::to_sse_frame({"S", "C", server::AssistantDeltaEvent{"\xff"}}));
  // This one fails on its JSON, not its encoding: the array is never closed, so it can't stand as
  // a raw member of the data object.
  EXPECT_FALSE(server::to_sse_frame({"S", "C", server::SkillMatchEvent{"[1,"}}));
}

// Messages of every kind of block, every escape and a text long enough to
// be read out in slices.
std::vector<runtime::ConversationMessage> varied_messages() {
  using runtime::ConversationMessage;
  std::string long_answer;
  // 300u << 10 is 307200 bytes. The size is tested before each append, so the text ends with the
  // first line that reaches or passes that. The counter makes each line different, so a slice
  // lost, repeated or swapped would show.
  for (int i = 0; long_answer.size() < (300u << 10); ++i) {
    // JSON demands escapes for the quote, the backslash and characters below 0x20, but not for
    // 0x7f, the slash or non-ASCII text; the line holds both sorts. The space after each hex
    // escape also ends it, since a hex digit there would be read as part of the escape.
    long_answer += "line " + std::to_string(i) + " \"quoted\" \\ \t tab \x01 \x1f \x7f é ✓ /slash\n";
  }
  ConversationMessage assistant;
  assistant.role = runtime::MessageRole::Assistant;
  // U+2028 may stand unescaped in JSON, although it is a line separator.
  assistant.blocks = {runtime::TextBlock{"Let me look \u2028 at \"it\""},
                      runtime::ToolUseBlock{"toolu_1", "edit_file", R"({"path":"a.txt","n":[1,2]})"}};
  assistant.usage = runtime::TokenUsage{10, 20, 30, 40};
  ConversationMessage image;
  // The role stays at its default, and the empty text block covers a string with nothing to read
  // out.
  image.blocks = {runtime::ImageBlock{"image/png", "iVBORw0KGgo="}, runtime::TextBlock{""}};
  return {
      ConversationMessage::user_text("hi \x02 there"),
      assistant,
      ConversationMessage::tool_result("toolu_1", "edit_file", long_answer, false),
      ConversationMessage::tool_result("toolu_2", "bash", "exit 1\r\n", true),
      image,
  };
}

// A message and a snapshot are written straight from the session rather
// than through a document: the frame is the one the document's dump gives,
// for every kind of block, every escape and a text long enough to be read
// out in slices.
TEST(SessionEvents, MessagesAndSnapshotsReadAsTheirDocumentWrites) {
  using runtime::ConversationMessage;
  const std::vector<ConversationMessage> messages = varied_messages();
  // ordered_json keeps keys in the order they were first assigned, where plain json would sort
  // them. The assignments below must therefore follow the order in which the server writes its
  // keys.
  const auto frame_of = [](const char* name, nlohmann::ordered_json data) {
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
  };
  for (const auto& message : messages) {
    nlohmann::ordered_json data;
    data["type"] = "message";
    data["session_id"] = "S";
    data["conversation_id"] = "C";
    data["message"] = runtime::message_to_record(message);
    const std::string expected = frame_of("message", data);
    const SessionEvent event{"S", "C", server::MessageEvent{message}};
    EXPECT_EQ(server::to_sse_frame(event).value_or("<none>"), expected);
    // event_data gives just the JSON that follows "data: ", without the frame's event line and
    // closing blank line.
    EXPECT_EQ(server::event_data(event).value_or("<none>"), data.dump());
  }
  runtime::Session session;
  session.messages = messages;
  nlohmann::ordered_json data;
  data["type"] = "snapshot";
  data["session_id"] = "S";
  data["conversation_id"] = "C";
  data["session"] = runtime::session_to_record(session);
  // The quote here and the é in cwd check that the fields beside the session are escaped by the
  // same rules as the messages.
  data["model"] = "m\"1";
  data["provider"] = "tarvik";
  data["cwd"] = "/w é";
  data["status"] = "running";
  EXPECT_EQ(server::to_sse_frame({"S", "C", server::SnapshotEvent{session, "m\"1", "tarvik", "/w é", "running"}})
                .value_or("<none>"),
            frame_of("snapshot", data));

  // A message that is not UTF-8 is sent as the stored session holds it,
  // with U+FFFD, rather than left out.
  const auto frame = server::to_sse_frame({"S", "C", server::MessageEvent{ConversationMessage::user_text("a\xff")}});
  // The same byte makes an assistant delta drop out entirely, so the two kinds of event must not
  // share one rule. The bytes ef bf bd are U+FFFD in UTF-8. The ASSERT has to come first because
  // the next line dereferences frame.
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find("a\xef\xbf\xbd"), std::string::npos) << *frame;
}

// A session read whole is written straight from the session too: the text
// its document's dump gives.
TEST(SessionAnswer, ReadsAsItsDocumentWrites) {
  server::SessionRecord record;
  record.row.id = "sess-1";
  record.row.user_id = "u\"1";
  record.row.conversation_id = "conv-1";
  record.row.created_at = 1700000000123;
  // This is the largest unsigned 64-bit value, 2^64 - 1. Written through a signed integer it would
  // come out as -1, and through a double it would be rounded.
  record.row.updated_at = 18446744073709551615u;
  record.row.model = "model é";
  record.row.cwd = "/w\x01";
  record.row.status = "completed";
  record.session.messages = varied_messages();
  nlohmann::ordered_json body;
  body["id"] = record.row.id;
  body["user_id"] = record.row.user_id;
  body["conversation_id"] = record.row.conversation_id;
  body["created_at"] = record.row.created_at;
  body["updated_at"] = record.row.updated_at;
  body["model"] = record.row.model;
  body["provider"] = "tarvik";
  body["cwd"] = record.row.cwd;
  body["status"] = record.row.status;
  body["session"] = runtime::session_to_record(record.session);
  EXPECT_EQ(server::session_answer_text(record, "tarvik"),
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A listener that falls behind is not cut off: its next recv reports how many events it lost, and
// the one after that goes on with the oldest event still held.
TEST(SessionEvents, ChannelHoldsTheLast128ForLaggards) {
  server::EventChannel channel;
  // publish returns the number of listeners, here none. The event is not kept for those who
  // subscribe later: if it were counted, the slow reader below would have missed 73 instead of 72.
  EXPECT_EQ(channel.publish({"S", "C", server::ErrorEvent{"before anyone listens"}}), 0u);
  auto fast = channel.subscribe();
  auto slow = channel.subscribe();
  for (int i = 0; i < 200; ++i) channel.publish({"S", "C", server::AssistantDeltaEvent{std::to_string(i)}});
  auto lagged = slow.recv();
  ASSERT_TRUE(std::holds_alternative<support::Lagged>(lagged));
  // 200 published less the 128 held leaves 72 missed, numbered 0 to 71, so the next event read is
  // number 72.
  EXPECT_EQ(std::get<support::Lagged>(lagged).missed, 72u);
  auto next = slow.recv();
  ASSERT_TRUE(std::holds_alternative<server::EventPtr>(next));
  EXPECT_EQ(std::get<server::AssistantDeltaEvent>(std::get<server::EventPtr>(next)->event.body).delta, "72");
  // The timed wait comes back empty when nothing is published.
  server::EventChannel quiet;
  auto listener = quiet.subscribe();
  EXPECT_FALSE(listener.recv_for(std::chrono::milliseconds(20)));
  (void)fast;
}

// A stale "running" row (a turn lost to a restart) written straight into the
// store.
void mark_stale_running(const server::AppState& state, const std::string& id, bool user_last) {
  auto record = server::load_session(state.store(), "owner", id);
  // Both layers are checked before the record is used: the result of the load, then the record
  // inside it. A failed ASSERT returns from this helper alone, and the calling test carries on.
  ASSERT_TRUE(record && *record);
  // With user_last false the messages stay as stored, so a session that already ends with a user
  // message still does.
  if (user_last) (*record)->session.messages.push_back(runtime::ConversationMessage::user_text("hi"));
  (*record)->row.status = "running";
  // The row now says running while nothing here calls mark_running, and that disagreement is what
  // makes it stale.
  ASSERT_TRUE(server::store_session(state.store(), **record));
}

TEST_F(ServerFixture, StreamStartsWithTheSnapshotAndKeepsAlive) {
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  StreamReader stream(server_->port(), "/sessions/" + id + "/events");
  // The blank line that ends the snapshot is followed by a lone colon, which is a comment in the
  // event stream format and carries no event. Once this text is found, the snapshot has arrived in
  // full and can be examined below.
  ASSERT_TRUE(stream.wait_for("\n\n:\n\n")) << stream.text();
  EXPECT_EQ(stream.status(), 200);
  const std::string text = stream.text();
  // With a start position of 0, rfind can match only at the very beginning, so this is a test for
  // a prefix.
  EXPECT_EQ(text.rfind("event: snapshot\ndata: {\"type\":\"snapshot\",\"session_id\":\"" + id, 0), 0u) << text;
  EXPECT_NE(text.find("\"session\":{\"version\":1,\"messages\":[]},\"model\":\"tarvik-beta\",\"provider\":\"tarvik\""),
            std::string::npos);

  // No turn is running in this new session, yet the cancel answers 204 and is announced on the
  // stream.
  ASSERT_EQ(c.Post("/sessions/" + id + "/cancel")->status, 204);
  ASSERT_TRUE(stream.wait_for("cancelled by user")) << stream.text();
  // This is looked up once, without a wait, so it relies on the cancelled state arriving no later
  // than the text awaited above.
  EXPECT_NE(stream.text().find("\"phase\":\"cancelled\",\"detail\":\"Cancelling — finishing any in-flight tool call.\""),
            std::string::npos);

  // Deleting the session closes its channel, which ends the stream.
  ASSERT_EQ(c.Delete("/sessions/" + id)->status, 204);
  EXPECT_TRUE(stream.wait_ended());
}

TEST_F(ServerFixture, StreamAuthenticatesByQueryToken) {
  // Comes before start(), as the server has to come up in the mode where requests need a user's
  // token. The other tests here send none and act as "owner".
  hosted();
  start();
  // The second member of the result is the user's token, used below as the bearer header and as
  // the query value.
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  auto c = client();
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const std::string id = json::parse(c.Post("/sessions", bearer, "", "")->body)["session_id"];
  {
    StreamReader wrong(server_->port(), "/sessions/" + id + "/events?token=qx_usr_nope");
    ASSERT_TRUE(wrong.wait_ended());
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.text(), R"({"error":"invalid query bearer token"})");
  }
  {
    // %20%20 decodes to two spaces. A blank token counts as missing rather than as wrong, hence
    // the different error text.
    StreamReader blank(server_->port(), "/sessions/" + id + "/events?token=%20%20");
    ASSERT_TRUE(blank.wait_ended());
    EXPECT_EQ(blank.text(), R"({"error":"missing bearer token"})");
  }
  StreamReader right(server_->port(), "/sessions/" + id + "/events?token=" + user->second);
  EXPECT_TRUE(right.wait_for("event: snapshot"));
}

TEST_F(ServerFixture, StaleRunningSessionsAreRepaired) {
  start();
  auto c = client();
  const std::string listed_id = json::parse(c.Post("/sessions")->body)["session_id"];
  const std::string user_last = json::parse(c.Post("/sessions")->body)["session_id"];
  const std::string nothing_last = json::parse(c.Post("/sessions")->body)["session_id"];
  mark_stale_running(server_->state(), listed_id, false);
  mark_stale_running(server_->state(), user_last, true);
  mark_stale_running(server_->state(), nothing_last, false);

  // The listing reports the three stale rows as interrupted whatever their last message is, unlike
  // the single reads below.
  const json listing = json::parse(c.Get("/sessions")->body);
  for (const auto& item : listing["sessions"]) {
    EXPECT_EQ(item["status"], "interrupted") << item.dump();
  }
  // Reading decides by the last message; the listing already stored
  // "interrupted", so make them stale again first.
  mark_stale_running(server_->state(), user_last, false);
  mark_stale_running(server_->state(), nothing_last, false);
  EXPECT_EQ(json::parse(c.Get("/sessions/" + user_last)->body)["status"], "interrupted");
  // This session has no messages at all, so no user message is waiting for an answer and the read
  // settles on failed instead of interrupted.
  EXPECT_EQ(json::parse(c.Get("/sessions/" + nothing_last)->body)["status"], "failed");
  // A session with a live turn is left alone.
  mark_stale_running(server_->state(), listed_id, false);
  // The stored row is as stale as before; this mark in the server's state is what makes the read
  // leave it at running.
  server_->state().mark_running(listed_id);
  EXPECT_EQ(json::parse(c.Get("/sessions/" + listed_id)->body)["status"], "running");
}

// A reader that saw a row as "running" just before its turn ended must not
// store its repair over what the turn stored: the ended turn's status and
// messages stay.
TEST_F(ServerFixture, ARepairFromAStaleReadKeepsWhatTheEndedTurnStored) {
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  mark_stale_running(server_->state(), id, true);
  // This copy, with status running and one message, stands for what a slow reader holds while the
  // turn goes on to store its end.
  auto stale = server::load_session(server_->state().store(), "owner", id);
  ASSERT_TRUE(stale && *stale);

  // The turn ends: its messages and outcome are stored.
  auto ended = **stale;
  ended.session.messages.push_back(runtime::ConversationMessage::user_text("and then"));
  ended.row.status = "completed";
  ASSERT_TRUE(server::store_session(server_->state().store(), ended));

  // The copy passed in still says running. The result must come from what is stored now, or the
  // repair would put the old status and the single message back.
  auto repaired = server_->state().reconcile_session(**stale);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->row.status, "completed");
  auto stored = server::load_session(server_->state().store(), "owner", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->row.status, "completed");
  // The two are the "hi" from mark_stale_running and the "and then" stored by the ended turn.
  EXPECT_EQ((*stored)->session.messages.size(), 2u);

  // The listing's repair likewise touches only rows still stored as running.
  EXPECT_FALSE(*server_->state().store().settle_running_session("owner", id, "interrupted"));
  EXPECT_EQ((*server::load_session(server_->state().store(), "owner", id))->row.status, "completed");
}

TEST_F(ServerFixture, QuestionsAreAnsweredOnlyFromTheirOwnSession) {
  start();
  auto c = client();
  const std::string mine = json::parse(c.Post("/sessions")->body)["session_id"];
  const std::string other = json::parse(c.Post("/sessions")->body)["session_id"];
  // The test keeps the receiving end, and the pending question holds the sender through which the
  // route passes on the answer.
  auto [sender, receiver] = support::make_oneshot<std::string>();
  server_->state().add_question(
      "ask-1", server::PendingQuestion{mine, "owner",
                                       std::make_shared<support::OneShotSender<std::string>>(std::move(sender))});
  // The request id is right in each case, so the session in the path and the tenant header decide
  // the outcome.
  const std::string body = R"({"request_id":"ask-1","response":"yes"})";
  struct Case {
    std::string session;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {other, {}, 404},                          // another session of the same user
      {mine, {{"X-Tenant-ID", "acme"}}, 404},    // the right session named by another tenant
      {mine, {}, 204},
      {mine, {}, 404},                           // answered already
  };
  // The order of the cases matters, as they share one pending question. The two refused attempts
  // must leave it pending for the third, which uses it up, so the fourth, though identical to the
  // third, finds nothing.
  for (const auto& test : cases) {
    auto response = c.Post("/sessions/" + test.session + "/ask-user-response", test.headers, body, "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status);
    if (test.status == 404) {
      // The wrong session, the wrong tenant and the answered question get the same text, so a
      // caller can't tell from it whether the question exists elsewhere.
      EXPECT_EQ(response->body, R"({"error":"ask-user request `ask-1` is no longer pending"})");
    }
  }
  // try_recv does not wait, so the answer must already have been passed on when the requests above
  // returned.
  auto answer = receiver.try_recv();
  ASSERT_EQ(answer.status, support::RecvStatus::Received);
  EXPECT_EQ(*answer.value, "yes");
}

TEST_F(ServerFixture, DeletingASessionStopsItsTurnAndKeepsItDeleted) {
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  // Loaded before the delete, this is the record a running turn would still hold and try to store
  // at its end.
  auto record = server::load_session(server_->state().store(), "owner", id);
  ASSERT_TRUE(record && *record);
  support::CancelFlag turn;
  // The test keeps the flag it registers, so it can see the delete reach the turn through this
  // entry.
  server_->state().register_turn(id, turn);
  server_->state().mark_running(id);

  ASSERT_EQ(c.Delete("/sessions/" + id)->status, 204);
  EXPECT_TRUE(turn.is_cancelled());
  EXPECT_FALSE(server_->state().is_running(id));

  // The turn's final write comes after the delete: it must not bring the
  // session back.
  (*record)->row.status = "completed";
  (*record)->session.messages.push_back(runtime::ConversationMessage::user_text("late"));
  auto written = server::update_session(server_->state().store(), **record);
  ASSERT_TRUE(written);
  // Two answers are kept apart: written itself says that the store call worked, and the false
  // inside it says that no session was updated.
  EXPECT_FALSE(*written);
  EXPECT_EQ(c.Get("/sessions/" + id)->status, 404);
}

// register_turn returns a different entry for each registration, even under the same session id,
// and forget_turn removes a turn only if the entry matches. abort_turn reports whether there was a
// turn to abort.
TEST_F(ServerFixture, ATurnTaskForgetsOnlyItsOwnEntry) {
  start();
  const auto& state = server_->state();
  support::CancelFlag first;
  support::CancelFlag second;
  const auto first_entry = state.register_turn("s1", first);
  ASSERT_TRUE(state.abort_turn("s1"));
  EXPECT_TRUE(first.is_cancelled());
  const auto second_entry = state.register_turn("s1", second);
  EXPECT_NE(first_entry, second_entry);
  // The aborted task ends after the next turn was admitted.
  state.forget_turn("s1", first_entry);
  // True shows that the second turn is still registered. If forget_turn went by session id alone,
  // the late end of the first turn would have removed it, and it could no longer be stopped.
  ASSERT_TRUE(state.abort_turn("s1"));
  EXPECT_TRUE(second.is_cancelled());
  const auto third_entry = state.register_turn("s1", support::CancelFlag());
  state.forget_turn("s1", third_entry);
  EXPECT_FALSE(state.abort_turn("s1"));
}

// A turn holds its session until it lets go; one that ends after a cancel
// leaves alone the turn admitted since.
TEST_F(ServerFixture, ATurnEndingAfterACancelLeavesTheNextTurnsHold) {
  start();
  const auto& state = server_->state();
  // A claim both marks the session as running and registers a turn that can be aborted, and a
  // second claim is refused while the first one holds.
  auto first = server::claim_session(state, "s1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(state.is_running("s1"));
  EXPECT_FALSE(server::claim_session(state, "s1"));
  // The cancel route.
  state.mark_cancelled("s1");
  // The first claim object is still alive during these steps; the session becomes free because the
  // state is cleared, not because the turn has let go.
  ASSERT_TRUE(state.abort_turn("s1"));
  state.clear_session_running("s1");
  EXPECT_TRUE(first->cancel.is_cancelled());

  auto second = server::claim_session(state, "s1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancel.is_cancelled()) << "the earlier cancel stopped the next turn";
  // The first turn lets go twice, by this call and then by the reset that destroys its claim.
  // Neither may touch the hold that the second claim now has on the same session id.
  server::release_session(state, *first);
  first.reset();
  EXPECT_TRUE(state.is_running("s1"));
  EXPECT_FALSE(server::claim_session(state, "s1"));
  // Dropped without running, the next turn lets go too.
  second.reset();
  EXPECT_FALSE(state.is_running("s1"));
  // The registration goes together with the running mark, so there is nothing left to abort.
  EXPECT_FALSE(state.abort_turn("s1"));
}

// A turn's end is stored over what the turn began from: when another turn
// has stored the session since, it is refused, and what that turn stored
// stays.
TEST_F(ServerFixture, ATurnsEndNeverOverwritesWhatAnotherTurnStored) {
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  const auto& store = server_->state().store();
  // The returned record is what this turn began from, with one message. The second call stores
  // another message after it, so this copy is out of date before its turn ends.
  auto first = server::append_user_message(store, "owner", id, "first", std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt);
  ASSERT_TRUE(first);
  auto second = server::append_user_message(store, "owner", id, "second", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->session.messages.size(), 2u);

  first->session.messages.push_back(runtime::ConversationMessage::user_text("late"));
  first->row.status = "completed";
  auto late = server::update_session(store, *first);
  ASSERT_TRUE(late);
  // The store worked but refused the write. Accepting it would have replaced "first", "second"
  // with "first", "late" and lost the other turn's message.
  EXPECT_FALSE(*late);
  second->session.messages.push_back(runtime::ConversationMessage::user_text("answer"));
  second->row.status = "completed";
  auto ended = server::update_session(store, *second);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);

  auto stored = server::load_session(store, "owner", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->row.status, "completed");
  std::vector<std::string> texts;
  for (const auto& message : (*stored)->session.messages) {
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::TextBlock>(&block)) texts.push_back(text->text);
    }
  }
  // "late" is absent and "second" is kept, so the refused write left no trace in the messages.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "answer"}));
}

TEST_F(ServerFixture, AnAbortTakesAWaitingTurnOutOfTheQueue) {
  start();
  const auto& state = server_->state();
  std::vector<std::string> withdrawn;
  // Builds a callback that records its name when run. The name is captured by value because the
  // parameter is gone by the time the callback runs, while the list is shared by reference.
  const auto withdraw = [&](std::string name) { return [&withdrawn, name] { withdrawn.push_back(name); }; };

  const auto first = state.register_turn("s1", support::CancelFlag());
  // While the turn is registered the callback is just kept; the abort below is what runs it.
  state.set_turn_withdraw("s1", first, withdraw("first"));
  EXPECT_TRUE(withdrawn.empty());
  ASSERT_TRUE(state.abort_turn("s1"));
  EXPECT_EQ(withdrawn, std::vector<std::string>{"first"});

  // Aborted between admission and queueing: out of the queue as it enters.
  const auto second = state.register_turn("s1", support::CancelFlag());
  ASSERT_TRUE(state.abort_turn("s1"));
  const auto third = state.register_turn("s1", support::CancelFlag());
  // The entry belongs to the aborted turn, not to the third one now registered for s1. The
  // callback therefore runs at once instead of being stored, and the third turn's place stays
  // untouched.
  state.set_turn_withdraw("s1", second, withdraw("second"));
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"first", "second"}));
  state.set_turn_withdraw("s1", third, withdraw("third"));

  const auto other = state.register_turn("s2", support::CancelFlag());
  state.set_turn_withdraw("s2", other, withdraw("other"));
  state.abort_all_turns();
  // Sorted because the order in which the sessions are aborted is not part of what is checked.
  // Each name appears once, so "first" and "second" were not withdrawn again.
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"first", "other", "second", "third"}));
}

TEST_F(ServerFixture, PermissionModeIsAnnounced) {
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  StreamReader stream(server_->port(), "/sessions/" + id + "/events");
  // The stream has to be listening before the mode is changed, or the announcement would go out
  // with nobody to receive it.
  ASSERT_TRUE(stream.wait_for("event: snapshot"));
  EXPECT_EQ(c.Post("/sessions/" + id + "/permission-mode", R"({"mode":"plan"})", "application/json")->status, 204);
  EXPECT_TRUE(stream.wait_for("\"phase\":\"idle\",\"detail\":\"Permission mode: plan (effective next turn)\""));
  EXPECT_EQ(server_->state().permission_mode(id), "plan");
  // Without a body there is no JSON content type either, and the route answers 415.
  EXPECT_EQ(c.Post("/sessions/" + id + "/permission-mode")->status, 415);
}

// The event stream's raw bytes over a plain socket, with the size of every
// chunk of its chunked body.
class RawStream {
 public:
  // Connects and sends the request at once. A failure does not throw: it leaves ok_ false, and
  // read_until then returns false without reading.
  RawStream(std::uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten seconds for each single read, not for the whole stream, so a stalled server fails the
    // test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~RawStream() { ::close(fd_); }

  /// Reads until the decoded body holds `needle`; false on time-out or error.
  bool read_until(const std::string& needle) {
    // What has been decoded already counts, so text that came with an earlier read is found
    // without waiting on the socket.
    while (ok_ && body_.find(needle) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      // 0 means that the server closed the connection; a negative value is an error or the
      // time-out.
      if (n <= 0) return false;
      raw_.append(chunk, static_cast<std::size_t>(n));
      decode();
    }
    return ok_;
  }
  const std::string& body() const { return body_; }
  std::size_t largest_chunk() const { return largest_; }

 private:
  // Runs after each read and moves what is complete from raw_ to body_. Reads end at arbitrary
  // points, so a header or chunk that is still partial stays in raw_ until more bytes arrive.
  void decode() {
    if (!in_body_) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      in_body_ = true;
    }
    for (;;) {
      const auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      // The size line is hexadecimal: "1f4" announces 500 bytes.
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      // A chunk is its size line, the data and a closing line break. "5\r\nhello\r\n" has line_end
      // 1 and needs 1 + 2 + 5 + 2 = 10 bytes; with fewer, nothing is taken yet.
      if (raw_.size() < line_end + 2 + size + 2) return;
      largest_ = std::max(largest_, size);
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool in_body_ = false;
  // Bytes received but not yet decoded; body_ below is never trimmed, so searches see the whole
  // stream so far.
  std::string raw_;
  std::string body_;
  std::size_t largest_ = 0;
};

TEST_F(ServerFixture, ALargeEventGoesOutInBoundedChunks) {
  // A turn's last message can hold megabytes; handed to the HTTP library
  // whole, each stream made copies of it the size of the event, so a
  // thousand streams needed gigabytes at once. It goes out in slices, each
  // a chunk of its own, and arrives whole.
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  // Held by pointer because the destructor closes the socket: if the growing vector copied the
  // streams themselves, destroying the old ones would close descriptors still in use.
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawStream>(server_->port(), "/sessions/" + id + "/events"));
    // Waiting for the snapshot makes sure that each stream is subscribed before the publish below,
    // which counts on three listeners.
    ASSERT_TRUE(streams.back()->read_until("event: snapshot"));
  }
  std::string text(3 * 1024 * 1024, 'a');
  // Puts a letter from 'b' to 'u' at each 4096th byte: 'b' at 0, 'c' at 4096, and 'b' again at
  // 81920. In a text of nothing but 'a', neighbouring slices that changed places could go
  // unnoticed.
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('b' + (i / 4096) % 20);
  // The capitals occur nowhere else in the text, so finding this marker means that the rest has
  // been received too.
  text += "END-OF-TEXT";
  const auto subscribers = server_->state().broadcaster_for(id)->publish(
      {id, "C", server::MessageEvent{runtime::ConversationMessage{runtime::MessageRole::Assistant,
                                                                  {runtime::TextBlock{text}},
                                                                  std::nullopt}}});
  EXPECT_EQ(subscribers, 3u);
  for (auto& stream : streams) {
    ASSERT_TRUE(stream->read_until("END-OF-TEXT"));
    // The text holds only letters and hyphens, which JSON leaves unescaped, so it can be searched
    // for as it is. body_ joins the chunks, so a match may run across many of them.
    EXPECT_NE(stream->body().find(text), std::string::npos);
    // The limit is 65536 bytes of data per chunk, and it covers each chunk decoded so far, the
    // snapshot's included.
    EXPECT_LE(stream->largest_chunk(), 64u * 1024);
  }
}

}  // namespace
}  // namespace server_test
