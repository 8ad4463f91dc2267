// `tarvik agent run` with MCP servers configured in the workspace: the
// program starts them, offers their tools to the model, runs the model's
// call on the server and stops every server when it ends.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "mcp_reference_servers.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

using nlohmann::json;

class McpAgentRunTest : public ::testing::Test {
 protected:
  std::filesystem::path workspace() const { return gateway_.root() / "workspace"; }

  support::ProcessResult tarvik(std::vector<std::string> args) {
    return gateway_.run_tarvik(TARVIK_EXE, std::move(args), workspace(), {}, std::chrono::seconds(90));
  }

  agent_test::IsolatedGateway gateway_;
};

// Gone, or a zombie left to init: either way no longer running.
bool process_dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(McpAgentRunTest, TheModelCallsAToolOfAConfiguredServer) {
  const auto servers = testing_support::mcp_reference_servers(MCP_NPM_INSTALL, MCP_NPM_DIR);
  REQUIRE_MCP_REFERENCE_SERVERS(servers);
  const auto pid_file = gateway_.root() / "fake-pids";
  const json mcp = {{"mcpServers",
                     {{"everything", {{"command", "node"}, {"args", {servers.everything().string(), "stdio"}}}},
                      {"fake",
                       {{"command", "python3"},
                        {"args", {MCP_FAKE_SERVER, "--grandchild", "--pid-file", pid_file.string()}}}}}}};
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / ".mcp.json", mcp.dump(),
                                         {.mode = std::nullopt, .create_parents = true}));
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"mcp__everything__echo",
      "input":"{\"message\":\"hi from the model\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"The server echoed."}]}]})");

  const auto result = tarvik({"agent", "run", "echo something"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "The server echoed.\n");

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = json::parse(requests[0].body);
  std::vector<std::string> names;
  for (const auto& tool : first["tools"]) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fake__echo"), names.end());
  const auto tool_result = json::parse(requests[1].body)["messages"][2]["content"][0];
  EXPECT_EQ(tool_result["tool_use_id"], "toolu_1");
  EXPECT_FALSE(tool_result.contains("is_error"));
  EXPECT_EQ(tool_result["content"][0]["text"], "Echo: hi from the model");

  // The fake server and what it started are stopped with the program.
  std::ifstream in(pid_file);
  pid_t server = 0;
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> server >> grandchild);
  EXPECT_TRUE(process_dead(server));
  EXPECT_TRUE(process_dead(grandchild));
}

// A remote server from the user's settings over streamable HTTP: it
// assigns a session at initialize and answers nothing without it.
TEST_F(McpAgentRunTest, TheModelCallsAToolOfAServerOverStreamableHttp) {
  const auto servers = testing_support::mcp_reference_servers(MCP_NPM_INSTALL, MCP_NPM_DIR);
  REQUIRE_MCP_REFERENCE_SERVERS(servers);
  testing_support::EverythingOverHttp server(servers, "streamableHttp");
  const json settings = {{"mcpServers", {{"remote", {{"type", "http"}, {"url", server.url("/mcp")}}}}}};
  ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "settings.json", settings.dump(),
                                         {.mode = std::nullopt, .create_parents = true}));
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
