#include "repl/model_client.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "host/reply_folder.hpp"
#include "loopback_server.hpp"
#include "poll.hpp"
#include "repl/tool_display.hpp"
#include "support/interrupt.hpp"

namespace tarvik {
namespace {

using agent_test::CapturedFile;
using agent_test::IsolatedGateway;
using nlohmann::json;
using runtime::AssistantEvent;
using runtime::MessageStop;
using runtime::TextDelta;
using runtime::TokenUsage;
using runtime::ToolUseEvent;
using runtime::UsageEvent;

// The block opens empty because its text follows in deltas. These builders all use index 0, even
// for several blocks in a row, so the tests lean on the order of start and stop and not on the
// index.
api::StreamEvent text_start() { return api::ContentBlockStartEvent{0, api::OutputText{""}}; }
api::StreamEvent text(std::string t) { return api::ContentBlockDeltaEvent{0, api::TextDelta{std::move(t)}}; }
// The default empty object is how a call opens when its arguments follow as deltas; a filled one
// stands for an input given whole at the start.
api::StreamEvent tool_start(std::string id, std::string name, json input = json::object()) {
  return api::ContentBlockStartEvent{0, api::OutputToolUse{std::move(id), std::move(name), std::move(input)}};
}
// A piece need not be valid JSON alone; the joined pieces have to be.
api::StreamEvent json_delta(std::string piece) {
  return api::ContentBlockDeltaEvent{0, api::InputJsonDelta{std::move(piece)}};
}
api::StreamEvent block_stop() { return api::ContentBlockStopEvent{0}; }
// The cache read count is fixed at 9 so that the expected usages show it surviving the fold:
// usage(5, 6) becomes {5, 6, 0, 9}.
api::StreamEvent usage(std::uint32_t in, std::uint32_t out) {
  api::MessageDeltaEvent e;
  e.usage.input_tokens = in;
  e.usage.output_tokens = out;
  e.usage.cache_read_input_tokens = 9;
  return e;
}
// Sets just the input count, so a test can tell whether it outlives a later usage event that
// reports 0.
api::StreamEvent start(std::uint32_t in) {
  api::MessageStartEvent e;
  e.message.usage.input_tokens = in;
  return e;
}
api::StreamEvent stop() { return api::MessageStopEvent{}; }

// Built with the REPL's own formatter, so these tests pin where a header appears and the line
// breaks around it, not its look.
std::string header(const std::string& name, const std::string& input) {
  return "\n" + format_tool_call_start(name, input) + "\n";
}

// Writes down the calls as strings in one list, so a test can compare kind, order and content
// together. The views are copied because they need not outlive the call.
class RecordingProgress : public ModelCallProgress {
 public:
  void begin_model_call() override { calls.push_back("begin"); }
  void mark_text_phase(std::string_view t) override { calls.push_back("text:" + std::string(t)); }
  void mark_tool_phase(std::string_view name, std::string_view input) override {
    calls.push_back("tool:" + std::string(name) + " " + std::string(input));
  }
  std::vector<std::string> calls;
};

// What one fold yields: the events handed to the runtime and the text the user saw. The text stays
// empty when the fold ran without output.
struct Folded {
  std::vector<AssistantEvent> events;
  std::string shown;
};

// The reply folded by host's folder, shown by the REPL's sink.
Folded fold(const std::vector<api::StreamEvent>& stream, bool with_output = true,
            ModelCallProgress* progress = nullptr) {
  // A null file makes the reply silent, and the capture is then never written to.
  CapturedFile out;
  StreamedReply reply(with_output ? out.file() : nullptr, false, progress);
  host::ReplyFolder folder(reply, host::ReplyFoldOptions{/*scrub_identity=*/true});
  for (const auto& event : stream) folder.push(event);
  // Checked before the folder is finished, so a write error is reported here and not as a puzzling
  // difference in the text.
  EXPECT_FALSE(reply.failed());
  // Finishing uses up the folder, hence the move; the events are complete from here on.
  auto events = std::move(folder).finish();
  // Text can be held back until a boundary, so the flush has to come before the capture is read on
  // the next line.
  EXPECT_TRUE(reply.flush());
  return Folded{std::move(events), out.text()};
}

TEST(StreamedReply, FoldsEventsAndShowsWhatArrives) {
  struct Case {
    const char* name;
    std::vector<api::StreamEvent> stream;
    std::vector<AssistantEvent> events;
    std::string shown;  // exact, where the rendering is plain text
  };
  // The expected events end with a MessageStop in all rows, also where the stream has no stop or
  // is empty. Events and shown text are listed apart because they can differ: white space that is
  // dropped on screen still reaches the events.
  const Case cases[] = {
      {"text, empty delta skipped", {text_start(), text("Hi"), text(""), text(" there"), block_stop(), stop()},
       {TextDelta{"Hi"}, TextDelta{" there"}, MessageStop{}}, "Hi there"},
      {"white space held at a stop is dropped", {text_start(), text(" "), text("\n"), block_stop(), stop()},
       {TextDelta{" "}, TextDelta{"\n"}, MessageStop{}}, ""},
      // The text still held when the stream breaks off is shown too.
      {"no stop after text", {text_start(), text("cut")}, {TextDelta{"cut"}, MessageStop{}}, "cut"},
      {"only usage", {start(3), usage(3, 4)}, {UsageEvent{TokenUsage{3, 4, 0, 9}}, MessageStop{}}, ""},
      {"nothing at all", {}, {MessageStop{}}, ""},
      {"empty streamed input is the empty object", {tool_start("t1", "bash"), block_stop(), stop()},
       {ToolUseEvent{"t1", "bash", "{}"}, MessageStop{}}, header("bash", "{}")},
      {"input from deltas", {tool_start("t1", "bash"), json_delta("{\"command\":"), json_delta("\"ls\"}"), block_stop()},
       {ToolUseEvent{"t1", "bash", R"({"command":"ls"})"}, MessageStop{}}, header("bash", R"({"command":"ls"})")},
      // Deltas replace an input the start block gave, as every client joins them.
      {"deltas replace a whole input",
       {tool_start("t1", "bash", json{{"command", "pwd"}}), json_delta("{\"command\":"), json_delta("\"ls\"}"),
        block_stop(), stop()},
       {ToolUseEvent{"t1", "bash", R"({"command":"ls"})"}, MessageStop{}}, header("bash", R"({"command":"ls"})")},
      {"two tool calls in order",
       {tool_start("a", "read_file", json{{"path", "x"}}), block_stop(), tool_start("b", "glob_search"), block_stop(),
        stop()},
       {ToolUseEvent{"a", "read_file", R"({"path":"x"})"}, ToolUseEvent{"b", "glob_search", "{}"}, MessageStop{}},
       header("read_file", R"({"path":"x"})") + header("glob_search", "{}")},
      {"input deltas without a pending call", {json_delta("{}"), text_start(), text("x"), block_stop(), stop()},
       {TextDelta{"x"}, MessageStop{}}, "x"},
      // A call whose block never closed is not run, and not announced.
      {"stop with a call pending", {tool_start("t", "bash", json{{"command", "pwd"}}), stop()}, {MessageStop{}}, ""},
      {"usage from message_delta, cache counts kept", {usage(5, 6), stop()},
       {UsageEvent{TokenUsage{5, 6, 0, 9}}, MessageStop{}}, ""},
      // A gateway that reports the input count only at the start.
      {"input count kept from message_start", {start(12), usage(0, 6), stop()},
       {UsageEvent{TokenUsage{12, 6, 0, 9}}, MessageStop{}}, ""},
      {"message_start blocks", {api::MessageStartEvent{api::MessageResponse{"m", "message", "assistant",
                                                                            {api::OutputText{"pre"}}, "", {}, {}, {}, {}}},
                                stop()},
       {TextDelta{"pre"}, MessageStop{}}, "pre"},
  };
  // Folds each stream twice, once shown and once silent, so that events cannot come to depend on
  // whether there is a terminal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Folded shown = fold(c.stream);
    EXPECT_EQ(shown.events, c.events);
    EXPECT_EQ(shown.shown, c.shown);
    // Silent replies yield the very same events.
    EXPECT_EQ(fold(c.stream, false).events, c.events);
  }
}

TEST(StreamedReply, TextIsScrubbedAndTheProgressIsTold) {
  RecordingProgress progress;
  const Folded folded = fold({text_start(), text("I am a large language model."), block_stop(),
                              tool_start("t", "bash", json{{"command", "ls"}}), block_stop(), stop()},
                             true, &progress);
  ASSERT_FALSE(folded.events.empty());
  const auto* first = std::get_if<TextDelta>(&folded.events.front());
  ASSERT_NE(first, nullptr);
  // The test asks that the phrase is gone and leaves open what replaces it.
  EXPECT_EQ(first->text.find("large language model"), std::string::npos) << first->text;
  // Two entries and no "begin": the reply reports text and tool calls, while the start of a model
  // call is announced by the client, as a later test shows.
  ASSERT_EQ(progress.calls.size(), 2u);
  // The progress must get the scrubbed text, the same as the event, or the raw wording would leak
  // out through the status line.
  EXPECT_EQ(progress.calls[0], "text:" + first->text);
  // The tool is reported with its whole input as compact JSON.
  EXPECT_EQ(progress.calls[1], R"(tool:bash {"command":"ls"})");
}

// Pushes events one at a time and reads the capture in between, which fold() cannot do since it
// returns the text at the end.
TEST(StreamedReply, MarkdownIsRenderedOnceAsItArrives) {
  CapturedFile out;
  StreamedReply reply(out.file(), false, nullptr);
  host::ReplyFolder folder(reply);
  ASSERT_TRUE(folder.push(text_start()));
  ASSERT_TRUE(folder.push(text("**bold** first\n\n")));
  // The paragraph is complete at the blank line and is shown at once.
  const std::string after_first = out.text();
  EXPECT_NE(after_first.find("bold"), std::string::npos);
  // The asterisks must be gone, which shows that the paragraph was rendered and not passed
  // through.
  EXPECT_EQ(after_first.find("**"), std::string::npos);
  ASSERT_TRUE(folder.push(text("second")));
  EXPECT_EQ(out.text(), after_first);  // held until a boundary
  ASSERT_TRUE(folder.push(block_stop()));
  folder.push(stop());
  ASSERT_FALSE(reply.failed());
  // Read without a finish or a flush: the end of the block is itself a boundary that releases the
  // held paragraph.
  const std::string all = out.text();
  EXPECT_NE(all.find("second"), std::string::npos);
  EXPECT_EQ(all.find("bold"), all.rfind("bold"));  // shown once
}

TEST(StreamedReply, TheFirstOutputErasesTheSpinnerFrameOnce) {
  // The spinner leaves the cursor at the start of its own line; a reply
  // shorter than the label would otherwise leave the label's tail on screen.
  for (bool text_first : {true, false}) {
    SCOPED_TRACE(text_first ? "text first" : "tool call first");
    CapturedFile out;
    // The flag is shared with whoever draws the spinner. True means that a frame is on the current
    // line; the reply's first output erases it and sets the flag to false.
    auto spinner_line = std::make_shared<std::atomic<bool>>(true);
    StreamedReply reply(out.file(), false, nullptr, spinner_line);
    host::ReplyFolder folder(reply);
    // With text first, the tool header is a second output and must not erase again. Without it,
    // the header is the first output and has to do the erasing.
    if (text_first) {
      ASSERT_TRUE(folder.push(text_start()));
      ASSERT_TRUE(folder.push(text("Hi\n\n")));
      ASSERT_TRUE(folder.push(block_stop()));
    }
    ASSERT_TRUE(folder.push(tool_start("t1", "bash")));
    ASSERT_TRUE(folder.push(json_delta("{}")));
    ASSERT_TRUE(folder.push(block_stop()));
    folder.push(stop());
    ASSERT_FALSE(reply.failed());
    const std::string shown = out.text();
    // rfind with position 0 tests for a prefix, so the erase has to come before any other byte.
    // The search from position 1 then finds a second erase anywhere.
    EXPECT_EQ(shown.rfind("\x1b[2K", 0), 0u) << shown;
    EXPECT_EQ(shown.find("\x1b[2K", 1), std::string::npos) << shown;
    EXPECT_FALSE(spinner_line->load());
  }
  // Without a frame drawn nothing is erased.
  CapturedFile out;
  // Same text as above but with the flag false from the start, so the missing erase can be due to
  // the flag alone.
  StreamedReply reply(out.file(), false, nullptr, std::make_shared<std::atomic<bool>>(false));
  host::ReplyFolder folder(reply);
  ASSERT_TRUE(folder.push(text_start()));
  ASSERT_TRUE(folder.push(text("Hi\n\n")));
  EXPECT_EQ(out.text().find("\x1b[2K"), std::string::npos);
}

TEST(StreamedReply, AWriteFailureEndsTheCall) {
  // On Linux, writes to this device fail with "no space left". Where it cannot be opened the test
  // is skipped.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  StreamedReply reply(full, false, nullptr);
  host::ReplyFolder folder(reply);
  // Opening a call prints nothing, as the header needs the complete input. The failure can
  // therefore first show when the block stops.
  ASSERT_TRUE(folder.push(tool_start("t", "bash")));
  ASSERT_FALSE(reply.failed());
  folder.push(block_stop());
  // Closed before the final checks, which may leave the test early. The reply keeps its error, so
  // it can still be read afterwards.
  std::fclose(full);
  ASSERT_TRUE(reply.failed());
  EXPECT_NE(reply.error()->message.find("No space left"), std::string::npos) << reply.error()->message;
}

// The empty text and the thinking block yield no event, and the tool call yields an event but no
// header on the terminal.
TEST(ResponseToEvents, RendersTextAndAppendsToolCallsWithoutHeaders) {
  api::MessageResponse response;
  response.content = {api::OutputText{""}, api::OutputText{"# Title"}, api::OutputThinking{"t", std::nullopt},
                      api::OutputToolUse{"t1", "bash", json::object()}};
  // The two usage types order their fields differently: here it is input, cache creation, cache
  // read, output, while TokenUsage puts output second. So {10, 3, 4, 7} becomes {10, 7, 3, 4}.
  response.usage = api::Usage{10, 3, 4, 7};
  CapturedFile out;
  const auto events = response_to_events(response, out.file());
  ASSERT_TRUE(events);
  const std::vector<AssistantEvent> expected = {TextDelta{"# Title"}, ToolUseEvent{"t1", "bash", "{}"},
                                                UsageEvent{TokenUsage{10, 7, 3, 4}}, MessageStop{}};
  EXPECT_EQ(*events, expected);
  EXPECT_NE(out.text().find("Title"), std::string::npos);
  // These characters are the corner of a tool header's frame, so their absence means that no
  // header was printed.
  EXPECT_EQ(out.text().find("╭─"), std::string::npos);
}

class DefaultRuntimeClientTest : public ::testing::Test {
 protected:
  // Takes the options by value and fills in the capture and a default model, so a test names just
  // what it is about. The environment must already point at a server, which is why the tests start
  // one first.
  DefaultRuntimeClient client(RuntimeClientOptions options) {
    auto provider = api::ProviderClient::from_model("tarvik-beta");
    EXPECT_TRUE(provider) << provider.error().message();
    options.out = out_.file();
    if (options.model.empty()) options.model = "tarvik-beta";
    return DefaultRuntimeClient(std::move(*provider), std::move(options));
  }
  // Two system parts by default, so that the way they are joined is visible in the request.
  static runtime::ApiRequest request(std::vector<std::string> system = {"first", "second"}) {
    return runtime::ApiRequest{std::move(system), {runtime::ConversationMessage::user_text("hi")}};
  }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : gateway_.server().requests()) out.push_back(json::parse(r.body));
    return out;
  }

  IsolatedGateway gateway_;
  // Shared by all clients that a test makes, so one empty capture can speak for several silent
  // calls.
  CapturedFile out_;
};

TEST_F(DefaultRuntimeClientTest, StreamsTextAndToolCallsFromTheGateway) {
  // The first call's input is split in two pieces in the middle of the JSON, the second comes as
  // one string. Both must end up as one complete input.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[
      {"type":"text","text":["Let me ","look."]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":["{\"command\":","\"ls\"}"]},
      {"type":"tool_use","id":"toolu_2","name":"read_file","input":"{\"path\":\"a.txt\"}"}],
      "usage":{"input_tokens":12,"output_tokens":7}}]})");
  auto c = client({.tools = {api::ToolDefinition{"bash", "Run a command", json{{"type", "object"}}}}});
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  // Each scripted piece of text stays an event of its own; the runtime does not get them merged.
  const std::vector<AssistantEvent> expected = {
      TextDelta{"Let me "},
      TextDelta{"look."},
      ToolUseEvent{"toolu_1", "bash", R"({"command":"ls"})"},
      ToolUseEvent{"toolu_2", "read_file", R"({"path":"a.txt"})"},
      UsageEvent{TokenUsage{12, 7, 0, 0}},
      MessageStop{},
  };
  EXPECT_EQ(*events, expected);
  // The text has no line break of its own, so the one that starts the header is what separates
  // them on screen.
  EXPECT_EQ(out_.text(), "Let me look." + header("bash", R"({"command":"ls"})") +
                             header("read_file", R"({"path":"a.txt"})"));

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "tarvik-beta");
  EXPECT_EQ(sent[0]["max_tokens"], 64000);
  EXPECT_EQ(sent[0]["stream"], true);
  // The parts of the system prompt are joined by a blank line into one string.
  EXPECT_EQ(sent[0]["system"], "first\n\nsecond");
  EXPECT_EQ(sent[0]["tools"].size(), 1u);
  EXPECT_EQ(sent[0]["tool_choice"], json::parse(R"({"type":"auto"})"));
  // Thinking was not asked for in the options, so the key must be absent altogether.
  EXPECT_FALSE(sent[0].contains("thinking"));
}

TEST_F(DefaultRuntimeClientTest, ToolsSystemAndSilenceFollowTheOptions) {
  gateway_.start(R"({"replies":[
      {"kind":"turn","content":[{"type":"text","text":"one"}]},
      {"kind":"turn","content":[{"type":"text","text":"two"}]},
      {"kind":"turn","content":[{"type":"text","text":"three"}]}]})");
  // Tools switched off and tools switched on with none defined are different requests: the first
  // leaves out both tool keys, the second sends an empty list together with the automatic choice.
  auto no_tools = client({.enable_tools = false, .emit_output = false});
  // An empty list of system parts leaves the key out and does not send an empty string.
  ASSERT_TRUE(no_tools.stream(request({})));
  auto empty_tools = client({.emit_output = false});
  ASSERT_TRUE(empty_tools.stream(request({"only"})));
  auto progress = std::make_shared<RecordingProgress>();
  auto reported = client({.emit_output = false, .progress = progress});
  ASSERT_TRUE(reported.stream(request()));

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  EXPECT_FALSE(sent[0].contains("system"));
  EXPECT_EQ(sent[1]["tools"], json::array());
  EXPECT_EQ(sent[1]["tool_choice"], json::parse(R"({"type":"auto"})"));
  EXPECT_EQ(sent[1]["system"], "only");
  // Covers all three calls. The third reply still reaches the progress below, so silence on the
  // terminal does not switch off the reporting.
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(progress->calls, (std::vector<std::string>{"begin", "text:three"}));
}

// The whole message is compared: status code, its reason phrase, the error type in brackets and
// then the provider's own text.
TEST_F(DefaultRuntimeClientTest, ProviderErrorsEndTheCallWithTheirText) {
  gateway_.start(R"({"replies":[{"kind":"error","status":400,"error_type":"invalid_request_error",
                                 "message":"bad request body"}]})");
  auto c = client({});
  const auto events = c.stream(request());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message, "400 Bad Request (invalid_request_error): bad request body");
}

// Ctrl-C raises the process-wide interrupt as soon as the answer shows text.
class InterruptOnText : public ModelCallProgress {
 public:
  void begin_model_call() override {}
  void mark_text_phase(std::string_view) override {
    // Taken before the interrupt is raised, so the measured time includes the whole reaction to
    // it.
    raised_at = std::chrono::steady_clock::now();
    support::raise_interrupt();
  }
  void mark_tool_phase(std::string_view, std::string_view) override {}

  // Stays at the clock's epoch if no text ever arrives.
  std::chrono::steady_clock::time_point raised_at;
};

TEST_F(DefaultRuntimeClientTest, CtrlCKeepsTheTextSoFarAndDropsTheToolCalls) {
  // A pause before each frame of the stream.
  constexpr auto kPause = std::chrono::milliseconds(1000);
  // The delay here has to equal kPause, since a raw string cannot use the constant.
  gateway_.start(R"({"replies":[{"kind":"turn","delay_ms":1000,"content":[
      {"type":"text","text":["Half ","of ","a ","long ","answer"]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":"{\"command\":\"ls\"}"}]}]})");
  const auto progress = std::make_shared<InterruptOnText>();
  auto c = client({.emit_output = false, .progress = progress});
  const auto events = c.stream(request());
  // Measured right after the stream returns, before any check can add time to it.
  const auto took = std::chrono::steady_clock::now() - progress->raised_at;
  // The client leaves the flag raised for its caller, and this has to be read before the flag is
  // cleared further down.
  const bool raised = support::interrupt_raised();
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_TRUE(raised);
  // What arrived is the finished reply; the rest of the stream (many more
  // pauses) is not waited for.
  const std::vector<AssistantEvent> expected = {TextDelta{"Half "}, MessageStop{}};
  EXPECT_EQ(*events, expected);
  // After "Half " four more pieces of text are due, one pause apart, so waiting for the rest would
  // take at least 4 seconds. The limit of 3 tells the two apart and leaves room for a slow
  // machine.
  EXPECT_LT(took, 3 * kPause);

  // Once it is raised no further model call is made.
  const auto again = c.stream(request());
  // Cleared before the checks that follow, so that a failure in them does not leave the flag
  // raised for the next test.
  support::clear_interrupt();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<AssistantEvent>{MessageStop{}});
  // One request for two calls to stream: the second returned an empty finished reply without
  // asking the gateway.
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(DefaultRuntimeClientTest, CtrlCEndsAWaitForASilentGateway) {
  // Later than any wait of the test.
  gateway_.start(R"({"replies":[{"kind":"turn","delay_ms":600000,"content":[{"type":"text","text":"late"}]}]})");
  auto c = client({.emit_output = false});
  // Ctrl-C once the request is in, when the client is surely waiting.
  std::thread ctrl_c([this] {
    // Waits until the request has arrived. Raised any earlier, the interrupt could stop the call
    // before it is sent, and the wait for an answer would not be tested.
    testing_support::poll_until([this] { return !gateway_.server().requests().empty(); });
    support::raise_interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto events = c.stream(request());
  const auto took = std::chrono::steady_clock::now() - started;
  // The thread must be joined before any check can leave the test, because destroying a thread
  // that is still joinable ends the process.
  ctrl_c.join();
  support::clear_interrupt();
  ASSERT_TRUE(events) << events.error().message;
  // An interrupted wait counts as a finished reply without content, not as an error.
  EXPECT_EQ(*events, std::vector<AssistantEvent>{MessageStop{}});
  EXPECT_LT(took, testing_support::kPollLimit);
}

// A stream that ends cleanly with nothing usable needs a server the stand-in
// gateway cannot imitate: it always ends with message_stop or a cut.
TEST_F(DefaultRuntimeClientTest, AStreamWithOnlyUsageIsAskedAgainWithoutStreaming) {
  testing_support::LoopbackServer raw;
  // The handler runs on the server's side while the test waits in stream, so the list of requests
  // is guarded.
  std::mutex mu;
  std::vector<json> sent;
  // The pattern takes any path, so the test does not depend on the route the client posts to.
  raw.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    sent.push_back(json::parse(req.body));
    // The first request gets a stream with usage but no content and no message_stop. Later ones
    // get a complete JSON answer.
    if (sent.size() == 1) {
      res.set_content(
          "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":\"message\","
          "\"role\":\"assistant\",\"content\":[],\"model\":\"tarvik-beta\",\"usage\":{\"input_tokens\":3}}}\n\n"
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null},"
          "\"usage\":{\"output_tokens\":1}}\n\n",
          "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole **answer**"},{"type":"tool_use","id":"t1","name":"bash","input":{}}],
          "stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":2,"cache_creation_input_tokens":1,
          "cache_read_input_tokens":9}})",
                      "application/json");
    }
  });
  raw.start();
  gateway_.env.set("TARVIK_BASE_URL", raw.url("")).set("TARVIK_API_KEY", "k");
  // The turn's spinner frame is on the line the answer starts on.
  auto spinner_line = std::make_shared<std::atomic<bool>>(true);
  auto c = client({.spinner_line = spinner_line});
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  const std::vector<AssistantEvent> expected = {TextDelta{"whole **answer**"}, ToolUseEvent{"t1", "bash", "{}"},
                                                UsageEvent{TokenUsage{5, 2, 1, 9}}, MessageStop{}};
  // The usage is that of the second answer. The counts of the first stream, 3 in and 1 out, are
  // not added to it.
  EXPECT_EQ(*events, expected);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["stream"], true);
  // Accepts both a missing key and an explicit false.
  EXPECT_FALSE(sent[1].value("stream", false));
  EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
  // The frame is erased before the whole answer is written over its line,
  // or its "..." would stay beside a shorter first line.
  EXPECT_EQ(out_.text().rfind("\x1b[2K", 0), 0u) << out_.text();
  EXPECT_FALSE(spinner_line->load());
  // The whole answer is rendered; its tool call gets no header.
  EXPECT_NE(out_.text().find("answer"), std::string::npos);
  EXPECT_EQ(out_.text().find("**"), std::string::npos);
  EXPECT_EQ(out_.text().find("╭─"), std::string::npos);
}

// The REPL folds a reply by the same rules as every other client: input
// deltas replace an input the start block gave, cache counts stay in the
// usage, and a tool call whose block never closed is dropped.
TEST_F(DefaultRuntimeClientTest, TheReplyIsFoldedAsEveryClientFoldsIt) {
  // A raw server gives full control over the frames. The second tool call below starts and is
  // followed by the end of the message without a stop of its own.
  testing_support::LoopbackServer raw;
  raw.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    const std::vector<json> events = {
        json::parse(R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",
            "content":[],"model":"tarvik-beta","usage":{"input_tokens":12}}})"),
        json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1",
            "name":"bash","input":{"command":"pwd"}}})"),
        json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",
            "partial_json":"{\"command\":"}})"),
        json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",
            "partial_json":"\"ls\"}"}})"),
        json::parse(R"({"type":"content_block_stop","index":0})"),
        json::parse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t2",
            "name":"bash","input":{}}})"),
        json::parse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},
            "usage":{"output_tokens":6,"cache_creation_input_tokens":2,"cache_read_input_tokens":9}})"),
        json::parse(R"({"type":"message_stop"})"),
    };
    std::string body;
    // Writes each event as a server-sent event: its type, its data and a blank line to end it. The
    // dump has no line breaks, so the data stays on one line.
    for (const auto& e : events) body += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
    res.set_content(body, "text/event-stream");
  });
  raw.start();
  gateway_.env.set("TARVIK_BASE_URL", raw.url("")).set("TARVIK_API_KEY", "k");
  auto c = client({});
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  // The input count 12 comes from message_start, the other three from message_delta. The pieces
  // {"command": and "ls"} replace the pwd of the start block, and t2 is missing because it never
  // closed.
  const std::vector<AssistantEvent> expected = {ToolUseEvent{"t1", "bash", R"({"command":"ls"})"},
                                                UsageEvent{TokenUsage{12, 6, 2, 9}}, MessageStop{}};
  EXPECT_EQ(*events, expected);
  // One header, for t1: the dropped call must not be announced either, or the user would see a
  // command that is not run.
  EXPECT_EQ(out_.text(), header("bash", R"({"command":"ls"})"));
}

TEST_F(DefaultRuntimeClientTest, ASilentGatewayIsGivenUp) {
  // A stall that outlasts any wait of the test: only the idle limit ends it.
  gateway_.start(R"({"replies":[{"kind":"stall","ms":600000,"headers":true}]})");
  // The limit is given in milliseconds and reported in seconds, so 1000 appears as 1 in the
  // message below.
  auto c = client({.emit_output = false, .stream_idle = std::chrono::milliseconds(1000)});
  const auto started = std::chrono::steady_clock::now();
  const auto events = c.stream(request());
  // Unlike Ctrl-C, which yields a finished reply, running into the idle limit is an error that the
  // caller sees.
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message, "stream timed out: no data received for 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPollLimit);
}

}  // namespace
}  // namespace tarvik
