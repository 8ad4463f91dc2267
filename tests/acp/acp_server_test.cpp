/*
 * Runs an ACP server with the test on both sides of it: as the client it writes request lines and
 * reads output, and in the orchestrator's place it takes actions and emits events. A prompt goes
 * in as a line and comes out as a SubmitPrompt action. The test then emits a Running status, which
 * ties an agent to the prompt, and an event that ends the run, and reads the notifications and the
 * reply in the order written. Silence is shown by a timed wait or by a later line arriving first.
 * The last tests add a session store and a shared conversation.
 */
#include "acp/acp_server.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orchestrator/labels.hpp"
#include "server_harness.hpp"
#include "support/files.hpp"

namespace runtime::acp_server {
namespace {

using acp_test::ServerHarness;
using nlohmann::json;

// Compared as a whole string and not as parsed JSON, so key order and spacing count too. The id 7
// is part of the text: tests whose earlier input must go unanswered finish with an `initialize` of
// id 7, and reading exactly this line first proves that nothing was written before it.
constexpr const char* kInitializeReply =
    R"j({"jsonrpc":"2.0","id":7,"result":{"agent":{"name":"Tarvik CLI","version":"2.0.44"},)j"
    R"j("capabilities":{"cancel":true,"prompts":true,"sessionTypes":["interactive"],"streaming":true,"tools":true}}})j";

TEST(AcpServer, InitializeAnswersWithTheAgentAndItsCapabilitiesInNameOrder) {
  ServerHarness server;
  server.start();
  server.send(R"j({"jsonrpc":"2.0","id":7,"method":"initialize"})j");
  EXPECT_EQ(server.expect_line(), kInitializeReply);
  // The end of the input, with no prompt running, is a normal end: wait_done() gives a result
  // without an error.
  server.close_input();
  EXPECT_TRUE(server.wait_done());
}

// One server answers the whole table, so state carries over from row to row. The first loadSession
// row expects that no session is active, so a row that opens one, such as a `newSession`, must not
// be placed before it. The object requests leave out `jsonrpc` and are accepted all the same,
// while the replies carry it.
TEST(AcpServer, RequestsGetTheirRepliesOrErrors) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // The `j` in the raw string delimiters matters where the text itself contains `)"`, as the
  // empty-prompt message does at its end: a plain R"(...)" would stop there. In the array form the
  // values go by position, so "2.0", 4 and "authenticate" are jsonrpc, id and method, and the
  // params can be left off.
  const Case cases[] = {
      {"unknown method", R"j({"id":1,"method":"foo"})j",
       R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: foo"}})j"},
      {"method names are case-sensitive", R"j({"id":1,"method":"Initialize"})j",
       R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: Initialize"}})j"},
      {"no id is answered with null", R"j({"method":"authenticate"})j",
       R"j({"jsonrpc":"2.0","id":null,"result":{"agent":"2.0.44","ok":true}})j"},
      {"null id", R"({"id":null,"method":"authenticate"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"agent":"2.0.44","ok":true}})"},
      {"string id", R"j({"id":"x","method":"shutdownx"})j",
       R"j({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found: shutdownx"}})j"},
      {"array form", R"(["2.0",4,"authenticate"])", R"({"jsonrpc":"2.0","id":4,"result":{"agent":"2.0.44","ok":true}})"},
      {"loadSession with nothing to load", R"j({"id":3,"method":"loadSession"})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"loadSession requires `sessionId` or an active session"}})j"},
      {"loadSession with a numeric id counts as none", R"j({"id":3,"method":"loadSession","params":{"sessionId":5}})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"loadSession requires `sessionId` or an active session"}})j"},
      {"loadSession without a store", R"j({"id":3,"method":"loadSession","params":{"sessionId":"s"}})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"session persistence is not configured for this ACP server"}})j"},
      {"prompt of white space", R"j({"id":2,"method":"prompt","params":{"content":[{"type":"text","text":"   "}]}})j",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"prompt is empty (provide `content` or `text`)"}})j"},
      {"prompt without anything", R"j({"id":2,"method":"prompt","params":{}})j",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"prompt is empty (provide `content` or `text`)"}})j"},
      {"setSessionMode with a number", R"j({"id":4,"method":"setSessionMode","params":{"mode":3}})j",
       R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"setSessionMode requires `mode`"}})j"},
      {"setSessionMode empty", R"j({"id":4,"method":"setSessionMode","params":{"mode":""}})j",
       R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"setSessionMode requires `mode`"}})j"},
      {"setSessionModel without model", R"j({"id":5,"method":"setSessionModel","params":{"provider":"x"}})j",
       R"j({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"setSessionModel requires `model`"}})j"},
      {"setSessionModel without provider", R"j({"id":5,"method":"setSessionModel","params":{"model":"m"}})j",
       R"j({"jsonrpc":"2.0","id":5,"result":{"model":"m","provider":null}})j"},
      {"setSessionMode", R"j({"id":6,"method":"setSessionMode","params":{"mode":"ask"}})j",
       R"j({"jsonrpc":"2.0","id":6,"result":{"mode":"ask"}})j"},
  };
  ServerHarness server;
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.send(c.request);
    EXPECT_EQ(server.expect_line(), c.reply);
  }
  server.close_input();
  EXPECT_TRUE(server.wait_done());
}

// Missing params and empty params fail at different stages. Without `params` the value is read as
// null and cannot be turned into a prompt at all, which is the first row here; `{}` can be read,
// and is refused later because the prompt it gives is empty.
TEST(AcpServer, UnreadablePromptParamsNameWhatWasWrong) {
  struct Case {
    const char* name;
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {"no params", "", "invalid prompt params: invalid type: null, expected struct PromptParams"},
      {"an image block", R"j(,"params":{"content":[{"type":"image","data":"x"}]})j",
       "invalid prompt params: unknown variant `image`, expected `text`"},
      {"a text block without text", R"j(,"params":{"content":[{"type":"text"}]})j",
       "invalid prompt params: missing field `text`"},
  };
  ServerHarness server;
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The params text brings its own leading comma, so the empty string of the first row yields
    // {"id":9,"method":"prompt"} with no `params` key, and the other rows add theirs before the
    // closing brace.
    server.send(R"j({"id":9,"method":"prompt")j" + c.params + "}");
    const auto reply = server.expect_json();
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }
  // An action would come from the server's own thread of work, so its absence can be shown just by
  // waiting a short while. One check after the loop covers the whole table, since an action sent
  // for an earlier row would still be queued.
  EXPECT_FALSE(server.next_action(std::chrono::milliseconds(50))) << "nothing reaches the orchestrator";
}

TEST(AcpServer, MalformedLinesAreDroppedWithADiagnosticAndReadingGoesOn) {
  const std::string lines[] = {
      R"j({"id":1,"method":"initialize"} x)j",                 // text after the value
      R"j({"id":1})j",                                         // no method
      R"j({"id":1,"method":"initialize","method":"cancel"})j",  // a key given twice
      R"j({"jsonrpc":2,"id":1,"method":"initialize"})j",       // jsonrpc not a string
      R"j(["2.0",1])j",                                        // array too short
  };
  ServerHarness server;
  server.start();
  // Blank lines are skipped without a diagnostic, and a carriage return counts as white space, so
  // a bare line ending from a CRLF client does no harm. These two lines are why the count below
  // must come to 5 and not 7.
  server.send("");
  server.send("   \r");
  for (const auto& line : lines) server.send(line);
  server.send(R"j({"id":7,"method":"initialize"})j");
  EXPECT_EQ(server.expect_line(), kInitializeReply) << "no reply before it";
  server.close_input();
  EXPECT_TRUE(server.wait_done());
  // Read after wait_done(), when the server has finished writing, so the text holds the
  // diagnostics of the whole run.
  const auto diag = server.diagnostics();
  // The column counts from 1: the object {"id":1,"method":"initialize"} takes 30 characters, the
  // space is column 31 and the stray `x` is column 32. The dropped line is echoed after the
  // reason.
  EXPECT_NE(diag.find("[acp] dropping malformed line (trailing characters at line 1 column 32): "
                      R"j({"id":1,"method":"initialize"} x)j"),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find("(duplicate field `method`"), std::string::npos) << diag;
  EXPECT_NE(diag.find("(missing field `method`"), std::string::npos) << diag;
  // Two array values are too few although the struct has 4 fields; the three values of the array
  // form in the request table are enough, because `params` may be absent. The row with a numeric
  // `jsonrpc` has no search of its own and is covered by the count.
  EXPECT_NE(diag.find("struct JsonRpcRequest with 4 elements"), std::string::npos) << diag;
  std::size_t count = 0;
  // Stepping `at` one past the start of a match keeps find() from returning the same match again;
  // the loop ends when find() gives npos.
  for (std::size_t at = 0; (at = diag.find("[acp] dropping malformed line", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 5u);
}

TEST(AcpServer, ALineOverTheLimitIsDroppedAndTheNextIsRead) {
  ServerHarness server;
  // The first argument leaves persistence out, the second sets the line limit to 64 bytes. The
  // closing `initialize` is 30 bytes long and so still fits.
  server.start(std::nullopt, 64);
  // Well-formed JSON of 342 bytes, 40 before the run of `a`, 300 in it and 2 after, so length is
  // the sole reason to drop it.
  server.send(R"j({"id":1,"method":"initialize","params":")j" + std::string(300, 'a') + "\"}");
  server.send(R"j({"id":7,"method":"initialize"})j");
  EXPECT_EQ(server.expect_line(), kInitializeReply);
  server.close_input();
  EXPECT_TRUE(server.wait_done());
  // The echo is cut at 200 bytes, not at the line limit: the 40 bytes of the request's start and
  // then 160 of the `a`s. The ellipsis and newline expected right after it show that the cut falls
  // exactly there.
  const std::string shown = (R"j({"id":1,"method":"initialize","params":")j" + std::string(300, 'a')).substr(0, 200);
  EXPECT_NE(server.diagnostics().find("[acp] dropping malformed line (line longer than 64 bytes): " + shown + "\u2026\n"),
            std::string::npos)
      << server.diagnostics();
}

TEST(AcpServer, ALongMalformedLineIsEchoedCut) {
  ServerHarness server;
  server.start();
  // The line is 5008 bytes and breaks off from JSON after the comma, where a key should start.
  const std::string line = "{\"id\":1," + std::string(5000, 'x');
  server.send(line);
  server.send(R"j({"id":7,"method":"initialize"})j");
  EXPECT_EQ(server.expect_line(), kInitializeReply);
  server.close_input();
  EXPECT_TRUE(server.wait_done());
  const auto diag = server.diagnostics();
  // The search starts at the end of the reason, so the parser's own wording is left open. With the
  // size limit below it also shows that the long line is not repeated elsewhere in the
  // diagnostics. The failure text is cut for the same reason: a failed check would otherwise print
  // the whole line.
  EXPECT_NE(diag.find("): " + line.substr(0, 200) + "\u2026\n"), std::string::npos) << diag.substr(0, 1000);
  EXPECT_LT(diag.size(), 1000u) << diag.substr(0, 1000);
}

TEST(AcpServer, InputThatIsNotUtf8EndsTheServer) {
  ServerHarness server;
  server.start();
  // The byte 0xff cannot occur in UTF-8. Unlike a malformed line, which is dropped so that reading
  // can go on, this stops the reader and with it the server, although the input is still open. The
  // cause goes to the diagnostics, and the result itself is no error.
  server.send("{\"id\":1,\"method\":\"x\xff\"}");
  EXPECT_TRUE(server.wait_done());
  EXPECT_NE(server.diagnostics().find("[acp] stdin reader stopped"), std::string::npos);
}

// A prompt's run as the orchestrator reports it.
void run_to_end(ServerHarness& server, const std::string& agent, const std::string& text) {
  // Five events that give three notifications: agent_status, the text chunk and agent_turn_end.
  // The tick writes nothing, the reply to the prompt follows from StreamEnd, and the completion
  // after it must add no further line.
  server.emit(events::AgentStatusChanged{agent, events::AgentStatus::Running});
  server.emit(events::StreamDelta{agent, text});
  server.emit(events::Tick{});
  server.emit(events::StreamEnd{agent});
  server.emit(events::AgentCompleted{agent, "completed"});
}

TEST(AcpServer, APromptStreamsItsUpdatesAndEndsTheTurn) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"content":[{"type":"text","text":"a"},)j"
              R"j({"type":"text","text":"b"}],"text":"c"}})j");
  auto action = server.next_action();
  ASSERT_TRUE(action);
  const auto* submit = std::get_if<events::SubmitPrompt>(&*action);
  ASSERT_TRUE(submit);
  // The text blocks come first, in their order, and the separate `text` field last, joined by
  // newlines. The null checks before this matter because get_if gives a null pointer when the
  // action is of another kind.
  EXPECT_EQ(submit->text, "a\nb\nc");
  EXPECT_FALSE(submit->model_override);
  EXPECT_FALSE(submit->effort_budget);

  run_to_end(server, "agent-1", "Hello");
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_status");
  const auto chunk = server.expect_json();
  EXPECT_EQ(chunk["params"]["sessionId"], "acp-session-1");
  EXPECT_EQ(chunk["params"]["update"]["content"][0]["text"], "Hello");
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_turn_end");
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":1,"result":{"sessionId":"acp-session-1","stopReason":"end_turn"}})j");

  // The prompt made acp-session-1 current; the next new session is 2.
  server.send(R"j({"id":2,"method":"newSession"})j");
  // Nothing stands between the prompt's reply and this one, so the AgentCompleted that came after
  // StreamEnd was swallowed.
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":2,"result":{"conversationId":"acp-session-2","sessionId":"acp-session-2"}})j");
}

// Every `tool_call` gets one `tool_result`: its own end, or a failed one
// with the reason when the call never reached its tool, its run ended first
// or the engine stopped. A late end of a call answered so is not sent.
TEST(AcpServer, EveryToolCallGetsOneResult) {
  using Events = std::vector<events::UiEvent>;
  const auto start = [](const char* agent, const char* call) {
    return events::ToolCallStart{agent, call, "bash", "{}"};
  };
  // Ends a call of agent-1, whichever call id is given; the row about agent-2 therefore spells out
  // its event.
  const auto end = [](const char* call, const char* output, bool error) {
    return events::ToolCallEnd{"agent-1", call, output, error, std::chrono::nanoseconds{0}, std::nullopt};
  };
  // Models a call that was turned down before it ran: no ToolCallEnd follows, and the refusal is
  // seen just as an error row in a batch update. The server has to take the result's text from
  // output_preview.
  const auto refused = [](const char* call, const char* reason) {
    events::ToolCallSnapshot row;
    row.call_id = call;
    row.tool_name = "bash";
    row.status = "error";
    row.output_preview = reason;
    row.is_error = true;
    return events::ToolCallsUpdate{"agent-1", "batch-1", {row}};
  };
  struct Case {
    const char* name;
    Events during;      // after the run started, up to its end
    bool close_events;  // the engine stops instead of ending the run
    Events after;       // once the prompt is answered
    std::vector<std::string> results;  // "callId|isError|output", in order
    std::string stop_reason;
  };
  // In the cancelled row the run's failure closes c1 at once with the run's own reason, and the
  // late output and late end that follow must not yield a second result. In the row with two
  // agents the failure of agent-1 closes c1 but leaves c2 open, though c2 began first; c2 gets its
  // real output later, after the prompt is answered, which gives the order c1, c2.
  const Case cases[] = {
      {"ended by its tool", {start("agent-1", "c1"), end("c1", "fine", false), events::StreamEnd{"agent-1"}}, false, {},
       {"c1|false|fine"}, "end_turn"},
      {"refused before its tool",
       {start("agent-1", "c1"), refused("c1", "tool 'bash' requires approval"), events::StreamEnd{"agent-1"}}, false,
       {}, {"c1|true|tool 'bash' requires approval"}, "end_turn"},
      {"its run cancelled first",
       {start("agent-1", "c1"), events::AgentFailed{"agent-1", "Cancelled by user"}}, false,
       {events::ToolCallUpdate{"agent-1", "c1", "late output"}, end("c1", "Command cancelled.", true)},
       {"c1|true|Cancelled by user"}, "error: Cancelled by user"},
      {"another agent's call stays open",
       {start("agent-2", "c2"), start("agent-1", "c1"), events::AgentFailed{"agent-1", "stream timed out"}}, false,
       {events::ToolCallEnd{"agent-2", "c2", "sub-agent's", false, std::chrono::nanoseconds{0}, std::nullopt}},
       {"c1|true|stream timed out", "c2|false|sub-agent's"}, "error: stream timed out"},
      {"the engine stops", {start("agent-1", "c1")}, true, {},
       {"c1|true|the engine stopped before the tool call ended"}, "channel_closed"},
  };
  // A new server for each row, since the rows leave different state behind and the last one closes
  // the event channel for good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness server;
    server.start();
    server.send(R"j({"id":1,"method":"prompt","params":{"text":"task"}})j");
    ASSERT_TRUE(server.next_action());
    server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
    for (const auto& event : c.during) server.emit(event);
    // After this nothing can be emitted, so such a row has to deliver its results before the
    // prompt's reply; the second read below is skipped for it.
    if (c.close_events) server.ui.sender.close();
    std::vector<std::string> results;
    std::optional<json> reply;
    // Collects tool results until `stop` accepts a message. The results are noted before `stop` is
    // asked, and other messages pass through, with empty objects in place of a missing `params` or
    // `update`. If no further line comes, it returns without a failure of its own, so the caller
    // has to check what it was waiting for.
    const auto read_results_until = [&](const std::function<bool(const json&)>& stop) {
      while (auto line = server.read_line()) {
        const auto message = json::parse(*line);
        const auto& update = message.value("params", json::object()).value("update", json::object());
        if (update.value("type", "") == "tool_result") {
          results.push_back(update["callId"].get<std::string>() + "|" + (update["isError"] ? "true" : "false") + "|" +
                            update["output"].get<std::string>());
        }
        if (stop(message)) return;
      }
    };
    // Notifications carry no `id`, and one request was sent, so the first message with an `id` is
    // the prompt's reply.
    read_results_until([&](const json& m) {
      if (!m.contains("id")) return false;
      reply = m;
      return true;
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["stopReason"], c.stop_reason);
    if (!c.close_events) {
      for (const auto& event : c.after) server.emit(event);
      // A marker after them: what they gave has been written once it comes.
      server.emit(events::SystemMessage{"marker", "info"});
      read_results_until([](const json& m) {
        return m["params"]["update"].value("type", "") == "system_message";
      });
    }
    // Comparing the whole list catches a missing result, a repeated one and a wrong order alike.
    EXPECT_EQ(results, c.results);
  }
}

// The empty block adds neither text nor a newline, so the joined prompt is " a " and not "\n a ".
// White space matters for deciding whether a prompt is empty, as the "   " row of the request
// table shows, but it is not trimmed from a prompt that is sent on.
TEST(AcpServer, TheJoinedPromptTextIsSentUnchanged) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"session_id":"mine","content":[{"type":"text","text":""},)j"
              R"j({"type":"text","text":" a "}]}})j");
  auto action = server.next_action();
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<events::SubmitPrompt>(*action).text, " a ");
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::AgentFailed{"agent-1", "no provider"});
  // Passes over the agent_status notification. A failed run gives no agent_turn_end, so the reply
  // is the very next line; after a StreamEnd there are two lines to pass over.
  server.expect_line();
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":1,"result":{"sessionId":"mine","stopReason":"error: no provider"}})j");
  // An explicit session id does not become the current one.
  server.emit(events::SystemMessage{"idle", "info"});
  EXPECT_EQ(server.expect_json()["params"]["sessionId"], "acp-session-1");
}

// Successive runs use the same agent id, so the id cannot tell an old event from a new one. What
// does is the Running status: until the second run reports it, end events for agent-1, or for an
// empty agent id, belong to something earlier and are ignored.
TEST(AcpServer, AFinishedRunsLateEndEventDoesNotEndTheNextPrompt) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"one"}})j");
  ASSERT_TRUE(server.next_action());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::StreamEnd{"agent-1"});
  server.expect_line();
  server.expect_line();
  EXPECT_EQ(server.expect_json()["result"]["stopReason"], "end_turn");

  server.send(R"j({"id":2,"method":"prompt","params":{"text":"two"}})j");
  ASSERT_TRUE(server.next_action());
  // The first run's agent_completed arrives only now, and so does the answer
  // to a cancel of an agent that no longer runs.
  server.emit(events::AgentCompleted{"agent-1", "completed"});
  server.emit(events::AgentFailed{"", "Cancelled by user"});
  EXPECT_TRUE(server.quiet()) << "the second prompt is still running";

  // From here on the second run has begun, and its own StreamEnd ends the second prompt.
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::StreamDelta{"agent-1", "second"});
  server.emit(events::StreamEnd{"agent-1"});
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_status");
  EXPECT_EQ(server.expect_json()["params"]["update"]["content"][0]["text"], "second");
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_turn_end");
  EXPECT_EQ(server.expect_json()["result"]["stopReason"], "end_turn");
}

// A successful run ends its prompt on stream_end; its agent_completed may
// come only after the next prompt's run has started and must not end that
// prompt, or the prompt after it would become a follow-up of a run the
// server no longer watches and never be answered.
TEST(AcpServer, ALateCompletionDoesNotEndTheRunThatStartedAfterIt) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"one"}})j");
  ASSERT_TRUE(server.next_action());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::StreamEnd{"agent-1"});
  server.expect_line();
  server.expect_line();
  EXPECT_EQ(server.expect_json()["id"], 1);

  server.send(R"j({"id":2,"method":"prompt","params":{"text":"two"}})j");
  ASSERT_TRUE(server.next_action());
  // Unlike in the test before, Running comes ahead of the stale completion, so waiting for the run
  // to start is not enough of a guard: AgentCompleted itself must not end a prompt.
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::AgentCompleted{"agent-1", "completed"});
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_status");
  EXPECT_TRUE(server.quiet()) << "the second prompt is still running";

  server.emit(events::StreamDelta{"agent-1", "second"});
  server.emit(events::StreamEnd{"agent-1"});
  EXPECT_EQ(server.expect_json()["params"]["update"]["content"][0]["text"], "second");
  EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "agent_turn_end");
  EXPECT_EQ(server.expect_json()["id"], 2);
}

// A client that stops reading: once it has sent shutdown, or its input has
// ended, a write that makes no progress for a second ends the server.
TEST(AcpServer, AClientThatStopsReadingCannotHoldTheServerAfterItIsDone) {
  for (const bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "end of input");
    ServerHarness server;
    server.start();
    server.send(R"j({"id":1,"method":"prompt","params":{"text":"long answer"}})j");
    ASSERT_TRUE(server.next_action());
    server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
    // Far more than a pipe holds; nothing is read.
    for (int i = 0; i < 40; ++i) server.emit(events::StreamDelta{"agent-1", std::string(16 * 1024, 'x')});
    // Gives the server time to fill the pipe and get stuck in its write before the client says it
    // is done. The 40 deltas hold 640 KiB of text.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(server.done()) << "a client that is not done is waited for";
    // Both ways must be noticed while the server is held up in a write, so reading input cannot
    // wait for output. The shutdown is also not yet answered here, as requests other than cancel
    // wait for the prompt to end; its arrival alone sets the time limit going.
    if (by_shutdown) {
      server.send(R"j({"id":2,"method":"shutdown"})j");
    } else {
      server.close_input();
    }
    // The clock starts after the shutdown or the end of input, because the second allowed for a
    // stuck write counts from there and not from when the pipe filled up.
    const auto started = std::chrono::steady_clock::now();
    auto result = server.wait_done();
    // Given a second, not the harness's whole wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPollLimit / 2);
    // Lets a server that is still stuck fail its write, so the test ends.
    server.close_output();
    // Checked on the result taken before the output was closed, so a broken pipe from that closing
    // cannot hide a server that was still stuck.
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().message, "the client took no output for 1000 ms");
    }
  }
}

// The client ends its input and closes its end of the output while a run
// goes on quietly (a long tool call): nobody is left to answer, so the
// server ends without waiting for the run's next event.
TEST(AcpServer, AClientThatHasGoneEndsTheServerDuringAQuietRun) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"sleep a long time"}})j");
  ASSERT_TRUE(server.next_action());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  EXPECT_EQ(server.expect_json()["params"]["update"]["status"], "running");
  server.close_input();
  // Ending the input alone does not count as leaving: a client may send its prompt, close its end
  // and read on until the answer comes. Nothing is emitted after this point, so the server has to
  // notice the closed output without an event to write.
  EXPECT_TRUE(server.quiet()) << "a client that only ended its input still gets its answer";
  EXPECT_FALSE(server.done());
  server.close_output();
  auto result = server.wait_done();
  EXPECT_FALSE(result.has_value());
  if (!result) {
    EXPECT_EQ(result.error().message, "Broken pipe (os error 32)");
  }
}

// Two requests are open at once and are answered out of order: the cancel straight away, the
// prompt not until the orchestrator reports the run's failure. The reply and the CancelAgent
// action travel on separate channels, so the order in which the test reads them says nothing about
// the order in which they were sent.
TEST(AcpServer, CancelDuringAPromptCancelsItsRun) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"long task"}})j");
  ASSERT_TRUE(server.next_action());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  EXPECT_EQ(server.expect_json()["params"]["update"]["status"], "running");

  server.send(R"j({"id":2,"method":"cancel"})j");
  EXPECT_EQ(server.expect_line(), R"j({"jsonrpc":"2.0","id":2,"result":{"cancelled":true}})j");
  auto action = server.next_action();
  ASSERT_TRUE(action);
  const auto* cancel = std::get_if<events::CancelAgent>(&*action);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->agent_id, std::optional<std::string>("agent-1"));

  // What the orchestrator answers a cancel with.
  server.emit(events::AgentFailed{"agent-1", "Cancelled by user"});
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":1,"result":{"sessionId":"acp-session-1","stopReason":"error: Cancelled by user"}})j");
}

// With no prompt of its own running, a cancel asks the orchestrator to stop
// the primary agent's turn, and its reply says whether one was stopped.
// Events that come meanwhile go out; a request waits for the reply.
TEST(AcpServer, ACancelWhileIdleSaysWhetherARunWasStopped) {
  struct Case {
    const char* name;
    events::UiEvent answer;
    bool shown;  // the answer is a notification of its own
    bool cancelled;
  };
  // The constants are shared with the orchestrator because the wording decides: a system message
  // with another text, sent further down, is passed on as a notification and does not settle the
  // cancel.
  const Case cases[] = {
      {"nothing ran", events::SystemMessage{std::string(orchestrator::kNothingToCancel), "info"}, true, false},
      {"the primary's turn was stopped", events::AgentFailed{"agent-1", std::string(orchestrator::kCancelledByUser)},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness server;
    server.start();
    server.send(R"j({"id":null,"method":"cancel"})j");
    auto action = server.next_action();
    ASSERT_TRUE(action);
    const auto* cancel = std::get_if<events::CancelAgent>(&*action);
    ASSERT_TRUE(cancel);
    // No agent id means the primary agent; with a prompt running, the server names that run's
    // agent instead.
    EXPECT_EQ(cancel->agent_id, std::nullopt);
    EXPECT_TRUE(server.quiet()) << "replied before the orchestrator answered";

    // This request is held back until the cancel is settled, so its reply must come last, while
    // the system message emitted after it is written at once.
    server.send(R"j({"id":2,"method":"authenticate"})j");
    server.emit(events::SystemMessage{"something else", "info"});
    EXPECT_EQ(server.expect_json()["params"]["update"]["content"], "something else");
    EXPECT_TRUE(server.quiet());
    server.emit(c.answer);
    // The "nothing ran" message is shown to the client before the cancel's reply, whereas the
    // failure event is used up by the cancel and gives no line of its own. Reading a line in the
    // second case would take the reply away from the check below.
    if (c.shown) {
      EXPECT_EQ(server.expect_json()["params"]["update"]["type"], "system_message");
    }
    // Doubled braces stand for single ones in fmt, and the remaining {} takes the flag, so the
    // first row expects {"cancelled":false}.
    EXPECT_EQ(server.expect_line(),
              fmt::format(R"j({{"jsonrpc":"2.0","id":null,"result":{{"cancelled":{}}}}})j", c.cancelled));
    EXPECT_EQ(server.expect_json()["id"], 2);
  }
}

// Closing the event channel while the cancel waits for its answer has to release it; otherwise the
// client would wait for a reply that can no longer come.
TEST(AcpServer, ACancelWhoseOrchestratorEndsBeforeAnsweringCancelsNothing) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":3,"method":"cancel"})j");
  ASSERT_TRUE(server.next_action());
  server.ui.sender.close();
  EXPECT_EQ(server.expect_line(), R"j({"jsonrpc":"2.0","id":3,"result":{"cancelled":false}})j");
}

// The reply promises the cancel before there is an agent to name. The server remembers it and
// sends the CancelAgent action once the Running status brings the agent's id.
TEST(AcpServer, ACancelBeforeTheRunHasStartedWaitsForItsAgent) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"task"}})j");
  // Takes the SubmitPrompt out of the queue, so that the next action seen can be nothing but the
  // cancel.
  ASSERT_TRUE(server.next_action());
  server.send(R"j({"id":2,"method":"cancel"})j");
  EXPECT_EQ(server.expect_json()["result"]["cancelled"], true);
  EXPECT_FALSE(server.next_action(std::chrono::milliseconds(100))) << "no agent to cancel yet";

  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  auto action = server.next_action();
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<events::CancelAgent>(*action).agent_id, std::optional<std::string>("agent-1"));
}

TEST(AcpServer, OtherRequestsDuringAPromptAreAnsweredAfterIt) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"task"}})j");
  ASSERT_TRUE(server.next_action());
  server.send(R"j({"id":2,"method":"authenticate"})j");
  server.send(R"j({"id":3,"method":"shutdown"})j");
  // Both requests have been sent by now, and neither may be answered ahead of the prompt. They are
  // kept in the order they came, so authenticate is still answered before the shutdown takes
  // effect.
  EXPECT_TRUE(server.quiet());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::StreamEnd{"agent-1"});
  server.expect_line();
  server.expect_line();
  EXPECT_EQ(server.expect_json()["id"], 1);
  EXPECT_EQ(server.expect_json()["id"], 2);
  EXPECT_EQ(server.expect_line(), R"j({"jsonrpc":"2.0","id":3,"result":{"ok":true}})j");
  // shutdown ends the server although its input is still open.
  EXPECT_TRUE(server.wait_done());
  EXPECT_FALSE(server.read_line(std::chrono::milliseconds(50)));
}

TEST(AcpServer, IdleEventsAreSentWithTheCurrentSession) {
  ServerHarness server;
  server.start();
  server.emit(events::Tick{});
  server.emit(events::SidebarUpdate{});
  server.emit(events::SystemMessage{"hello", "info"});
  // The tick and the sidebar update write nothing, so the system message is the first line out.
  // Its label acp-session-1 is used before a session has been opened and does not use the number
  // up: the first newSession below still gets acp-session-1.
  EXPECT_EQ(server.expect_json()["params"]["sessionId"], "acp-session-1");
  server.send(R"j({"id":1,"method":"newSession"})j");
  EXPECT_EQ(server.expect_json()["result"]["sessionId"], "acp-session-1");
  server.send(R"j({"id":2,"method":"newSession"})j");
  EXPECT_EQ(server.expect_json()["result"]["sessionId"], "acp-session-2");
  server.emit(events::SystemMessage{"again", "info"});
  EXPECT_EQ(server.expect_json()["params"]["sessionId"], "acp-session-2");
}

TEST(AcpServer, TheEventChannelClosingEndsAPromptAndThenTheServer) {
  ServerHarness server;
  server.start();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"task"}})j");
  ASSERT_TRUE(server.next_action());
  server.ui.sender.close();
  // The prompt is answered before the server ends, and the end is one without an error, although
  // the input is still open.
  EXPECT_EQ(server.expect_json()["result"]["stopReason"], "channel_closed");
  EXPECT_TRUE(server.wait_done());
}

TEST(AcpServer, AClosedActionChannelAnswersAndEndsTheServer) {
  ServerHarness server;
  server.start();
  // Closed ahead of the request, so that handing over the prompt fails. The client still gets an
  // error under its own id, and the server then ends normally instead of reading on, as no later
  // prompt could be run either.
  server.actions.receiver.close();
  server.send(R"j({"id":1,"method":"prompt","params":{"text":"task"}})j");
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"action channel closed"}})j");
  EXPECT_TRUE(server.wait_done());
}

TEST(AcpServer, AFailedWriteEndsTheServerWithTheError) {
  ServerHarness server;
  server.start();
  // The output is closed before the request is sent, so the reply is the write that fails. Here
  // the failure is the server's result, unlike a closed channel, which ends it without an error.
  server.close_output();
  server.send(R"j({"id":1,"method":"initialize"})j");
  auto result = server.wait_done();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Broken pipe (os error 32)");
}

// Gives a test a store with one row, session "S" of conversation "C", and the conversation that
// the server saves into it. The test changes the conversation as the orchestrator would, and reads
// the store directly to see what the server wrote. The row's model, directory and system prompt
// are the values that loadSession has to return.
class AcpPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = session_store::SessionStore::open(dir_.path() / "sessions.db");
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use store_
    // without checking that it is filled.
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(*opened);
    ASSERT_TRUE(store_->create_session({"S", "C", "tarvik-beta", "/w", "prompt", 0, R"j({"version":1,"messages":[]})j"}));
  }

  AcpPersistence persistence() { return AcpPersistence{*store_, "S", "C", conversation_}; }

  // Plays the orchestrator's part in a run by adding a user message and an assistant message, two
  // for each call. The edit is made on a copy, and the generation handed back has to be the one
  // that came with that copy.
  void add_exchange(const std::string& prompt, const std::string& answer) {
    auto copy = conversation_->copy();
    copy.session.messages.push_back(runtime::ConversationMessage::user_text(prompt));
    copy.session.messages.push_back(runtime::ConversationMessage{runtime::MessageRole::Assistant, {runtime::TextBlock{answer}}, std::nullopt});
    conversation_->store_back(std::move(copy.session), copy.generation);
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // and then the directory that holds its file.
  support::TempDir dir_ = support::TempDir::create("acp-persistence").value();
  std::optional<session_store::SessionStore> store_;
  orchestrator::SharedSession conversation_ = std::make_shared<orchestrator::SharedConversation>();
};

TEST_F(AcpPersistenceTest, EachPromptIsCheckpointedIntoTheOwnedRow) {
  ServerHarness server;
  server.start(persistence());
  server.send(R"j({"id":1,"method":"newSession"})j");
  // With persistence the first new session takes the ids of the owned row, where a server without
  // it would answer acp-session-1.
  EXPECT_EQ(server.expect_line(), R"j({"jsonrpc":"2.0","id":1,"result":{"conversationId":"C","sessionId":"S"}})j");

  server.send(R"j({"id":2,"method":"prompt","params":{"text":"hi"}})j");
  ASSERT_TRUE(server.next_action());
  // Has to come before StreamEnd: the end of the prompt is what saves the conversation, and
  // messages added later would be missing from the row.
  add_exchange("hi", "hello");
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::StreamEnd{"agent-1"});
  server.expect_line();
  server.expect_line();
  EXPECT_EQ(server.expect_line(), R"j({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S","stopReason":"end_turn"}})j");

  // The outer check is that the load worked, the inner one that a row was found. The row is read
  // as soon as the reply is in, which holds just because the server saves before it replies.
  auto row = store_->load_session("S");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "completed");
  EXPECT_EQ((*row)->message_count, 2);
  EXPECT_EQ((*row)->session_json, conversation_->copy().session.to_json().render());

  // A failed run, under another session id, still checkpoints S.
  server.send(R"j({"id":3,"method":"prompt","params":{"session_id":"other","text":"again"}})j");
  ASSERT_TRUE(server.next_action());
  server.emit(events::AgentStatusChanged{"agent-1", events::AgentStatus::Running});
  server.emit(events::AgentFailed{"agent-1", "boom"});
  server.expect_line();
  EXPECT_EQ(server.expect_json()["result"]["stopReason"], "error: boom");
  // The status changes although the run added no messages; the message count read below is
  // therefore still 2.
  EXPECT_EQ((*store_->load_session("S"))->status, "failed");

  // Without a sessionId the active session is loaded. That is still S, since the prompt sent under
  // "other" did not change it.
  server.send(R"j({"id":4,"method":"loadSession"})j");
  const auto loaded = server.expect_json()["result"];
  EXPECT_EQ(loaded["sessionId"], "S");
  EXPECT_EQ(loaded["conversationId"], "C");
  EXPECT_EQ(loaded["model"], "tarvik-beta");
  EXPECT_EQ(loaded["cwd"], "/w");
  EXPECT_EQ(loaded["systemPrompt"], "prompt");
  EXPECT_EQ(loaded["status"], "failed");
  EXPECT_EQ(loaded["messageCount"], 2);
  EXPECT_EQ(loaded["session"]["messages"].size(), 2u);

  server.send(R"j({"id":5,"method":"loadSession","params":{"sessionId":"nope"}})j");
  EXPECT_EQ(server.expect_line(),
            R"j({"jsonrpc":"2.0","id":5,"error":{"code":-32004,"message":"no session `nope` in store"}})j");
}

TEST_F(AcpPersistenceTest, AStoredSessionThatIsNotJsonLoadsWithANullSession) {
  // The store takes the text as it is. When such a row is loaded, the reply gives null for the
  // session and keeps the row's other fields, so one damaged conversation does not turn the
  // request into an error. The status "idle" is what a row has before a prompt has been saved into
  // it.
  ASSERT_TRUE(store_->create_session({"bad", "C", "m", "/w", "", 0, "{not json"}));
  ServerHarness server;
  server.start(persistence());
  server.send(R"j({"id":1,"method":"loadSession","params":{"sessionId":"bad"}})j");
  const auto loaded = server.expect_json()["result"];
  EXPECT_TRUE(loaded["session"].is_null());
  EXPECT_EQ(loaded["status"], "idle");
}

}  // namespace
}  // namespace runtime::acp_server
