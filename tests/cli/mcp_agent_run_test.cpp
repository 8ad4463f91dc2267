// `tarvik agent run` with MCP servers configured in the workspace: the
// program starts them, offers their tools to the model, runs the model's
// call on the server and stops every server when it ends.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "mcp_reference_servers.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

using nlohmann::json;

// Runs `tarvik agent run` against a scripted model gateway, with MCP servers configured in the
// workspace or in the user's home. A test writes the configuration, starts the gateway with its
// replies and only then runs the program, since the run uses up the replies in order. The evidence
// is read afterwards: the recorded model requests show which tools were offered and what a call
// returned, and files written by servers and hooks show what was started.
class McpAgentRunTest : public ::testing::Test {
 protected:
  std::filesystem::path workspace() const { return gateway_.root() / "workspace"; }

  // The working directory must be the very path that `trust_workspace()` records, or the
  // workspace's servers and hooks would not run.
  support::ProcessResult tarvik(std::vector<std::string> args) {
    return gateway_.run_tarvik(TARVIK_EXE, std::move(args), workspace(), {}, std::chrono::seconds(90));
  }

  // Replaces the user's list with this one folder. It must run before the `tarvik` call that
  // relies on it. A failed ASSERT_TRUE leaves only this helper, and the test itself goes on.
  void trust_workspace() {
    ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "trusted_folders.json",
                                           json::array({workspace().string()}).dump(), {.create_parents = true}));
  }

  agent_test::IsolatedGateway gateway_;
};

// Gone, or a zombie left to init: either way no longer running.
bool process_dead(pid_t pid) {
  return testing_support::poll_until([pid] {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still answers,
    // so it has to be recognised by its state below.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string text = testing_support::process_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The line reads `pid (name) state ...`, and the name may itself contain spaces or
    // parentheses, so the last `)` counts. In `12 (a) b) Z 1` it is at index 8 and the state at
    // 10. Empty or cut-off text fails the checks and is polled again.
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  });
}

TEST_F(McpAgentRunTest, TheModelCallsAToolOfAConfiguredServer) {
  const auto servers = testing_support::mcp_reference_servers(MCP_NPM_INSTALL, MCP_NPM_DIR);
  REQUIRE_MCP_REFERENCE_SERVERS(servers);
  const auto pid_file = gateway_.root() / "fake-pids";
  // The keys name the servers and become part of the tool names: `everything` offers
  // `mcp__everything__echo`. The fake server writes its own process id and its grandchild's to
  // `pid_file`.
  const json mcp = {{"mcpServers",
                     {{"everything", {{"command", "node"}, {"args", {servers.everything().string(), "stdio"}}}},
                      {"fake",
                       {{"command", "python3"},
                        {"args", {MCP_FAKE_SERVER, "--grandchild", "--pid-file", pid_file.string()}}}}}}};
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / ".mcp.json", mcp.dump(),
                                         {.mode = std::nullopt, .create_parents = true}));
  trust_workspace();
  // The first reply calls the tool, the second ends the turn with text. `input` is JSON held in a
  // string, hence the escaped quotes.
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__everything__echo",
      "input":"{\"message\":\"hi from the model\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"The server echoed."}]}]})");

  const auto result = tarvik({"agent", "run", "echo something"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "The server echoed.\n");

  const auto requests = gateway_.server().requests();
  // One request per scripted reply. The first shows the tools on offer, the second carries the
  // tool's result back.
  ASSERT_EQ(requests.size(), 2u);
  const auto first = json::parse(requests[0].body);
  std::vector<std::string> names;
  for (const auto& tool : first["tools"]) names.push_back(tool["name"]);
  // A server left out says why on the run's standard error.
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end()) << result.err;
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fake__echo"), names.end()) << result.err;
  // Message 0 is the prompt, 1 the model's tool call and 2 the answer to it.
  const auto tool_result = json::parse(requests[1].body)["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_1");
  EXPECT_FALSE(tool_result.contains("is_error")) << tool_result.dump();
  EXPECT_EQ(tool_result["content"][0]["text"], "Echo: hi from the model");

  // The fake server and what it started are stopped with the program.
  std::ifstream in(pid_file);
  pid_t server = 0;
  pid_t grandchild = 0;
  // Must stop the test when a number is missing: with a pid of 0, `kill` would address the test's
  // own process group and never report it as gone.
  ASSERT_TRUE(in >> server >> grandchild);
  EXPECT_TRUE(process_dead(server));
  EXPECT_TRUE(process_dead(grandchild));
}

// A workspace is not trusted until the user lists it, whatever its own
// marker says: until then neither its hooks nor its MCP servers run, and the
// run says so once.
TEST_F(McpAgentRunTest, AnUntrustedWorkspaceRunsNeitherItsHooksNorItsServers) {
  // Neither file exists at first. The server creates one and the hook the other, so their presence
  // tells whether each of them ran.
  const auto pid_file = gateway_.root() / "fake-pids";
  const auto hook_marks = gateway_.root() / "hook-marks";
  const json mcp = {
      {"mcpServers", {{"fake", {{"command", "python3"}, {"args", {MCP_FAKE_SERVER, "--pid-file", pid_file.string()}}}}}}};
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / ".mcp.json", mcp.dump(), {.create_parents = true}));
  // `>>` appends, so the number of "pre" lines is the number of times the hook ran over both runs.
  const json settings = {{"hooks", {{"PreToolUse", {"echo pre >> '" + hook_marks.string() + "'"}}}}};
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", settings.dump()));
  // The workspace vouches for itself here, which must not count. The same file is what the model
  // asks to read.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "trust.json", R"({"trusted": true})"));
  const std::string turns = R"(
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"read_file","input":"{\"path\":\".tarvik/trust.json\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Read."}]})";
  // Each run uses two replies, so the pair is given twice: requests 0 and 1 belong to the
  // untrusted run, 2 and 3 to the trusted one.
  gateway_.start(R"({"replies":[)" + turns + "," + turns + "]}");

  const auto tool_names = [this](std::size_t request) {
    std::vector<std::string> names;
    const json body = json::parse(gateway_.model_requests().at(request).body);
    for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
    // Without this, an empty list would let the check that the fake tool is absent pass for the
    // wrong reason.
    EXPECT_FALSE(names.empty());
    return names;
  };
  const auto untrusted = tarvik({"agent", "run", "read the marker"});
  EXPECT_EQ(untrusted.exit_code, 0) << untrusted.err;
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(std::filesystem::exists(hook_marks));
  const std::string notice = "Workspace " + workspace().string() + " is not trusted";
  const auto first = untrusted.err.find(notice);
  EXPECT_NE(first, std::string::npos) << untrusted.err;
  // Searching on from `first + 1` finds a second notice. If there was none at all, `first + 1`
  // wraps to 0 and this search finds nothing either.
  EXPECT_EQ(untrusted.err.find(notice, first + 1), std::string::npos) << untrusted.err;
  auto names = tool_names(0);
  EXPECT_EQ(std::find(names.begin(), names.end(), "mcp__fake__echo"), names.end());

  // Only the trust list changes between the runs; the files and the prompt stay the same, so any
  // difference comes from it.
  trust_workspace();
  const auto trusted = tarvik({"agent", "run", "read the marker"});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(trusted.err.find(notice), std::string::npos) << trusted.err;
  EXPECT_TRUE(std::filesystem::exists(pid_file));
  // One line: the hook ran for the trusted run's single tool call and not before.
  EXPECT_EQ(support::read_file(hook_marks).value(), std::optional<std::string>("pre\n"));
  names = tool_names(2);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fake__echo"), names.end());
}

// A remote server from the user's settings over streamable HTTP: it
// assigns a session at initialize and answers nothing without it.
TEST_F(McpAgentRunTest, TheModelCallsAToolOfAServerOverStreamableHttp) {
  const auto servers = testing_support::mcp_reference_servers(MCP_NPM_INSTALL, MCP_NPM_DIR);
  REQUIRE_MCP_REFERENCE_SERVERS(servers);
  // The test starts this server, not the program, which is only given its address. It must be
  // ready before the run and outlive it.
  testing_support::EverythingOverHttp server(servers, "streamableHttp");
  ASSERT_TRUE(server.ready());
  // This goes into the user's home, not the workspace, and works without `trust_workspace()`: the
  // server is offered although the folder is not listed.
  const json settings = {{"mcpServers", {{"remote", {{"type", "http"}, {"url", server.url("/mcp")}}}}}};
  ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "settings.json", settings.dump(),
                                         {.mode = std::nullopt, .create_parents = true}));
  // In the other tests, writing the configuration creates the workspace. Here nothing does, and
  // the run needs it as its working directory.
  std::filesystem::create_directories(workspace());
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__remote__echo",
      "input":"{\"message\":\"over http\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Done."}]}]})");

  const auto result = tarvik({"agent", "run", "echo something"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Done.\n");
  const auto requests = gateway_.model_requests();
  ASSERT_EQ(requests.size(), 2u) << result.err;
  const auto first = json::parse(requests[0].body);
  std::vector<std::string> names;
  for (const auto& tool : first["tools"]) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__remote__echo"), names.end()) << result.err;
  const auto tool_result = json::parse(requests[1].body)["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_1");
  EXPECT_FALSE(tool_result.contains("is_error")) << tool_result.dump();
  EXPECT_EQ(tool_result["content"][0]["text"], "Echo: over http");
}

}  // namespace
}  // namespace tarvik
