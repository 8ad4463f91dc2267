/*
 * Exercises the agent run command at three levels: the functions that build its settings and
 * texts, the command called inside the test process, and the built program run as a child process.
 * Runs take their replies in order from a scripted gateway or its built-in demo. The tests then
 * check exit status, output streams and the recorded requests. Every request repeats the
 * conversation so far, so a tool's result is looked up in a later request: in a fresh run, message
 * 0 is the prompt, 1 the model's tool calls and 2 the first result.
 */
#include "cli/agent_command.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

using agent_test::CapturedFile;
using agent_test::CwdScope;
using agent_test::IsolatedGateway;
using nlohmann::json;

TEST(AgentCommand, ConfigComesFromTheActionAndTheDirectory) {
  // Every value is chosen to be recognisable in the result, so one that is not passed on shows up
  // in the comparison.
  const action::AgentRun request{"fix it", "tarvik-beta", std::set<std::string>{"read_file"}, 7, true,
                                 runtime::PermissionMode::WorkspaceWrite};
  AgentConfig expected;
  expected.allowed_tools = std::set<std::string>{"read_file"};
  expected.model = "tarvik-beta";
  expected.cwd = "/w";
  expected.max_turns = 7;
  expected.verbose = true;
  expected.permission_mode = runtime::PermissionMode::WorkspaceWrite;
  // Whole values are compared, so a setting not assigned above must keep its default.
  EXPECT_EQ(agent_config(request, "/w"), expected);
}

// The texts are compared byte for byte, colour codes and column padding included, so a change to
// either function's layout must be repeated here.
TEST(AgentCommand, BannerAndSummaryTexts) {
  AgentConfig config;
  config.model = "tarvik-beta";
  config.max_turns = 30;
  EXPECT_EQ(agent_banner(config),
            "\n"
            "  \x1b[38;5;45m\x1b[1mTarvik Agent\x1b[0m \x1b[2m-- autonomous mode\x1b[0m\n"
            "  \x1b[2mModel\x1b[0m       tarvik-beta\n"
            "  \x1b[2mMax turns\x1b[0m   30\n"
            "\n");

  AgentResult result;
  result.turns = 2;
  result.input_tokens = 250;
  result.output_tokens = 30;
  // 1.25 has an exact binary form, so rounding to one decimal is a true tie; the expected 1.2
  // shows that it goes to the even digit.
  result.duration_seconds = 1.25;
  // Both records count towards the total of 2, although their flags differ.
  result.tool_calls = {ToolCallRecord{"bash", "x", false}, ToolCallRecord{"read_file", "y", true}};
  EXPECT_EQ(agent_summary(result),
            "\n"
            "  \x1b[38;5;45m\x1b[1mAgent complete\x1b[0m\n"
            "  \x1b[2mTurns\x1b[0m       2\n"
            "  \x1b[2mTokens\x1b[0m      250 in / 30 out\n"
            "  \x1b[2mDuration\x1b[0m    1.2s\n"
            "  \x1b[2mTool calls\x1b[0m  2\n"
            "\n");
}

// Gives each test a fresh workspace beside the gateway's home directory. The gateway is not
// started here, because each test supplies its own script first.
class AgentRunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    // Later tests look for this file's name in directory listings and for its heading in file
    // reads, so neither can change alone.
    ASSERT_TRUE(support::write_file_atomic(workspace() / "plan.md", "# Launch plan\n"));
    // The user trusts the workspace, so standard error holds the run's own
    // lines alone.
    ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "trusted_folders.json",
                                           "[\"" + workspace().string() + "\"]", {.create_parents = true}));
  }
  // Lies under the gateway's root, next to paths such as the demo plugin's directory that tests
  // also place there.
  std::filesystem::path workspace() const { return gateway_.root() / "workspace"; }

  IsolatedGateway gateway_;
};

// The first turn calls a tool and the second answers. The summary must add up both: 40 + 60 = 100
// tokens in, 5 + 8 = 13 out, two turns and one tool call.
TEST_F(AgentRunCommandTest, AWholeVerboseRunWritesProgressToErrAndOnlyTheAnswerToOut) {
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"text","text":"Looking."},
      {"type":"tool_use","id":"toolu_7","name":"bash","input":"{\"command\":\"ls\"}"}],
     "usage":{"input_tokens":40,"output_tokens":5}},
    {"kind":"turn","content":[{"type":"text","text":["I see ","plan.md."]}],
     "usage":{"input_tokens":60,"output_tokens":8}}]})");
  CapturedFile out;
  CapturedFile err;
  const action::AgentRun request{"what is here", "tarvik-beta", std::nullopt, 30, true,
                                 runtime::PermissionMode::DangerFullAccess};
  RunResult status;
  {
    // The command takes no directory argument, so the process's own working directory is changed,
    // and only for the length of this block.
    CwdScope in_workspace(workspace());
    status = run_agent_command(request, AgentStreams{out.file(), err.file()});
  }
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);

  // Echoed text as it streamed, then the final answer on a line of its own.
  EXPECT_EQ(out.text(), "Looking.I see plan.md.I see plan.md.\n");

  // The turn limit is left at its default here, so the banner matches only while that default
  // equals the 30 in the request.
  AgentConfig shown;
  shown.model = "tarvik-beta";
  const std::string banner = agent_banner(shown);
  const std::string text = err.text();
  // Must hold before the banner is cut off the front of the text below.
  ASSERT_TRUE(text.starts_with(banner)) << text;
  // The listing and the duration vary between runs and are matched loosely; the rest is literal.
  // [\s\S] is used because a dot does not match a newline in this regex syntax.
  const std::regex progress(
      "\n\n  \\[tool\\] bash\n"
      "  \\[result\\] bash: [\\s\\S]*plan\\.md[\\s\\S]*\\.\\.\\.\n"
      "\n  \x1b\\[38;5;45m\x1b\\[1mAgent complete\x1b\\[0m\n"
      "  \x1b\\[2mTurns\x1b\\[0m       2\n"
      "  \x1b\\[2mTokens\x1b\\[0m      100 in / 13 out\n"
      "  \x1b\\[2mDuration\x1b\\[0m    [0-9]+\\.[0-9]s\n"
      "  \x1b\\[2mTool calls\x1b\\[0m  1\n"
      "\n");
  // regex_match needs the whole remainder to fit, so any extra line on standard error fails the
  // test.
  EXPECT_TRUE(std::regex_match(text.substr(banner.size()), progress)) << text;

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = json::parse(requests[1].body);
  // Message 2 follows the prompt and the model's tool call, so it holds the result of the bash
  // call.
  const auto& tool_result = second["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_7");
  EXPECT_NE(tool_result["content"][0]["text"].get<std::string>().find("plan.md"), std::string::npos);
}

TEST_F(AgentRunCommandTest, SummaryCountsInputTokensReportedOnlyAtTheStartOfAStream) {
  // With split_usage the two counts do not arrive together; the summary has to combine them into
  // 40 in and 5 out.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"Done."}],"split_usage":true,
                                 "usage":{"input_tokens":40,"output_tokens":5}}]})");
  CapturedFile out;
  CapturedFile err;
  const action::AgentRun request{"x", "tarvik-beta", std::nullopt, 30, false, runtime::PermissionMode::DangerFullAccess};
  RunResult status;
  {
    CwdScope in_workspace(workspace());
    status = run_agent_command(request, AgentStreams{out.file(), err.file()});
  }
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_NE(err.text().find("\x1b[2mTokens\x1b[0m      40 in / 5 out\n"), std::string::npos) << err.text();
}

TEST_F(AgentRunCommandTest, AFailedRunIsAFailureAfterTheBanner) {
  // An empty script is enough, because a limit of zero turns ends the run before any reply is
  // needed.
  gateway_.start(R"({"replies":[]})");
  CapturedFile out;
  CapturedFile err;
  const action::AgentRun request{"x", "tarvik-beta", std::nullopt, 0, false, runtime::PermissionMode::DangerFullAccess};
  RunResult status;
  {
    CwdScope in_workspace(workspace());
    status = run_agent_command(request, AgentStreams{out.file(), err.file()});
  }
  ASSERT_FALSE(status);
  // The error is returned to the caller, not printed; the stream checks below would catch it
  // otherwise.
  EXPECT_EQ(status.error(), failure("conversation loop exceeded the maximum number of iterations"));
  EXPECT_EQ(out.text(), "");
  AgentConfig shown;
  shown.model = "tarvik-beta";
  shown.max_turns = 0;
  // An exact match: a failed run prints its banner but no summary.
  EXPECT_EQ(err.text(), agent_banner(shown));
}

// Inherits the prepared workspace and runs the program as a separate process, so argument parsing,
// exit codes and the final error text are covered as well.
class AgentRunExecutableTest : public AgentRunCommandTest {
 protected:
  // The built program in the workspace, pointed at the stand-in gateway.
  support::ProcessResult tarvik(std::vector<std::string> args) { return tarvik_with({}, std::move(args)); }

  // The same with `extra` added to the program's environment.
  support::ProcessResult tarvik_with(std::vector<std::pair<std::string, std::string>> extra,
                                     std::vector<std::string> args) {
    return gateway_.run_tarvik(TARVIK_EXE, std::move(args), workspace(), std::move(extra));
  }
};

// The gateway's built-in demo: a pipe gets the final answer and nothing else.
TEST_F(AgentRunExecutableTest, PipesOnlyTheAnswer) {
  // Passing no script selects the demo replies.
  gateway_.start(std::nullopt);
  const auto result = tarvik({"agent", "run", "List the files in this directory and tell me what you see."});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("plan.md"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\n"));
  EXPECT_EQ(result.out.find("Agent complete"), std::string::npos);
  EXPECT_NE(result.err.find("Agent complete"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Tool calls\x1b[0m  1\n"), std::string::npos) << result.err;
  // One request led to the tool call and the other carried its result back.
  EXPECT_EQ(gateway_.server().requests().size(), 2u);
}

TEST_F(AgentRunExecutableTest, AThreeTurnRunReachesTheGatewayOverOneConnection) {
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"t1","name":"read_file","input":"{\"path\":\"plan.md\"}"}]},
    {"kind":"turn","content":[{"type":"tool_use","id":"t2","name":"read_file","input":"{\"path\":\"plan.md\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"A launch plan."}]}]})");
  const auto result = tarvik({"agent", "run", "read the plan twice"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "A launch plan.\n");
  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Zero would mean that no port was recorded, and three zeros would pass the equality checks
  // below without proving anything.
  EXPECT_NE(requests[0].remote_port, 0);
  // The port is the client's end of the connection. A new connection would normally get another
  // one, so equal ports show that the first was kept open and reused.
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

TEST_F(AgentRunExecutableTest, AllowedToolsAndMaxTurnsReachTheRunner) {
  gateway_.start(std::nullopt);
  // The demo asks for `bash`, which is not allowed: the model is told so.
  auto result = tarvik({"--allowedTools", "read", "agent", "run", "look around"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = json::parse(requests[0].body);
  ASSERT_EQ(first["tools"].size(), 1u);
  // The short name "read" given on the command line stands for the read_file tool, and it is the
  // only tool offered.
  EXPECT_EQ(first["tools"][0]["name"], "read_file");
  const auto second = json::parse(requests[1].body);
  const auto& tool_result = second["messages"][2]["content"][0];
  // A refused tool does not end the run: the refusal goes back as an error result and the model
  // still gives its answer.
  EXPECT_EQ(tool_result["is_error"], true);
  EXPECT_EQ(tool_result["content"][0]["text"], "tool `bash` is not enabled by the current allowed tools setting");

  result = tarvik({"agent", "run", "--max-turns", "0", "look around"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Only the end is compared, since other output such as the banner comes before the error.
  EXPECT_TRUE(result.err.ends_with(
      "error: conversation loop exceeded the maximum number of iterations\n\nRun `tarvik --help` for usage.\n"))
      << result.err;
  // Still the two requests of the first run: with zero turns the program never asked the gateway.
  EXPECT_EQ(gateway_.server().requests().size(), 2u);
}

// A model streamed a tool call whose input is 100,000 nested arrays, 200 KB
// in ordinary input deltas. Read as a value, that input was copied and
// written level by level until the stack overflowed. The run goes on: the
// PreToolUse hook gets the text, and the model is told the input is
// unusable.
TEST_F(AgentRunExecutableTest, InputNestedTooDeepBecomesAnErrorResult) {
  // One line of 200,000 characters: every bracket is closed, so the depth is the only thing wrong
  // with it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  json pieces = json::array();
  // Cuts the text into 200 pieces of 1,000 characters; a list as the input makes the gateway send
  // one delta for each piece.
  for (std::size_t at = 0; at < deep.size(); at += 1000) pieces.push_back(deep.substr(at, 1000));
  const json tool_use = {{"type", "tool_use"}, {"id", "toolu_deep"}, {"name", "read_file"}, {"input", pieces}};
  const json answer = {{"type", "text"}, {"text", "That input was unusable."}};
  const json script = {{"replies", json::array({json{{"kind", "turn"}, {"content", json::array({tool_use})}},
                                                json{{"kind", "turn"}, {"content", json::array({answer})}}})}};
  // The hook keeps the first 60 bytes of its input. The cat after it drains the rest, so that the
  // program does not write into a closed pipe.
  ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "settings.json",
                                         R"({"hooks":{"PreToolUse":["head -c 60 > hook-payload; cat > /dev/null"]}})"));
  gateway_.start(script.dump());

  const auto result = tarvik({"agent", "run", "read it"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "That input was unusable.\n");
  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = json::parse(requests[1].body);
  const auto& tool_result = second["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_deep");
  EXPECT_EQ(tool_result["is_error"], true);
  // Parsing gives up at column 129, near the start of the text, so the full depth is never
  // reached.
  EXPECT_EQ(tool_result["content"][0]["text"],
            "invalid tool input JSON: recursion limit exceeded at line 1 column 129");
  // The opening up to the quote after "raw": takes 53 bytes, which leaves 7 of the 60 for
  // brackets. The hook wrote to a relative path, so this also shows that it ran in the workspace.
  EXPECT_EQ(support::read_file(workspace() / "hook-payload").value(),
            R"({"hook_event_name":"PreToolUse","tool_input":{"raw":"[[[[[[[)");
}

// The model hands a task to a sub-agent, which reads a file with a tool of
// its own on its own thread, and then waits for the store to hold the
// sub-agent's result. The one gateway serves both conversations: the
// sub-agent's two requests come while the parent's shell call waits.
TEST_F(AgentRunExecutableTest, ASubagentStartedByTheModelCallsAToolOfItsOwn) {
  // The prompt below is what the sub-agent sees as its first user message; the parent's own prompt
  // is not passed on there.
  const json agent_input = {{"description", "Summarise the plan"},
                            {"prompt", "Read plan.md and say what it is."},
                            {"subagent_type", "general-purpose"}};
  // Polls up to 200 times with 0.05 seconds between, about 10 seconds, for the result heading. The
  // final cat runs either way, so a sub-agent that never finished shows up in the output.
  const json wait_input = {
      {"command",
       "for i in $(seq 200); do grep -qs '^## Result' agents/*.md && break; sleep 0.05; done; cat agents/*.md"}};
  // The Agent call must come before the wait within the turn: the shell command can only end early
  // once the sub-agent has been started.
  const json parent_calls = {
      {"kind", "turn"},
      {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_agent"}, {"name", "Agent"},
                                {"input", agent_input.dump()}},
                               {{"type", "tool_use"}, {"id", "toolu_wait"}, {"name", "bash"},
                                {"input", wait_input.dump()}}})}};
  const json child_reads = {
      {"kind", "turn"},
      {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_read"}, {"name", "read_file"},
                                {"input", R"({"path":"plan.md"})"}}})}};
  const json child_answers = {{"kind", "turn"},
                              {"content", json::array({{{"type", "text"}, {"text", "It is a launch plan."}}})}};
  const json parent_answers = {
      {"kind", "turn"},
      {"content", json::array({{{"type", "text"}, {"text", "The sub-agent found a launch plan."}}})}};
  // Replies are handed out in order of arrival, whichever conversation asks. This order holds
  // because the wait keeps the parent from sending its second request before the sub-agent has
  // sent both of its own.
  gateway_.start(json{{"replies", {parent_calls, child_reads, child_answers, parent_answers}}}.dump());

  const auto result = tarvik_with({{"TARVIK_AGENT_STORE", (workspace() / "agents").string()}},
                                  {"agent", "run", "summarise the plan with a sub-agent"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "The sub-agent found a launch plan.\n");

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto child_first = json::parse(requests[1].body);
  EXPECT_NE(child_first["system"].get<std::string>().find("You are a background sub-agent of type `general-purpose`."),
            std::string::npos);
  EXPECT_EQ(child_first["messages"][0]["content"][0]["text"], "Read plan.md and say what it is.");
  // A sub-agent is not offered the Agent tool, so it cannot start further ones through it.
  for (const auto& tool : child_first["tools"]) EXPECT_NE(tool["name"], "Agent");
  const auto read_result = json::parse(requests[2].body)["messages"][2]["content"][0];
  EXPECT_EQ(read_result["tool_use_id"], "toolu_read");
  EXPECT_NE(read_result["content"][0]["text"].get<std::string>().find("# Launch plan"), std::string::npos);

  // Each tool result comes back in a message of its own.
  const auto parent_messages = json::parse(requests[3].body)["messages"];
  // The prompt, one message with both tool calls, and then one message for each of the two
  // results.
  ASSERT_EQ(parent_messages.size(), 4u);
  const auto& agent_result = parent_messages[2]["content"][0];
  EXPECT_EQ(agent_result["tool_use_id"], "toolu_agent");
  // On success the flag is left out, not sent as false.
  EXPECT_FALSE(agent_result.contains("is_error"));
  // The tool's result text is itself JSON and needs a second parse. Its status is "running"
  // because the Agent tool returns without waiting for the sub-agent.
  const auto manifest = json::parse(agent_result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(manifest["status"], "running");
  EXPECT_EQ(manifest["subagentType"], "general-purpose");
  const std::string waited = parent_messages[3]["content"][0]["content"][0]["text"];
  EXPECT_NE(waited.find("- status: completed"), std::string::npos) << waited;
  EXPECT_NE(waited.find("It is a launch plan."), std::string::npos) << waited;

  // A missing file is read as empty text, so it fails the check below with a plain message.
  const std::string task = support::read_file(manifest["outputFile"].get<std::string>()).value().value_or("");
  EXPECT_TRUE(task.ends_with("\n## Result\n\n- status: completed\n\n### Final response\n\nIt is a launch plan.\n"))
      << task;
}

// Without TARVIK_AGENT_STORE the store lies two levels above the workspace.
// The sub-agent's question finds nobody at the terminal and comes back as an
// error result; its answer, written to the store, can be read by the parent
// model with its file tools.
TEST_F(AgentRunExecutableTest, ASubagentsAnswerInTheDefaultStoreReachesTheParentModel) {
  // Two levels up from root/ws/project is root, where the default store is expected. This
  // directory is not the one that SetUp marks as trusted, so standard error is not compared here.
  const auto project = gateway_.root() / "ws" / "project";
  const auto store = gateway_.root() / ".tarvik-agents";
  std::filesystem::create_directories(project);
  const json agent_input = {{"description", "Find the answer"},
                            {"prompt", "Work out the answer."},
                            {"subagent_type", "general-purpose"}};
  // The shell may not see the store: the wait gives up quietly and leaves
  // the check to the file tools.
  const json wait_input = {{"command", "for i in $(seq 100); do grep -qs '^## Result' " + store.string() +
                                           "/*.md && break; sleep 0.05; done; sleep 0.2; echo waited"}};
  // A vector: a braced list of one block stays a list (clang would read a
  // json parameter as a copy of that block).
  const auto turn = [](std::vector<json> content) { return json{{"kind", "turn"}, {"content", std::move(content)}}; };
  // The input is written out as text, because the script gives tool input as a string of JSON.
  const auto tool_use = [](const char* id, const char* name, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}};
  };
  const auto text = [](const char* words) { return json{{"type", "text"}, {"text", words}}; };
  // The marker appears in neither the parent's prompt nor the sub-agent's, so a match in the store
  // must come from the sub-agent's answer.
  const json grep_input = {{"pattern", "SUBAGENT-ANSWER-42"}, {"path", store.string()}, {"output_mode", "content"}};
  // The replies go to the parent, twice to the sub-agent, then twice to the parent again. As in
  // the test above, the shell wait is what keeps them in this order.
  gateway_.start(json{{"replies",
                       {turn({tool_use("toolu_agent", "Agent", agent_input), tool_use("toolu_wait", "bash", wait_input)}),
                        turn({tool_use("toolu_ask", "AskUser", json{{"question", "Which colour do you like?"}})}),
                        turn({text("SUBAGENT-ANSWER-42")}),
                        turn({tool_use("toolu_grep", "grep_search", grep_input)}),
                        turn({text("The sub-agent says 42.")})}}}
                     .dump());

  // An answer to the question is supplied along with the run, yet the sub-agent's AskUser must
  // still fail rather than take it.
  const auto result = gateway_.run_tarvik(TARVIK_EXE, {"agent", "run", "ask a sub-agent"}, project, {},
                                          std::chrono::seconds(60), std::string("blue\n"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "The sub-agent says 42.\n");

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 5u);
  // Request 0 is the parent's and 1 the sub-agent's first, so request 2 carries the outcome of the
  // sub-agent's question.
  const auto asked = json::parse(requests[2].body)["messages"][2]["content"][0];
  EXPECT_EQ(asked["tool_use_id"], "toolu_ask");
  EXPECT_EQ(asked["is_error"], true);
  EXPECT_NE(asked.dump().find("AskUser is not available to a sub-agent here"), std::string::npos) << asked.dump();
  // The parent's history is longer by now, with the earlier calls and both of their results, so
  // the newest message is taken from the end.
  const auto found = json::parse(requests[4].body)["messages"].back()["content"][0];
  EXPECT_EQ(found["tool_use_id"], "toolu_grep");
  EXPECT_FALSE(found.contains("is_error")) << found.dump();
  EXPECT_NE(found["content"][0]["text"].get<std::string>().find("SUBAGENT-ANSWER-42"), std::string::npos)
      << found.dump();
}

// Two enabled plugins declaring one tool, and a plugin tool named like a
// built-in one: each faulty plugin is left out and named, and the run goes
// on with the rest.
TEST_F(AgentRunExecutableTest, ClashingPluginsAreLeftOutAndTheRunAnswers) {
  const auto config_home = gateway_.home() / ".tarvik";
  agent_test::install_demo_plugin(config_home, gateway_.root() / "demo", "cat\n");
  // The first pair repeats the demo plugin's lint tool and the second takes the name of the
  // built-in bash tool, one for each kind of clash.
  for (const auto& [name, tool] : {std::pair{"other", "lint"}, std::pair{"shell", "bash"}}) {
    // The directory name joins the plugin's name and "external" with a dash, while the settings
    // below refer to the same plugin as name@external.
    const auto dir = config_home / "plugins" / "installed" / (std::string(name) + "-external");
    ASSERT_TRUE(support::write_file_atomic(
        dir / "plugin.json", json{{"name", name},
                                  {"version", "1"},
                                  {"description", "d"},
                                  {"tools", {{{"name", tool},
                                              {"description", "d"},
                                              {"inputSchema", {{"type", "object"}}},
                                              {"command", "true"}}}}}
                                 .dump(),
        {.mode = std::nullopt, .create_parents = true}));
  }
  // All three are enabled, so a plugin that goes missing was dropped for its clash and not for
  // being switched off.
  ASSERT_TRUE(support::write_file_atomic(
      config_home / "settings.json",
      R"({"enabledPlugins":{"demo@external":true,"other@external":true,"shell@external":true}})"));
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"Still here."}]}]})");

  const auto result = tarvik({"agent", "run", "hello"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Still here.\n");
  // Counted rather than searched for, so that a warning printed twice fails too.
  EXPECT_EQ(agent_test::occurrences(result.err, "[plugins] plugin `other@external` left out: plugin tool `lint` is "
                                                "defined by both `demo@external` and `other@external`\n"),
            1u)
      << result.err;
  EXPECT_EQ(agent_test::occurrences(
                result.err, "[plugins] plugin `shell@external` left out: plugin tool `bash` conflicts with a "
                            "built-in tool name\n"),
            1u)
      << result.err;
  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  const auto first = json::parse(requests[0].body);
  for (const auto& tool : first["tools"]) names.push_back(tool["name"]);
  // One of each name is left: lint from the demo plugin and the built-in bash. A tool list with a
  // repeated name would show up here as 2.
  EXPECT_EQ(std::count(names.begin(), names.end(), "lint"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "bash"), 1);
}

// A plugin tool and a skill each complete a turn through the program.
TEST_F(AgentRunExecutableTest, APluginToolAndASkillEachCompleteATurn) {
  // The plugin's command returns its input with spaces before it and a newline after it, so the
  // test can see that the result is trimmed.
  agent_test::install_demo_plugin(gateway_.home() / ".tarvik", gateway_.root() / "demo",
                                  "printf '  '; cat; printf '\\n'\n");
  // The skill is found by its directory name, "deploy", under the workspace.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "skills" / "deploy" / "SKILL.md",
                                         "description: Ship it\nRun ./deploy.sh\n"));
  // The four replies serve two separate runs of the program, two for each, because the gateway
  // keeps its place in the script between them. The skill is asked for as " /deploy ", so the
  // spaces and the slash must be stripped before the lookup.
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"lint","input":"{\"b\":1,\"a\":\"x\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Lint is clean."}]},
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_2","name":"Skill","input":"{\"skill\":\" /deploy \"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Deploy skill loaded."}]}]})");

  // The plugin's tool is known to --allowedTools like a built-in one.
  auto result = tarvik({"--allowedTools", "lint", "agent", "run", "lint the input"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Lint is clean.\n");
  // Run without --allowedTools, since the setting above would leave only lint.
  result = tarvik({"agent", "run", "load the deploy skill"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Deploy skill loaded.\n");

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto first = json::parse(requests[0].body);
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["name"], "lint");
  const auto lint_result = json::parse(requests[1].body)["messages"][2]["content"][0];
  // The model sent b before a, and the plugin received the keys sorted, without the padding that
  // its command added around them.
  EXPECT_EQ(lint_result["content"][0]["text"], R"({"a":"x","b":1})");
  // The second run starts a new conversation, so its first tool result is again message 2, here in
  // the fourth request overall.
  const auto skill_result = json::parse(requests[3].body)["messages"][2]["content"][0];
  const auto answer = json::parse(skill_result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(answer["description"], "Ship it");
  // The prompt is the whole file, the description line included.
  EXPECT_EQ(answer["prompt"], "description: Ship it\nRun ./deploy.sh\n");
}

}  // namespace
}  // namespace tarvik
