// The protocol's own TypeScript library, as an editor would use it, drives
// `tarvik --acp` through a turn with a tool call.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "npm_packages.hpp"
#include "support/process.hpp"

namespace {

using nlohmann::json;

// The gateway plays a scripted model, a Node client runs the CLI as its child, and the client
// prints one JSON report that all the checks below read.
TEST(AcpSdkClient, CompletesATurnWithAToolCall) {
  // Being static, the install runs once per process, so a repeated run of this test reuses its
  // result.
  static const auto client = testing_support::install_npm_packages(NPM_INSTALL, ACP_NPM_DIR, ACP_NPM_SRC,
                                                                   "the Agent Client Protocol library");
  REQUIRE_NPM_PACKAGES(client);

  agent_test::IsolatedGateway gateway;
  // The first reply asks for the tool and the second answers after it has run. The tool input
  // comes in two pieces that only form valid JSON once joined: {"command":"echo from-the-tool"}.
  gateway.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"text","text":"Running it."},
      {"type":"tool_use","id":"toolu_sdk","name":"bash","input":["{\"command\":","\"echo from-the-tool\"}"]}]},
    {"kind":"turn","content":[{"type":"text","text":["The tool ","said hello."]}]}]})");
  const auto workspace = gateway.root() / "workspace";
  std::filesystem::create_directories(workspace);

  support::Command command;
  command.argv = {"node", (client.dir / "acp_client.mjs").string(), TARVIK_EXE, "run the tool"};
  command.cwd = workspace;
  command.env.replace = true;
  command.env.set = {{"HOME", gateway.home().string()},
                     {"TARVIK_CONFIG_HOME", (gateway.home() / ".tarvik").string()},
                     {"TARVIK_SECRET_KEY", "acp-sdk-test-key"},
                     {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                     {"TARVIK_BASE_URL", gateway.server().base_url()},
                     {"TARVIK_API_KEY", "demo-key"},
                     {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto run = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const auto report = json::parse(run->out);
  // The streamed report["error"] is evaluated only on failure. That matters because report is
  // const, and operator[] on a const json must not be given a missing key.
  ASSERT_FALSE(report.contains("error")) << report["error"] << "\n" << run->err;

  EXPECT_EQ(report["initialize"]["agent"]["name"], "Tarvik CLI");
  EXPECT_EQ(report["session"]["sessionId"], "acp-session-1");
  EXPECT_EQ(report["prompt"], (json{{"sessionId", "acp-session-1"}, {"stopReason", "end_turn"}}));
  EXPECT_EQ(report["unknownMethod"], (json{{"code", -32601}, {"message", "method not found: foo"}}));
  EXPECT_EQ(report["exit"]["code"], 0);

  std::string text;
  json tool_call;
  json tool_result;
  // Text pieces add up across both replies with no separator, while the tool variables keep the
  // last match and stay null if none came.
  for (const auto& params : report["updates"]) {
    EXPECT_EQ(params["sessionId"], "acp-session-1");
    const auto& update = params["update"];
    if (update["type"] == "agent_message_chunk") text += update["content"][0]["text"].get<std::string>();
    if (update["type"] == "tool_call") tool_call = update;
    if (update["type"] == "tool_result") tool_result = update;
  }
  EXPECT_EQ(text, "Running it.The tool said hello.");
  EXPECT_EQ(tool_call["toolName"], "bash");
  EXPECT_EQ(tool_call["callId"], "toolu_sdk");
  EXPECT_EQ(tool_result["isError"], false);
  // A substring search leaves room for other text around the command's own output.
  EXPECT_NE(tool_result["output"].get<std::string>().find("from-the-tool"), std::string::npos);
  // The end of the turn must be the very last update, so nothing may trail it.
  EXPECT_EQ(report["updates"].back()["update"]["type"], "agent_turn_end");
}

}  // namespace
