/*
 * Checks the agent run from its tool executor up to whole runs against a scripted model server.
 * The first tests call the executor and the result-line formatter directly, with a plugin tool
 * that echoes its input. The fixture tests prepare files under a temporary workspace and home,
 * hand the gateway a script of replies, call run(), and then compare three views of the run: the
 * returned result, the request bodies the server recorded, and the captured streams. Files and
 * environment changes must be in place before run(), and the script must be started before the
 * first model call.
 */
#include "cli/agent_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "plugins/plugin_tool.hpp"
#include "engine/prompt.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

using agent_test::CapturedFile;
using agent_test::CwdScope;
using agent_test::IsolatedGateway;
using nlohmann::json;

// A plugin tool that answers its input (the compact JSON on stdin) back.
tools::GlobalToolRegistry registry_with_echo_tool() {
  plugins::PluginTool echo;
  echo.plugin_id = "demo@local";
  echo.plugin_name = "demo";
  echo.definition = {"echo_input", "Answers its input", json{{"type", "object"}}};
  echo.command = "cat";
  auto registry = tools::GlobalToolRegistry::with_plugin_tools({echo});
  EXPECT_TRUE(registry) << registry.error().message;
  return std::move(*registry);
}

// The rows share one registry, but each builds its own executor, because the allowed set is a
// constructor argument. Whole outcomes are compared, so an error's text has to match to the
// letter.
TEST(AgentRunToolExecutor, RunsAllowedCallsAndReportsTheRest) {
  const auto registry = registry_with_echo_tool();
  struct Case {
    const char* name;
    // No value means no restriction, while an empty set permits nothing; the fourth row pins that
    // difference.
    std::optional<std::set<std::string>> allowed;
    std::string tool;
    std::string input;
    runtime::ToolOutcome expected;
  };
  // The first row shows that the input is parsed and written out again before the tool sees it:
  // cat returns {"a":[true],"b":1}, with sorted keys and no spaces, for an input that had b first.
  // The broken input {"a": is five characters long, hence column 5 in its error.
  const Case cases[] = {
      {"runs through the registry", std::nullopt, "echo_input", R"({"b": 1, "a": [true]})",
       std::string(R"({"a":[true],"b":1})")},
      {"allowed set holds it", std::set<std::string>{"echo_input"}, "echo_input", "{}", std::string("{}")},
      {"not in the allowed set", std::set<std::string>{"read_file"}, "echo_input", "{}",
       tl::make_unexpected(runtime::ToolError{"tool `echo_input` is not enabled by the current allowed tools setting"})},
      {"empty allowed set", std::set<std::string>{}, "bash", R"({"command":"true"})",
       tl::make_unexpected(runtime::ToolError{"tool `bash` is not enabled by the current allowed tools setting"})},
      {"input is not JSON", std::nullopt, "echo_input", R"({"a":)",
       tl::make_unexpected(runtime::ToolError{"invalid tool input JSON: EOF while parsing a value at line 1 column 5"})},
      {"registry's own error unchanged", std::nullopt, "nosuch", "{}",
       tl::make_unexpected(runtime::ToolError{"unsupported tool: nosuch"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile err;
    // With verbose false the stream must stay empty for failing calls too; the errors travel in
    // the outcome alone.
    AgentRunToolExecutor executor(c.allowed, registry, false, err.file());
    EXPECT_EQ(executor.execute(c.tool, c.input), c.expected);
    EXPECT_EQ(err.text(), "");
  }
}

TEST(AgentRunToolExecutor, VerboseReportsResultsAndErrors) {
  const auto registry = registry_with_echo_tool();
  CapturedFile err;
  AgentRunToolExecutor executor(std::nullopt, registry, true, err.file());
  ASSERT_TRUE(executor.execute("echo_input", R"({"x":"y"})"));
  ASSERT_FALSE(executor.execute("nosuch", "{}"));
  // A result is followed by a blank line, one newline more than tool_result_line gives, while an
  // error ends with a single newline.
  EXPECT_EQ(err.text(), "  [result] echo_input: {\"x\":\"y\"}\n\n  [error] nosuch: unsupported tool: nosuch\n");
}

TEST(ToolResultLine, PreviewsTheFirst200Bytes) {
  const std::string exact(200, 'a');
  const std::string long_ascii(300, 'b');
  // "é" is two bytes: byte 200 falls inside the 100th one.
  const std::string wide = "x" + [] {
    // The leading x takes offset 0, so the two-byte characters start at odd offsets and the 100th
    // covers offsets 199 and 200. Without the x, a cut after 200 bytes would land between two
    // characters and the row would prove nothing.
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // The limit is inclusive: 200 bytes pass without dots, and a longer output gets "..." after the
  // cut. In the last row the cut moves back to 199 bytes, the x and 99 whole characters, so that
  // no half character is printed.
  const Case cases[] = {
      {"short", "ok", "  [result] t: ok\n"},
      {"exactly 200 bytes", exact, "  [result] t: " + exact + "\n"},
      {"300 bytes", long_ascii, "  [result] t: " + std::string(200, 'b') + "...\n"},
      {"cut inside a character", wide, "  [result] t: " + wide.substr(0, 199) + "...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_result_line("t", c.output), c.expected);
  }
}

class AgentRunnerTest : public ::testing::Test {
 protected:
  // The text of notes.txt is what the scripted `cat notes.txt` prints, and tests look for its
  // words to tell whether the command really ran.
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    ASSERT_TRUE(support::write_file_atomic(workspace() / "notes.txt", "alpha beta gamma\n"));
    // The user trusts the workspace, so standard error holds the run's own
    // lines alone.
    ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "trusted_folders.json",
                                           "[\"" + workspace().string() + "\"]", {.create_parents = true}));
  }
  std::filesystem::path workspace() const { return gateway_.root() / "workspace"; }

  // Tests take this copy and change a single field, so what they observe can be put down to that
  // field.
  AgentConfig config() const {
    AgentConfig c;
    c.model = "tarvik-beta";
    c.cwd = workspace();
    return c;
  }
  tl::expected<AgentResult, AgentError> run(const AgentConfig& c, const std::string& task = "read the notes") {
    // The scope object lives until the run has returned, so the relative path in the scripted
    // command resolves inside the workspace.
    CwdScope in_workspace(workspace());
    return AgentRunner(AgentStreams{out_.file(), err_.file()}).run(c, task);
  }
  // Bodies come in the order the server recorded them, so index 0 is the first model call. A body
  // that is not JSON makes json::parse throw, which fails the test. The vector is returned by
  // value: a caller that indexes the temporary directly has to copy the element, not keep a
  // reference to it.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : gateway_.server().requests()) out.push_back(json::parse(r.body));
    return out;
  }
  // The body must have a "tools" key, because operator[] on a const json does not insert a missing
  // one.
  static std::vector<std::string> tool_names(const json& body) {
    std::vector<std::string> names;
    for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
    return names;
  }

  IsolatedGateway gateway_;
  CapturedFile out_;
  CapturedFile err_;
};

// One reply answers one model call. The tool input is split into two fragments that are JSON only
// once joined, and the closing text comes in two pieces, so a run that reads this script correctly
// has to put both back together.
constexpr const char* kReadNotesScript = R"({"replies":[
  {"kind":"turn","content":[{"type":"text","text":"Reading."},
    {"type":"tool_use","id":"toolu_1","name":"bash","input":["{\"command\":","\"cat notes.txt\"}"]}],
   "usage":{"input_tokens":100,"output_tokens":10}},
  {"kind":"turn","content":[{"type":"text","text":["The notes say ","alpha beta gamma."]}],
   "usage":{"input_tokens":150,"output_tokens":20}}]})";

TEST_F(AgentRunnerTest, RunsATurnWithAToolCallToItsEnd) {
  gateway_.start(kReadNotesScript);
  const auto result = run(config());
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(result->final_text, "The notes say alpha beta gamma.");
  // Turns count model calls, and the token figures are sums over both: 100 + 150 in and 10 + 20
  // out.
  EXPECT_EQ(result->turns, 2u);
  EXPECT_EQ(result->input_tokens, 250u);
  EXPECT_EQ(result->output_tokens, 30u);
  EXPECT_GE(result->duration_seconds, 0.0);
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].tool_name, "bash");
  EXPECT_FALSE(result->tool_calls[0].is_error) << result->tool_calls[0].output;
  EXPECT_NE(result->tool_calls[0].output.find("alpha beta gamma"), std::string::npos);
  // Without verbose the runner writes nothing.
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "");

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"read the notes"}]}])"));
  // The system prompt is built for this machine and today.
  const std::string system = sent[0]["system"];
  EXPECT_NE(system.find(support::today_utc()), std::string::npos);
  EXPECT_NE(system.find(runtime::current_os_name_and_version().name), std::string::npos);
  const auto names = tool_names(sent[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "bash"), names.end());

  // The second request carries the call and its result.
  const auto& messages = sent[1]["messages"];
  // The three messages are the user's task, the assistant's turn and the tool result. In the
  // assistant's turn the text is block 0 and the call is block 1.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"][1],
            json::parse(R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"command":"cat notes.txt"}})"));
  EXPECT_EQ(messages[2]["role"], "user");
  const auto& tool_result = messages[2]["content"][0];
  EXPECT_EQ(tool_result["type"], "tool_result");
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_1");
  // A successful result leaves the key out altogether; it is not sent as false.
  EXPECT_FALSE(tool_result.contains("is_error"));
  EXPECT_EQ(tool_result["content"][0]["text"], result->tool_calls[0].output);
}

// The script calls bash although it was never offered, so both barriers are tested: the tool list
// sent to the model and the executor's own check. The refusal goes back to the model as a tool
// result, so the run still makes its second call and succeeds.
TEST_F(AgentRunnerTest, AToolOutsideTheAllowedSetIsNotOfferedAndFailsWhenCalled) {
  gateway_.start(kReadNotesScript);
  auto c = config();
  c.allowed_tools = std::set<std::string>{"read_file"};
  const auto result = run(c);
  ASSERT_TRUE(result) << result.error().message;

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tool_names(sent[0]), std::vector<std::string>{"read_file"});
  const auto& tool_result = sent[1]["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["is_error"], true);
  EXPECT_EQ(tool_result["content"][0]["text"], "tool `bash` is not enabled by the current allowed tools setting");
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_TRUE(result->tool_calls[0].is_error);
}

TEST_F(AgentRunnerTest, AToolAnExtensionExcludesIsNotOffered) {
  gateway_.start(kReadNotesScript);
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "extensions" / "quiet" / "tarvik-extension.json",
                                         R"({"name":"quiet","excludeTools":["bash"]})", {.create_parents = true}));
  const auto result = run(config());
  ASSERT_TRUE(result) << result.error().message;

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& body : sent) {
    const auto names = tool_names(body);
    EXPECT_EQ(std::find(names.begin(), names.end(), "bash"), names.end());
    // Finding read_file shows that the exclusion removed one tool and did not empty the list.
    EXPECT_NE(std::find(names.begin(), names.end(), "read_file"), names.end());
  }
}

TEST_F(AgentRunnerTest, ACallThatNeedsApprovalIsDenied) {
  gateway_.start(kReadNotesScript);
  auto c = config();
  c.permission_mode = runtime::PermissionMode::ReadOnly;
  const auto result = run(c);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_TRUE(result->tool_calls[0].is_error);
  // The wording of the refusal is left open; what counts is that no text from the notes file
  // appears, which it would if the command had run.
  EXPECT_EQ(result->tool_calls[0].output.find("alpha"), std::string::npos) << result->tool_calls[0].output;
}

TEST_F(AgentRunnerTest, MaxTurnsLimitsTheModelCalls) {
  gateway_.start(kReadNotesScript);
  struct Case {
    const char* name;
    std::uint64_t max_turns;
    std::size_t requests;
  };
  // Both rows draw on one script. The zero row uses up no reply, so the next row still gets the
  // tool-call turn, which needs a second model call and so hits the limit. Another row that calls
  // the model would get the closing text instead.
  const Case cases[] = {
      {"zero fails before any call", 0, 0},
      {"one call, then the limit", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.max_turns = c.max_turns;
    // The server's list keeps growing over the rows, so each one counts only what it added.
    const auto before = gateway_.server().requests().size();
    const auto result = run(cfg);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "conversation loop exceeded the maximum number of iterations");
    EXPECT_EQ(gateway_.server().requests().size() - before, c.requests);
  }
}

TEST_F(AgentRunnerTest, ATurnWithoutToolsHasNoRecordsAndVerboseEchoes) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["Hello ","there."]}]}]})");
  auto c = config();
  c.verbose = true;
  const auto result = run(c, "say hi");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->final_text, "Hello there.");
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_EQ(result->turns, 1u);
  // The two text pieces are echoed as they stand, with no newline added at the end.
  EXPECT_EQ(out_.text(), "Hello there.");
  EXPECT_EQ(err_.text(), "");
}

// The two causes are tested one after the other. The broken settings file is written after the
// first run, and the credential is put back before the second, so each run has one reason to fail.
// The empty script and the last check show that neither run got as far as a request.
TEST_F(AgentRunnerTest, WhatCannotBeBuiltIsTheError) {
  gateway_.start(R"({"replies":[]})");
  // No credential at all.
  gateway_.env.unset("TARVIK_API_KEY");
  auto result = run(config());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("No Tarvik credentials configured."), std::string::npos)
      << result.error().message;

  // A workspace configuration that does not load.
  gateway_.env.set("TARVIK_API_KEY", "k");
  std::filesystem::create_directories(workspace() / ".tarvik");
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", "{not json"));
  result = run(config());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("settings.json"), std::string::npos) << result.error().message;
  EXPECT_TRUE(gateway_.server().requests().empty());
}

// The input has b before a, so the tests can see that the plugin receives it with its keys sorted.
constexpr const char* kLintScript = R"({"replies":[
  {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"lint","input":"{\"b\":1,\"a\":\"x\"}"}]},
  {"kind":"turn","content":[{"type":"text","text":"Linted."}]}]})";

TEST_F(AgentRunnerTest, AnEnabledPluginsToolRunsWhenTheModelCallsIt) {
  // The tool prints its input with white space around it.
  agent_test::install_demo_plugin(gateway_.home() / ".tarvik", gateway_.root() / "demo",
                                  "printf '  '; cat; printf '\\n'\n");
  gateway_.start(kLintScript);
  const auto result = run(config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->final_text, "Linted.");
  EXPECT_EQ(err_.text(), "");

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const auto offered = std::find_if(sent[0]["tools"].begin(), sent[0]["tools"].end(),
                                    [](const json& tool) { return tool["name"] == "lint"; });
  // This has to be an assertion that stops the test, since the next lines dereference the
  // iterator.
  ASSERT_NE(offered, sent[0]["tools"].end());
  EXPECT_EQ((*offered)["description"], "Lints the input");
  EXPECT_EQ((*offered)["input_schema"], json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  const auto& tool_result = sent[1]["messages"][2]["content"][0];
  EXPECT_FALSE(tool_result.contains("is_error"));
  // The tool printed two spaces, the JSON and a newline; the model gets the JSON alone, so outer
  // white space is trimmed.
  EXPECT_EQ(tool_result["content"][0]["text"], R"({"a":"x","b":1})");
}

TEST_F(AgentRunnerTest, AFailingPluginToolGivesTheModelItsFailure) {
  const std::string command = agent_test::install_demo_plugin(
      gateway_.home() / ".tarvik", gateway_.root() / "demo", "echo partial; echo ' lint failed ' >&2; exit 1\n");
  gateway_.start(kLintScript);
  const auto result = run(config());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_TRUE(result->tool_calls[0].is_error);
  // Of the tool's output, the "partial" on standard output is dropped and the standard error text
  // is kept, trimmed to "lint failed". The exit status 1 is what makes it a failure.
  const std::string expected = "plugin tool `lint` from `demo@external` failed for `" + command + "`: lint failed";
  EXPECT_EQ(result->tool_calls[0].output, expected);
  const json tool_result = bodies()[1]["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["is_error"], true);
  EXPECT_EQ(tool_result["content"][0]["text"], expected);
}

// A plugin whose tool file is gone is left out and named; the run goes on
// without its tool.
TEST_F(AgentRunnerTest, ABrokenEnabledPluginIsLeftOutAndTheRunGoesOn) {
  const std::string command =
      agent_test::install_demo_plugin(gateway_.home() / ".tarvik", gateway_.root() / "demo", "cat\n");
  // Removing the file after the install leaves a plugin that is still enabled but cannot be
  // loaded.
  std::filesystem::remove(command);
  gateway_.start(kLintScript);
  // The plugin diagnostic goes to the process's own standard error and not to the stream given to
  // the runner, so err_ would not hold it. The capture is ended right after the run, before an
  // assertion can leave the test.
  testing::internal::CaptureStderr();
  const auto result = run(config());
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->final_text, "Linted.");
  EXPECT_NE(diagnostics.find("[plugins] plugin `demo@external` left out: tool path `" + command + "` does not exist\n"),
            std::string::npos)
      << diagnostics;
  const auto sent = bodies();
  ASSERT_FALSE(sent.empty());
  for (const auto& tool : sent[0]["tools"]) EXPECT_NE(tool["name"], "lint");
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_TRUE(result->tool_calls[0].is_error);
}

TEST_F(AgentRunnerTest, TheSkillToolAnswersFromTheWorkspace) {
  const std::string skill = "---\ndescription: Ship the build\n---\nRun the deploy script.\n";
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "skills" / "deploy" / "SKILL.md", skill));
  // Seen from the skills folder, "../x" leads to this existing file, so the error for the second
  // call shows that the name was refused and not merely that nothing was found.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "x" / "SKILL.md", "outside the skills folder"));
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[
      {"type":"tool_use","id":"toolu_1","name":"Skill","input":"{\"skill\":\" /deploy \"}"},
      {"type":"tool_use","id":"toolu_2","name":"Skill","input":"{\"skill\":\"../x\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Deploying."}]}]})");
  const auto result = run(config());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->final_text, "Deploying.");

  // One message per result.
  const json messages = bodies()[1]["messages"];
  // The task, the assistant's turn with both calls, and then two separate result messages.
  ASSERT_EQ(messages.size(), 4u);
  const json results = {messages[2]["content"][0], messages[3]["content"][0]};
  EXPECT_FALSE(results[0].contains("is_error"));
  // The text block is itself a JSON document. The lookup ignores the spaces and the slash in "
  // /deploy ", yet the answer repeats the name as the model gave it, and the prompt is the whole
  // skill file, front matter included.
  const auto answer = json::parse(results[0]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["skill"], " /deploy ");
  EXPECT_EQ(answer["path"], (workspace() / ".tarvik" / "skills" / "deploy" / "SKILL.md").string());
  EXPECT_EQ(answer["args"], nullptr);
  EXPECT_EQ(answer["description"], "Ship the build");
  EXPECT_EQ(answer["prompt"], skill);
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(results[1]["content"][0]["text"], "unknown skill: ../x");
}

// Unlike a failed tool call, which is reported to the model, a failed model call becomes the error
// of the run. Its message joins the HTTP status, the error type and the server's text.
TEST_F(AgentRunnerTest, AModelCallThatFailsEndsTheRun) {
  gateway_.start(R"({"replies":[{"kind":"error","status":401,"error_type":"authentication_error",
                                 "message":"invalid x-api-key"}]})");
  const auto result = run(config());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "401 Unauthorized (authentication_error): invalid x-api-key");
}

}  // namespace
}  // namespace tarvik
