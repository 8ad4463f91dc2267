/*
 * Runs sub-agents against a scripted model gateway and checks what they send, what they leave on
 * disk and how they end. In the supervised tests a launch goes through tools::run_agent, the work
 * goes on in the background, and the test polls the manifest file until its status leaves
 * "running"; the recorded request bodies then show which prompt, tools and tool results reached
 * the model. Two tests call run_agent_job directly, which needs no polling because it returns when
 * the run is over. The last suite calls SubagentToolExecutor alone, with no gateway, to pin its
 * refusals.
 */
#include "host/subagent.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/engine.hpp"
#include "agent_test_support.hpp"
#include "loopback_server.hpp"
#include "poll.hpp"
#include "support/files.hpp"
#include "tools/agent_tool.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using agent_test::CwdScope;
using agent_test::IsolatedGateway;
using nlohmann::json;
using namespace std::chrono_literals;

// Two layers are unwrapped: the outcome of the read, then the value inside it. If either is empty
// the answer is "<missing>", which is not JSON, so finished() takes it as "not ready yet" and
// polls on, and a failed text comparison shows it plainly.
std::string read_text(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text || !*text) return "<missing>";
  return **text;
}

// Names keep the order of the request, so comparing the result with a vector pins the order of the
// tools as well as the set. The body must hold "tools": operator[] on a const json has no fallback
// for a missing key.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
  return names;
}

// Gives a test its own gateway, agent store and working directory. The usual order is to start the
// gateway with a script, make a supervisor, launch, wait with finished(), and then read bodies().
// The supervisor has to stay alive until finished() returns, since destroying it stops the agents
// it runs.
class SubagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before the process can move into it at the end of this method.
    fs::create_directories(workspace());
    ASSERT_TRUE(support::write_file_atomic(workspace() / "notes.txt", "alpha beta gamma\n"));
    // Launch records are kept under this test's own root, away from those of other tests.
    gateway_.env.set("TARVIK_AGENT_STORE", (gateway_.root() / "store").string());
    // Tools of a sub-agent resolve paths against the process's directory,
    // as they do when `tarvik` runs in the workspace. (The file tools' jail
  // is fixed once per process, so these tests read files with bash.)
    in_workspace_.emplace(workspace());
  }
  fs::path workspace() const { return gateway_.root() / "workspace"; }

  // The date comes from a callback with a fixed answer, so the first test can look for 2031-07-04
  // in the system prompt whatever the day of the run.
  std::shared_ptr<tools::SubagentSupervisor> supervisor(SubagentRunOptions options = {}) {
    return make_subagent_supervisor(options, [] { return std::string("2031-07-04"); }, "TestOS", "1.0");
  }

  // Starts an agent of `type` on `prompt`; answers its launch record.
  tools::AgentOutput launch(tools::SubagentSupervisor& owner, std::optional<std::string> type,
                            std::string prompt = "read the notes") {
    // No model is named here, so the requests show the default one. A `type` of nullopt leaves the
    // choice of agent to the tool, which the first test sees become `general-purpose`.
    tools::AgentInput in;
    in.description = "Check notes";
    in.prompt = std::move(prompt);
    in.subagent_type = std::move(type);
    const auto out = tools::run_agent(in, &owner);
    EXPECT_TRUE(out) << out.error().message;
    // After a failed launch, "{}" stands in for the manifest: parsing does not throw, the status
    // check below fails as well, and both paths in the record stay empty.
    const auto manifest = json::parse(out.value_or("{}"));
    EXPECT_EQ(manifest.value("status", ""), "running");
    tools::AgentOutput record;
    record.output_file = manifest.value("outputFile", "");
    record.manifest_file = manifest.value("manifestFile", "");
    return record;
  }

  // The manifest once it leaves "running"; fails the test at the poll's
  // limit.
  static json finished(const tools::AgentOutput& record) {
    // The limit is counted on the steady clock, so a change of the system time can neither cut the
    // wait short nor stretch it.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPollLimit;
    for (;;) {
      // With exceptions off, text that does not parse gives a discarded value, for which
      // is_object() is false. A file that is absent or incomplete therefore costs one more round
      // and does not end the test.
      const auto manifest = json::parse(read_text(record.manifest_file), nullptr, false);
      // An object without a status also counts as finished, because its default "" differs from
      // "running".
      if (manifest.is_object() && manifest.value("status", "") != "running") return manifest;
      if (std::chrono::steady_clock::now() > deadline) {
        // ADD_FAILURE records the failure and carries on. FAIL and the ASSERT macros return
        // without a value, so they cannot be used in a function that returns json.
        ADD_FAILURE() << "sub-agent still running";
        return manifest;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Bodies come in the order of the requests, so sent[0] is the first model call and sent[1] the
  // one that carries the first tool's result.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : gateway_.server().requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // A job as the Agent tool hands it over, its task file written, offered
  // `allowed` only.
  tools::AgentJob job(std::set<std::string> allowed) const {
    // Fills in by hand what a launch would have prepared, for the tests that call run_agent_job
    // themselves. The id and both paths are fixed, so a test can read agent-direct.md without
    // being given a record.
    tools::AgentJob out;
    out.output.agent_id = "agent-direct";
    out.output.model = "tarvik-beta";
    out.output.status = "running";
    out.output.output_file = gateway_.root() / "agent-direct.md";
    out.output.manifest_file = gateway_.root() / "agent-direct.json";
    // The run's result ends up at the close of this same file, which is why it is written before
    // the job is handed over.
    EXPECT_TRUE(support::write_file_atomic(out.output.output_file, "# Task\n"));
    out.prompt = "do the task";
    out.system_prompt = {"You are a sub-agent."};
    out.allowed_tools = std::move(allowed);
    return out;
  }

  // Declared before in_workspace_, and so destroyed after it: the working-directory scope ends
  // while the gateway and its root still exist.
  IsolatedGateway gateway_;
  // Optional because the scope can be built no earlier than SetUp, once the workspace directory
  // has been made.
  std::optional<CwdScope> in_workspace_;
};

TEST_F(SubagentTest, RunsItsTurnAndRecordsTheLastMessageAsTheResult) {
  // The bash input arrives in two pieces that are complete JSON only when joined: {"command":"cat
  // notes.txt"}. The closing text is split in two as well, so the test also covers the joining of
  // streamed fragments.
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"text","text":"Reading."},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":["{\"command\":","\"cat notes.txt\"}"]}]},
    {"kind":"turn","content":[{"type":"text","text":["The notes say ","alpha beta gamma."]}]}]})");
  auto owner = supervisor();
  const auto record = launch(*owner, std::nullopt);
  const auto manifest = finished(record);
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_FALSE(manifest.contains("error"));
  // The final response is the text of the last message alone; "Reading." from the first reply must
  // not stand in this section.
  EXPECT_TRUE(read_text(record.output_file)
                  .ends_with("\n## Result\n\n- status: completed\n\n### Final response\n\nThe notes say alpha beta "
                             "gamma.\n"))
      << read_text(record.output_file);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "tarvik-beta");
  EXPECT_EQ(sent[0]["max_tokens"], 64000);
  EXPECT_EQ(sent[0]["tool_choice"], json::parse(R"({"type":"auto"})"));
  // The first request holds nothing but the delegated prompt as a single user message. The
  // standing instructions travel in "system".
  EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"read the notes"}]}])"));
  const std::string system = sent[0]["system"];
  EXPECT_NE(system.find("2031-07-04"), std::string::npos);
  EXPECT_NE(system.find("\n\nYou are a background sub-agent of type `general-purpose`. Work only on the "
                        "delegated task, use only the tools available to you, do not ask the user questions, and "
                        "finish with a concise result."),
            std::string::npos)
      << system;
  // The full list, in order, for an agent launched without a type. A tool added, dropped or moved
  // in the default offer has to be changed here too.
  EXPECT_EQ(tool_names(sent[0]),
            (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search",
                                      "WebFetch", "WebSearch", "TodoWrite", "Skill", "ToolSearch", "NotebookEdit",
                                      "Sleep", "SendUserMessage", "Config", "StructuredOutput", "REPL",
                                      "ExecuteCode", "PowerShell", "Knowledge", "AskUser"}));
  // Message 0 is the prompt, 1 the assistant's tool call and 2 the user message that answers it,
  // so the first content block of message 2 is the tool result.
  const auto& result = sent[1]["messages"][2]["content"][0];
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
  // Success is shown by leaving is_error out, not by sending it as false.
  EXPECT_FALSE(result.contains("is_error")) << result;
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("alpha beta gamma"), std::string::npos);
}

TEST_F(SubagentTest, AnExploreAgentIsOfferedOnlyItsToolsAndToldBashIsNotEnabled) {
  // The model asks for bash although it was not offered. Narrowing the offered list is therefore
  // not enough, and the executor has to refuse the call as well.
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"bash","input":"{\"command\":\"ls\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Looked without bash."}]}]})");
  auto owner = supervisor();
  const auto record = launch(*owner, "explore");
  // A refused tool does not fail the run: the refusal goes back as an error result, the model
  // answers it in a second turn, and the agent completes.
  EXPECT_EQ(finished(record)["status"], "completed");

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tool_names(sent[0]), (std::vector<std::string>{"read_file", "glob_search", "grep_search", "WebFetch",
                                                           "WebSearch", "Skill", "ToolSearch", "StructuredOutput"}));
  EXPECT_EQ(sent[0]["tool_choice"], json::parse(R"({"type":"auto"})"));
  const auto& result = sent[1]["messages"][2]["content"][0];
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["content"][0]["text"], "tool `bash` is not enabled for this sub-agent");
}

TEST_F(SubagentTest, ToolsTheWorkspacesExtensionsExcludeAreNotOffered) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"Done."}]}]})");
  // Written under the process's directory before the launch, so the exclusions are in place when
  // the agent's tools are chosen. Of the two names only WebSearch changes the outcome, since an
  // explore agent is not offered bash anyway.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "extensions" / "quiet" / "tarvik-extension.json",
                                         R"({"name":"quiet","excludeTools":["WebSearch","bash"]})",
                                         {.create_parents = true}));
  auto owner = supervisor();
  EXPECT_EQ(finished(launch(*owner, "explore"))["status"], "completed");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tool_names(sent[0]), (std::vector<std::string>{"read_file", "glob_search", "grep_search", "WebFetch",
                                                           "Skill", "ToolSearch", "StructuredOutput"}));
}

TEST_F(SubagentTest, ThirtyTwoToolRepliesEndTheRunAsFailed) {
  json replies = json::array();
  // One reply more than the 32 that the run may use, so it ends at the iteration limit and not
  // because the script ran dry.
  for (int i = 0; i < 33; ++i) {
    // The extra braces make "content" an array holding one object. The tool input is given as JSON
    // text, as in the scripts written out by hand, and each call gets an id of its own.
    replies.push_back({{"kind", "turn"},
                       {"content", json::array({{{"type", "tool_use"},
                                                 {"id", "toolu_" + std::to_string(i)},
                                                 {"name", "glob_search"},
                                                 {"input", R"({"pattern":"*.txt"})"}}})}});
  }
  gateway_.start(json{{"replies", replies}}.dump());
  auto owner = supervisor();
  const auto record = launch(*owner, "Explore");
  const auto manifest = finished(record);
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["error"], "conversation loop exceeded the maximum number of iterations");
  EXPECT_TRUE(read_text(record.output_file)
                  .ends_with("\n## Result\n\n- status: failed\n\n### Error\n\nconversation loop exceeded the maximum "
                             "number of iterations\n"));
  // The limit counts model calls: 32 requests went out and the 33rd reply was left unused.
  EXPECT_EQ(gateway_.server().requests().size(), 32u);
}

// A stream that ends cleanly after nothing but a message_delta carried no
// answer: the same request is sent once more without streaming.
TEST_F(SubagentTest, AReplyOfOnlyAMessageDeltaIsAskedAgainWhole) {
  // The handler runs on a thread of the server while the test body reads `sent`, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<json> sent;
  // Declared after `mu` and `sent`, which the handler holds by reference, so the server is
  // destroyed before them.
  testing_support::LoopbackServer server;
  server.server().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    sent.push_back(json::parse(req.body));
    // The body has already been stored, so a size of 1 means this is the first request. It gets
    // the stream without content, and later ones get the whole message as plain JSON.
    if (sent.size() == 1) {
      res.set_content(
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
          "\"usage\":{\"output_tokens\":3}}\n\n",
          "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole answer"}],"stop_reason":"end_turn","stop_sequence":null,
          "usage":{"input_tokens":5,"output_tokens":2}})",
                      "application/json");
    }
  });
  server.start();
  // gateway_ is not started in this test. Its environment is pointed at the server above, which
  // can send a stream that breaks off the usual pattern.
  gateway_.env.set("TARVIK_BASE_URL", server.url("")).set("TARVIK_API_KEY", "k");

  auto owner = supervisor();
  const auto record = launch(*owner, "Plan");
  EXPECT_EQ(finished(record)["status"], "completed");
  EXPECT_TRUE(read_text(record.output_file).ends_with("### Final response\n\nwhole answer\n"));
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["stream"], true);
  // The second request may leave "stream" out or set it to false; both mean a whole reply.
  EXPECT_FALSE(sent[1].value("stream", false));
  EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
}

// Its turn layers work in the workspace of the engine that started it, not
// in whatever directory the process is in: the prompt carries that
// workspace's memory file.
TEST_F(SubagentTest, ItsTurnLayersWorkInTheEnginesWorkspace) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"Done."}]}]})");
  const fs::path engine_workspace = gateway_.root() / "engine-workspace";
  ASSERT_TRUE(support::write_file_atomic(engine_workspace / "MEMORY.md", "the engine's workspace remembers this\n",
                                         {.create_parents = true}));
  // A decoy in the directory the process is in. If the prompt were built from there, this text
  // would turn up in it and the last check would fail.
  ASSERT_TRUE(support::write_file_atomic(workspace() / "MEMORY.md", "the process directory's memory\n"));
  tools::StopFlag stop{false};
  // The first option is the protocol mode, off here, and the second is the workspace under test.
  // The stop flag is not raised during the run.
  const auto ran = run_agent_job(job({"read_file"}), SubagentRunOptions{false, engine_workspace}, stop);
  ASSERT_TRUE(ran) << ran.error();
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const std::string system = sent[0]["system"];
  EXPECT_NE(system.find("<MEMORY path=\"" + (engine_workspace / "MEMORY.md").string() +
                        "\">\nthe engine's workspace remembers this\n</MEMORY>"),
            std::string::npos)
      << system;
  EXPECT_EQ(system.find("the process directory's memory"), std::string::npos) << system;
}

// A plugin tool offered to a sub-agent runs as it does for the engine that
// started it.
TEST_F(SubagentTest, APluginToolOfferedToItRuns) {
  // The plugin's script prints "linted: " and then copies its standard input, so the tool's output
  // shows both that the script ran and which input it was given.
  agent_test::install_demo_plugin(gateway_.home() / ".tarvik", gateway_.root() / "demo", "printf 'linted: '; cat\n");
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"lint","input":"{\"a\":\"x\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Lint is clean."}]}]})");
  tools::StopFlag stop{false};
  const auto ran = run_agent_job(job({"lint", "read_file"}), SubagentRunOptions{false, workspace()}, stop);
  ASSERT_TRUE(ran) << ran.error();
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The built-in tool comes before the plugin's. The order does not follow the allowed set, where
  // "lint" sorts ahead of "read_file".
  EXPECT_EQ(tool_names(sent[0]), (std::vector<std::string>{"read_file", "lint"}));
  const auto& result = sent[1]["messages"][2]["content"][0];
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
  EXPECT_FALSE(result.contains("is_error")) << result;
  const std::string text = result["content"][0]["text"];
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("linted: ", 0), 0u) << text;
  EXPECT_NE(text.find("\"a\":\"x\""), std::string::npos) << text;
  EXPECT_TRUE(read_text(gateway_.root() / "agent-direct.md").ends_with("### Final response\n\nLint is clean.\n"));
}

TEST_F(SubagentTest, NoCredentialsFailTheRunWithTheClientsText) {
  // The gateway is not started, so this test provides no key. The launch itself still succeeds
  // with status "running", and the failure shows up later in the manifest.
  auto owner = supervisor();
  const auto record = launch(*owner, std::nullopt);
  const auto manifest = finished(record);
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_FALSE(manifest.value("error", "").empty());
}

// Shutting the owner down stops a sub-agent and joins its thread, whether
// it is between model calls or waiting on a model that does not answer: the
// store says why it ended, and nothing runs on afterwards.
TEST_F(SubagentTest, ShutdownJoinsARunningSubagent) {
  struct Case {
    const char* name;
    std::string script;
    // How many model calls the gateway may have seen once the owner is gone. With 1 in the first
    // case, the tool call's result was not sent back for a second turn.
    std::size_t requests;
  };
  const Case cases[] = {
      {"a streamed answer under way", R"({"replies":[
        {"kind":"turn","delay_ms":100,"content":[{"type":"tool_use","id":"toolu_1","name":"read_file",
          "input":"{\"path\":\"notes.txt\"}"}]},
        {"kind":"turn","content":[{"type":"text","text":"never asked"}]}]})",
       1},
      // Longer than any wait of the test.
      {"a gateway gone silent", R"({"replies":[{"kind":"stall","ms":600000,"headers":true}]})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway for each case hides the fixture's one, so the request count starts at zero.
    // The agent store has to be set again because it lies under the new root.
    IsolatedGateway gateway;
    gateway.env.set("TARVIK_AGENT_STORE", (gateway.root() / "store").string());
    gateway.start(c.script);
    auto owner = supervisor();
    const auto record = launch(*owner, std::nullopt);
    // Shutdown must come after the model has been asked. Without this wait the owner could be gone
    // before the first request, and the count of 1 would not hold.
    ASSERT_TRUE(testing_support::poll_until([&] { return !gateway.server().requests().empty(); }));
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the supervisor is the shutdown under test. It has to cut the silent gateway's
    // 600000 ms stall short, or the time check below fails.
    owner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);

    // Read once, with no polling: the thread has been joined by now, so the manifest must already
    // hold its final state.
    const auto manifest = json::parse(read_text(record.manifest_file));
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["error"], "sub-agent stopped: the engine shut down");
    EXPECT_EQ(gateway.server().requests().size(), c.requests);
  }
}

// Calls the executor directly, so a refusal is read from its error and not from a message sent to
// the model.
TEST(SubagentToolExecutor, RunsOnlyWhatTheTypeAllowsAndNeverAsksInAProtocolMode) {
  const std::string sleep_input = R"({"duration_ms":0})";
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    bool protocol_mode;
    bool stopped;
    std::string tool;
    std::string input;
    std::optional<std::string> error;  // none: the call runs
  };
  const std::string refused =
      "AskUser is not available to a sub-agent here: no conversation holds the terminal to answer it. "
      "Finish the task without asking the user.";
  // The pair of AskUser cases fixes the order of the checks: in a protocol mode a tool outside the
  // list is still reported as not enabled, so the list is consulted before the mode. The JSON
  // error counts characters: {"path": is 8 long and the text ends there, hence column 8.
  const Case cases[] = {
      {"allowed tool runs", {"Sleep"}, false, false, "Sleep", sleep_input, std::nullopt},
      {"not in the list", {"read_file"}, false, false, "bash", R"({"command":"true"})",
       "tool `bash` is not enabled for this sub-agent"},
      {"name compared exactly", {"Sleep"}, false, false, "sleep", sleep_input,
       "tool `sleep` is not enabled for this sub-agent"},
      {"input not JSON", {"read_file"}, false, false, "read_file", R"({"path":)",
       "invalid tool input JSON: EOF while parsing a value at line 1 column 8"},
      {"AskUser in a protocol mode", {"AskUser"}, true, false, "AskUser", R"({"question":"Which?"})", refused},
      {"AskUser not in the list", {"read_file"}, true, false, "AskUser", R"({"question":"Which?"})",
       "tool `AskUser` is not enabled for this sub-agent"},
      {"stopped", {"Sleep"}, false, true, "Sleep", sleep_input, "sub-agent stopped: the engine shut down"},
  };
  // No plugins are passed in, so the registry knows the built-in tools. value() throws if it could
  // not be built, which ends the test at once.
  const auto registry = tools::GlobalToolRegistry::with_plugin_tools({}).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::StopFlag stop{c.stopped};
    SubagentToolExecutor executor(registry, c.allowed, SubagentRunOptions{c.protocol_mode}, stop);
    const auto out = executor.execute(c.tool, c.input);
    // An expected text means the call must fail with exactly that message; without one the tool
    // really runs, and its output is looked at.
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, *c.error);
    } else {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_NE(out->find("Slept for 0ms"), std::string::npos) << *out;
    }
  }
}

}  // namespace
}  // namespace host
