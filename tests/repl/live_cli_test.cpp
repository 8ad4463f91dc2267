/*
 * Runs a LiveCli in-process on scripted gateway replies and checks what a start, a turn, a JSON
 * turn and a slash command leave behind on the terminal, in the session file, in the usage log and
 * in the request bodies. The fixture tests script their replies in the order the model calls will
 * use them, then drive the CLI through run_turn, run_turn_with_output or dispatch. Captured output
 * keeps growing during a test, so later checks count markers, search, or compare from a remembered
 * offset. The two plain TEST cases need no gateway: they build turn records by hand and hand them
 * to the functions that turn records into text.
 */
#include "repl/live_cli.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/handler.hpp"
#include "engine/session.hpp"
#include "live_cli_fixture.hpp"
#include "repl/records.hpp"
#include "support/json_write.hpp"
#include "support/files.hpp"

namespace tarvik {
namespace {

using agent_test::occurrences;
using fixtures::replies_script;
using fixtures::text_reply;
using nlohmann::json;

using LiveCliTest = fixtures::LiveCliTest;

// The id comes from the fixture's millisecond clock, 1767225600 * 1000 + 5, which is why it ends
// in 005. Loading the file before any turn has run shows that the start itself wrote it.
TEST_F(LiveCliTest, TheSessionFileExistsEmptyFromTheStart) {
  auto cli = started({});
  EXPECT_EQ(cli.session_handle().id, "session-1767225600005");
  EXPECT_EQ(cli.session_handle().path, sessions() / "session-1767225600005.json");
  auto saved = runtime::Session::load_from_path(cli.session_handle().path);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->messages.empty());
}

TEST_F(LiveCliTest, SubagentsAreGivenTheSystemAndTheExecutableAfterEveryRebuild) {
  // The Agent tool's sub-agents state the real system in their prompts, and
  // process-isolated ones start this executable; a runtime rebuilt for a
  // model switch must keep both.
  auto o = options();
  // The option has to be set before create, so this test builds its CLI by hand: started() makes
  // its own options and has no place for an extra one.
  o.executable = []() -> tl::expected<std::filesystem::path, std::string> { return "/opt/tarvik/bin/tarvik"; };
  gateway_.start(agent_test::replies_script({}));
  auto cli = LiveCli::create(o);
  ASSERT_TRUE(cli) << cli.error().message;
  // The first round looks at the runtime that create built, the second at the one left by the
  // reload that closes the first round. The last reload is checked for success alone.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Looked up anew in each round, because a reload may replace the engine this reference points
    // into.
    const auto& subagents = cli->runtime().engine.subagents;
    ASSERT_TRUE(subagents);
    const auto& given = subagents->options();
    EXPECT_EQ(given.os_name, "Linux");
    EXPECT_EQ(given.os_version, "6.1");
    ASSERT_TRUE(given.executable);
    EXPECT_EQ(given.executable(), std::filesystem::path("/opt/tarvik/bin/tarvik"));
    ASSERT_TRUE(cli->reload_runtime_features());
  }
}

// The broken file is in place before create, since the settings are read during the start. The
// error has to name the file so that the user knows which one to mend; the parser's own wording is
// left open.
TEST_F(LiveCliTest, AMalformedConfigurationStopsTheStart) {
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", "{ not json"));
  gateway_.start(replies_script({}));
  auto cli = LiveCli::create(options());
  ASSERT_FALSE(cli);
  EXPECT_NE(cli.error().message.find("settings.json"), std::string::npos) << cli.error().message;
}

// Two turns on one CLI, so that anything counted or shown twice becomes visible: the second turn
// must neither print the first reply again nor log the first turn's tokens a second time.
TEST_F(LiveCliTest, ATurnStreamsTheReplyOnceSavesTheSessionAndLogsItsOwnTokens) {
  auto cli = started({text_reply("First answer ZQX1", 100, 10), text_reply("Second answer ZQX2", 250, 20)});
  ASSERT_TRUE(cli.run_turn("hello"));
  ASSERT_TRUE(cli.run_turn("again"));

  const std::string shown = out_.text();
  // The markers occur nowhere else, so a count of 1 rules out a reply that is streamed and then
  // printed again as a whole.
  EXPECT_EQ(occurrences(shown, "ZQX1"), 1u) << shown;
  EXPECT_EQ(occurrences(shown, "ZQX2"), 1u) << shown;
  EXPECT_NE(shown.find("Tarvik is thinking..."), std::string::npos);
  EXPECT_NE(shown.find("✔ Tarvik responded\n"), std::string::npos);
  // The reply's last line is ended before the spinner's mark replaces the
  // current line.
  EXPECT_NE(shown.find("ZQX2"), std::string::npos);
  // ESC[1G moves to column 1 and ESC[2K erases the line. The newline in front of them must follow
  // the reply, or the erase would wipe the reply's last line. In the next count the literal is
  // split after \x1b because \x1b8 would be read as one longer hex escape.
  EXPECT_LT(shown.rfind("ZQX2"), shown.rfind("\n\x1b[1G\x1b[2K"));
  // Each turn's reply starts by erasing the spinner frame it is written over.
  EXPECT_EQ(occurrences(shown, "\x1b" "8\x1b[2K"), 2u) << shown;

  auto saved = runtime::Session::load_from_path(cli.session_handle().path);
  ASSERT_TRUE(saved);
  // Two turns of one prompt and one answer each: 2 * 2 = 4.
  EXPECT_EQ(saved->messages.size(), 4u);

  auto log = load_usage_log(open_sessions_folder(workspace()).value());
  // Both turns fall on the same day with the same model, so they are added into one entry. The
  // fixture's seconds clock gives 1767225660, and 1767225660 / 86400 is 20454 with 60 seconds left
  // over, which is the date stored as text.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].date, "20454");
  EXPECT_EQ(log.entries[0].model, "tarvik-beta");
  EXPECT_EQ(log.entries[0].input_tokens, 350u);  // 100 + 250, the first turn counted once
  EXPECT_EQ(log.entries[0].output_tokens, 30u);
  // One CLI made both turns and the count is still 2, so the field grows with each logged turn
  // here, not with each session file.
  EXPECT_EQ(log.entries[0].sessions, 2u);
}

// The workspace memory of a turn and of an internal prompt is the REPL's
// workspace's, wherever the process itself runs: its file is read into the
// system prompt and rewritten after the answer.
TEST_F(LiveCliTest, TurnsReadAndUpdateTheMemoryFileOfTheWorkspace) {
  using Run = ReplResult<void> (*)(LiveCli&, const std::string&);
  // Lambdas without captures convert to the plain function pointer Run, so both ways of asking the
  // model share one loop and the same checks.
  const std::pair<const char*, Run> runs[] = {
      {"turn", [](LiveCli& cli, const std::string& prompt) { return cli.run_turn(prompt); }},
      {"internal prompt",
       [](LiveCli& cli, const std::string& prompt) -> ReplResult<void> {
         // The answer text is dropped and an error is passed on, which gives this call the same
         // result type as run_turn.
         auto text = cli.run_internal_prompt_text_with_progress(prompt, false, nullptr);
         if (!text) return tl::make_unexpected(text.error());
         return {};
       }},
  };
  // One reply for each row of the table, used in the same order.
  auto cli = started({text_reply("Noted."), text_reply("Noted again.")});
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    // The row's name is part of both texts, so the second round cannot pass on something the first
    // one left behind.
    const std::string kept = std::string("The door is blue, said the ") + name + ".";
    const std::string asked = std::string("paint the shed for the ") + name;
    ASSERT_TRUE(support::write_file_atomic(workspace() / "MEMORY.md", kept));
    ASSERT_TRUE(run(cli, asked));

    // These are the bodies of all model calls since the start, so the last one belongs to the run
    // just made.
    const auto bodies = request_bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back().find(kept), std::string::npos) << bodies.back();
    // The path is looked for in the raw JSON body. That works as long as neither it nor the kept
    // sentence holds a character that JSON escapes, such as a quote or a backslash.
    EXPECT_NE(bodies.back().find((workspace() / "MEMORY.md").string()), std::string::npos) << bodies.back();
    auto memory = support::read_file(workspace() / "MEMORY.md");
    // The read gives a result inside a result; both layers are tested before the double
    // dereference below.
    ASSERT_TRUE(memory && *memory);
    EXPECT_NE((**memory).find(asked), std::string::npos) << **memory;
  }
}

// The session file holds what the conversation holds after the failure (the
// prompt), as after a cancel; the usage log counts no failed turn.
TEST_F(LiveCliTest, AFailedTurnShowsRequestFailedAndKeepsThePrompt) {
  auto cli = started({R"({"kind":"error","status":400,"message":"bad prompt"})"});
  auto done = cli.run_turn("hello");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("bad prompt"), std::string::npos) << done.error().message;
  // A failed save would add its own words to the error. Their absence shows that the prompt was
  // saved although the turn failed.
  EXPECT_EQ(done.error().message.find("could not be saved"), std::string::npos) << done.error().message;
  EXPECT_NE(out_.text().find("✘ Request failed\n"), std::string::npos);
  const auto saved = runtime::Session::load_from_path(cli.session_handle().path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->messages.size(), 1u);
  // Compares the file with the live session, so the two cannot drift apart after a failure.
  EXPECT_EQ(saved->messages, cli.runtime().session().messages);
  EXPECT_FALSE(std::filesystem::exists(sessions() / "usage.json"));
}

TEST_F(LiveCliTest, JsonOutputIsOneSortedLineWithTheTurnsToolsAndUsage) {
  // The input is a list of streamed pieces, here a single one holding the arguments as JSON text.
  // This reply makes the CLI run bash and call the model again, which is why two replies are
  // scripted and iterations is 2.
  const std::string tool_reply = json{{"kind", "turn"},
                                      {"content", json::array({{{"type", "tool_use"},
                                                                {"id", "toolu_1"},
                                                                {"name", "bash"},
                                                                {"input", json::array({R"({"command":"echo hi"})"})}}})},
                                      {"usage", {{"input_tokens", 30}, {"output_tokens", 4}}}}
                                     .dump();
  auto cli = started({tool_reply, text_reply("Done.", 40, 5)});
  ASSERT_TRUE(cli.run_turn_with_output("run it", PromptOutput::Json));

  const std::string shown = out_.text();
  // A single newline in the whole output also means that no spinner line or streamed text was
  // mixed in, so a script can parse it as it stands.
  ASSERT_EQ(occurrences(shown, "\n"), 1u) << shown;
  auto summary = json::parse(shown);
  std::vector<std::string> keys;
  for (auto& [key, value] : summary.items()) keys.push_back(key);
  // The JSON library sorts the keys of a parsed object itself, so this list proves which keys
  // exist. That the text starts with the first of them is checked on the raw line below.
  EXPECT_EQ(keys, (std::vector<std::string>{"iterations", "message", "model", "tool_results", "tool_uses", "usage"}));
  EXPECT_EQ(shown.substr(0, 15), "{\"iterations\":2");
  EXPECT_EQ(summary["message"], "Done.");
  EXPECT_EQ(summary["model"], "tarvik-beta");
  // The input stays a string holding JSON text and is not unpacked into an object.
  EXPECT_EQ(summary["tool_uses"], json::parse(R"([{"id":"toolu_1","input":"{\"command\":\"echo hi\"}","name":"bash"}])"));
  ASSERT_EQ(summary["tool_results"].size(), 1u);
  EXPECT_EQ(summary["tool_results"][0]["tool_name"], "bash");
  EXPECT_EQ(summary["tool_results"][0]["is_error"], false);
  EXPECT_NE(summary["tool_results"][0]["output"].get<std::string>().find("hi"), std::string::npos);
  // Summed over both model calls of the turn: 30 + 40 = 70 input and 4 + 5 = 9 output tokens.
  EXPECT_EQ(summary["usage"], json::parse(R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,
                                              "input_tokens":70,"output_tokens":9})"));
  // The silent runtime replaced the state's and its session was saved; the
  // usage log is left alone in this mode.
  EXPECT_EQ(cli.runtime().session().messages.size(), 4u);
  // Prompt, tool call, tool result and final answer make 4 messages.
  EXPECT_EQ(runtime::Session::load_from_path(cli.session_handle().path)->messages.size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(sessions() / "usage.json"));
}

// A turn without tools gives empty lists, not null or missing keys, so a reader can walk them
// without a test first.
TEST_F(LiveCliTest, JsonOutputWithoutToolsStillHasEveryKey) {
  auto cli = started({text_reply("Hi", 1, 1)});
  ASSERT_TRUE(cli.run_turn_with_output("hi", PromptOutput::Json));
  auto summary = json::parse(out_.text());
  EXPECT_EQ(summary["tool_uses"], json::array());
  EXPECT_EQ(summary["tool_results"], json::array());
  EXPECT_EQ(summary.size(), 6u);
}

// The line is written straight from the turn's records; it must read byte
// for byte as the JSON library writes the same record, whatever the texts
// hold.
TEST(TurnSummaryJson, IsTheRecordAsTheJsonLibraryWritesIt) {
  using runtime::ConversationMessage;
  using runtime::MessageRole;
  // The NUL is added as a char because a literal converted to a string would end there. The byte
  // \xff can never occur in UTF-8 while é is valid, so both writers must treat bad and good bytes
  // alike.
  const std::string awkward = std::string("quote \" back \\ tab \t nul ") + '\0' + " ctl \x01 del \x7f bad \xff é";
  runtime::TurnSummary summary;
  summary.iterations = 3;
  summary.usage = runtime::TokenUsage{7, 8, 9, 10};
  // The first tool input is not valid JSON, as the quote in the awkward text is pasted in
  // unescaped. It is carried as plain text, so that must not matter.
  summary.assistant_messages.push_back(
      {MessageRole::Assistant,
       {runtime::TextBlock{"looking"}, runtime::ToolUseBlock{"toolu_1", "edit_file", R"({"old_string":")" + awkward + "\"}"},
        runtime::ToolUseBlock{"toolu_2", "bash", "{}"}},
       runtime::TokenUsage{1, 2, 3, 4}});
  summary.assistant_messages.push_back({MessageRole::Assistant, {runtime::TextBlock{awkward}}, std::nullopt});
  summary.tool_results.push_back(ConversationMessage::tool_result("toolu_1", "edit_file", awkward, false));
  // Built by hand to put a text block beside the result, which must yield no entry. JSON writes
  // the byte 0x02 as six characters, so this one output grows from 5000 to 30000.
  summary.tool_results.push_back(
      {MessageRole::Tool,
       {runtime::ToolResultBlock{"toolu_2", "bash", std::string(5000, '\x02') + "\n", true}, runtime::TextBlock{"x"}},
       std::nullopt});
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "no tools" : "tools");
    // The filled record is gone after this, so the round without tools has to come second.
    if (empty) summary = runtime::TurnSummary{};
    json uses = json::array(), results = json::array();
    for (const auto& message : summary.assistant_messages) {
      for (const auto& block : message.blocks) {
        // The helper gives nothing for a block of another kind, so text blocks drop out here and
        // the order of the calls is kept.
        if (auto entry = tool_use_entry(block)) uses.push_back(std::move(*entry));
      }
    }
    for (const auto& message : summary.tool_results) {
      for (const auto& block : message.blocks) {
        if (auto entry = tool_result_entry(block)) results.push_back(std::move(*entry));
      }
    }
    const auto usage = turn_usage(summary);
    const json record{{"iterations", summary.iterations},
                      {"message", final_assistant_text(summary.assistant_messages)},
                      {"model", "tarvik-beta"},
                      {"tool_results", results},
                      {"tool_uses", uses},
                      {"usage",
                       {{"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                        {"cache_read_input_tokens", usage.cache_read_input_tokens},
                        {"input_tokens", usage.input_tokens},
                        {"output_tokens", usage.output_tokens}}}};
    EXPECT_EQ(turn_summary_json(summary, "tarvik-beta"), support::to_compact(record));
  }
}

// Text on both sides of a tool call is joined with no separator. The last message counts even when
// it has no text: after the final push the answer is empty and does not fall back to "Hello
// world".
TEST(FinalAssistantText, JoinsTheLastMessagesTextBlocks) {
  using runtime::ConversationMessage;
  using runtime::MessageRole;
  std::vector<ConversationMessage> messages;
  EXPECT_EQ(final_assistant_text(messages), "");
  messages.push_back({MessageRole::Assistant, {runtime::TextBlock{"earlier"}}, std::nullopt});
  messages.push_back({MessageRole::Assistant,
                      {runtime::TextBlock{"Hello"}, runtime::ToolUseBlock{"t", "bash", "{}"},
                       runtime::TextBlock{" world"}},
                      std::nullopt});
  EXPECT_EQ(final_assistant_text(messages), "Hello world");
  messages.push_back({MessageRole::Assistant, {runtime::ToolUseBlock{"t", "bash", "{}"}}, std::nullopt});
  EXPECT_EQ(final_assistant_text(messages), "");
}

// The dispatch's answers that need no model, and the turns it starts.
TEST_F(LiveCliTest, DispatchAnswersEachCommandWithItsTextAndSaveFlag) {
  // The two replies are for /think and /ask at the end. The commands in the table must use
  // neither.
  auto cli = started({text_reply("thought", 1, 1), text_reply("asked", 1, 1)});
  struct Case {
    const char* line;
    bool save;
    std::string out;
    std::string err;
  };
  // The last two rows take their text from the shared command handler plus a newline, so a new
  // wording there needs no change here. The rows after /q still run on the same CLI: its answer is
  // just the save flag.
  const Case cases[] = {
      {"/q", true, "", ""},
      {"/sidebar", false, "", ""},
      {"/effort code", false, "  Showing config for: code\n", ""},
      // Nothing is stored, and the answers say so.
      {"/effort high", false,
       "  Effort not changed: the plain REPL always uses medium (high applies only in the TUI).\n", ""},
      {"/effort code max", false,
       "  Effort for code not changed: the plain REPL always uses medium (max applies only in the TUI).\n", ""},
      {"/feedback wrong file", false, "", "Feedback not recorded (the plain REPL keeps no feedback): wrong file\n"},
      {"/ask", false, "", "Usage: /ask <question>\n"},
      {"/user-prompt", false, "", "Usage: /user-prompt <message>\n"},
      {"/feedback", false, "", "Usage: /feedback <your correction or comment>\n"},
      {"/vim", false, "  Vim mode: toggle with Ctrl+V in the input editor.\n", ""},
      {"/route", false, "  /route is only available in TUI mode.\n", ""},
      {"/swarm x", false, "", "Swarm mode requires the TUI (remove --notui)\n"},
      {"/branch", false, "", "git branch commands not yet wired to REPL\n"},
      {"/foo", false, "", "unknown slash command: /foo\n"},
      {"/theme dark", false, commands::handle_slash_command("/theme dark", {}, {})->message + "\n", ""},
      {"/about", false, commands::handle_slash_command("/about", {}, {})->message + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The capture holds the output of all earlier rows as well, so the comparison starts where
    // this row's output begins.
    const auto out_before = out_.text().size();
    const auto err_before = err_.text().size();
    auto save = dispatch(cli, c.line);
    ASSERT_TRUE(save) << save.error().message;
    EXPECT_EQ(*save, c.save);
    EXPECT_EQ(out_.text().substr(out_before), c.out);
    EXPECT_EQ(err_.text().substr(err_before), c.err);
  }
  EXPECT_TRUE(request_bodies().empty());

  // /think without a prompt sends the fixed one and asks for a save; /ask
  // wraps the question and does not.
  auto think = dispatch(cli, "/think");
  ASSERT_TRUE(think);
  EXPECT_TRUE(*think);
  auto ask = dispatch(cli, "/ask why?");
  ASSERT_TRUE(ask);
  EXPECT_FALSE(*ask);
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("For the next prompt, use extended thinking"), std::string::npos);
  // The bodies are raw JSON, where a line break is a backslash and an n, hence the doubled
  // backslashes.
  EXPECT_NE(bodies[1].find("Do NOT use any tools:\\n\\nwhy?"), std::string::npos);
}

TEST_F(LiveCliTest, HelpAndStatusArePrinted) {
  auto cli = started({});
  ASSERT_TRUE(dispatch(cli, "/help"));
  // An exact comparison, possible because /help is the first thing printed. The status text below
  // follows it in the same capture and is therefore searched for.
  EXPECT_EQ(out_.text(), render_repl_help() + "\n");
  EXPECT_TRUE(render_repl_help().starts_with("REPL\n  /exit                Quit the REPL\n  /quit "));
  EXPECT_NE(render_repl_help().find("\n\n" + commands::render_slash_command_help()), std::string::npos);

  ASSERT_TRUE(dispatch(cli, "/status"));
  const std::string status = out_.text();
  EXPECT_NE(status.find("Status\n  Model            tarvik-beta\n  Permission mode  danger-full-access\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("  Session          " + cli.session_handle().path.string()), std::string::npos);
}

}  // namespace
}  // namespace tarvik
