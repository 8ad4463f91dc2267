// Headless mode through real pipes: the built executable, driven as the
// terminal UI drives it, against the stand-in gateway in a private home.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "support/files.hpp"

namespace headless_test {
namespace {

using nlohmann::json;

const std::vector<std::string> kStartupTypes = {"banner", "status_update", "skills_list", "agents_list",
                                                "sidebar_update"};

json text_turn(std::vector<std::string> pieces, std::uint32_t delay_ms = 0) {
  json turn = {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", pieces}}}}};
  if (delay_ms > 0) turn["delay_ms"] = delay_ms;
  return turn;
}

json bash_turn(const std::string& id, const std::string& command) {
  return {{"kind", "turn"},
          {"content",
           {{{"type", "tool_use"}, {"id", id}, {"name", "bash"}, {"input", json{{"command", command}}.dump()}}}}};
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

class HeadlessMode : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(config_home());
    std::filesystem::create_directories(workspace());
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_home() const { return home() / ".tarvik"; }
  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }
  std::filesystem::path marks() const { return dir_.path() / "marks"; }

  void start_gateway(const json& replies = json::array()) {
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    ASSERT_TRUE(script) << script.error().message;
    auto port = gateway_.start(std::move(*script));
    ASSERT_TRUE(port) << port.error().message;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out = {{"HOME", home().string()},
                                              {"TARVIK_CONFIG_HOME", config_home().string()},
                                              {"TARVIK_SECRET_KEY", "headless-test-key"},
                                              {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                                              {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                              {"TARVIK_API_KEY", "demo-key"}};
    // Nothing is reachable unless a gateway runs: every service then points
    // at a closed loopback port.
    const std::string base = gateway_.base_url().empty() ? "http://127.0.0.1:9" : gateway_.base_url();
    for (const char* name : {"TARVIK_BASE_URL", "TARVIK_AUTH_URL", "TARVIK_ACCOUNT_API_URL", "TARVIK_BILLING_URL"}) {
      out[name] = base;
    }
    return out;
  }

  // A configuration layer whose session hooks append "<tag> <event>" to
  // the marks file.
  void write_session_hooks(const std::filesystem::path& settings, const std::string& tag) {
    const std::string command = "echo " + tag + " $HOOK_EVENT >> '" + marks().string() + "'";
    ASSERT_TRUE(support::write_file_atomic(
        settings, json{{"hooks", {{"SessionStart", {command}}, {"SessionEnd", {command}}}}}.dump(),
        {.create_parents = true}));
  }

  std::string read_marks() const {
    auto text = support::read_regular_file(marks());
    return text && *text ? **text : std::string();
  }

  void trust_workspace(const json& verdict) {
    ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "trust.json", verdict.dump(),
                                           {.create_parents = true}));
  }

  support::TempDir dir_ = support::TempDir::create("headless-test").value();
  gateway::Gateway gateway_;
};

TEST_F(HeadlessMode, EmptyInputGivesTheStartupLinesThenEndsCleanly) {
  HeadlessClient ui(workspace(), env());
  ui.close_input();
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  // The five start-up events, then the orchestrator's own first sidebar.
  auto types = ui.types();
  ASSERT_EQ(types.size(), 6u) << ui.err();
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5), kStartupTypes);
  EXPECT_EQ(types[5], "sidebar_update");
  EXPECT_EQ(ui.out_lines()[1], R"({"type":"status_update","phase":"idle","elapsedMs":0})");
  EXPECT_EQ(ui.out_lines()[4],
            R"({"type":"sidebar_update","agents":[],"files":[],"plans":[],"routing":{"code":{"model":"auto",)"
            R"("tier":"balanced"},"explore":{"model":"auto","tier":"fast"},"research":{"model":"auto",)"
            R"("tier":"balanced"},"write":{"model":"auto","tier":"capable"}},"activity":{"backgroundTasks":0,)"
            R"("creditBalance":"","mcpServers":0,"toolCallCount":0}})");

  const json& banner = ui.events()[0];
  EXPECT_EQ(banner["version"], "2.0.44");
  EXPECT_EQ(banner["provider"], "Tarvik Inc");
  EXPECT_EQ(banner["modelDisplay"], "tarvik-beta");
  EXPECT_EQ(banner["workingDir"], workspace().string());
  EXPECT_EQ(banner["tips"], json({"Type a prompt to get started", "Ctrl+E to toggle sidebar", "/help for all commands"}));
  EXPECT_FALSE(banner.contains("email"));

  EXPECT_TRUE(has_line(ui.err(), "[headless] stdin reader exited")) << ui.err();
  EXPECT_TRUE(has_line(ui.err(), "[headless] event channel closed, shutting down")) << ui.err();
}

TEST_F(HeadlessMode, BannerCarriesTheAccountFacts) {
  start_gateway();
  auto vars = env();
  vars["TARVIK_AUTH_TOKEN"] = "web-token";
  HeadlessClient ui(workspace(), vars);
  const auto banner = ui.until_type("banner");
  ASSERT_TRUE(banner) << ui.err();
  EXPECT_EQ((*banner)["displayName"], "Stand-in User");
  EXPECT_EQ((*banner)["email"], "user@example.com");
  EXPECT_EQ((*banner)["organization"], "Stand-in Org");
  EXPECT_EQ((*banner)["credits"], "$12.50");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

TEST_F(HeadlessMode, StartsQuicklyWithNoServiceReachable) {
  const auto started = std::chrono::steady_clock::now();
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("banner", 10s)) << ui.err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

TEST_F(HeadlessMode, BadInputLinesAreDiagnosticsOnly) {
  HeadlessClient ui(workspace(), env());
  struct Case {
    const char* line;
    const char* diagnostic;  // none: nothing at all
  };
  const Case cases[] = {
      {"   \t ", nullptr},
      {"not json", "[headless] JSON parse error: "},
      {"{}", "[headless] JSON parse error: "},
      {R"({"type":"clear_chat"} {"type":"quit"})", "[headless] JSON parse error: "},
      {R"({"type":"no_such_action"})", "[headless] JSON parse error: "},
  };
  for (const auto& c : cases) ui.send_line(c.line);
  // A valid line after the bad ones is still read.
  ui.send(json{{"type", "clear_chat"}});
  ASSERT_TRUE(ui.until([](const json& e) { return e.value("content", "") == "Chat cleared."; })) << ui.err();
  ui.close_input();
  ASSERT_TRUE(ui.wait_exit());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.diagnostic) continue;
    EXPECT_NE(ui.err().find(std::string(" — line: ") + c.line + "\n"), std::string::npos) << ui.err();
  }
  std::size_t parse_errors = 0;
  for (std::size_t at = 0; (at = ui.err().find("[headless] JSON parse error: ", at)) != std::string::npos; ++at) {
    ++parse_errors;
  }
  EXPECT_EQ(parse_errors, 4u);
  // Standard output holds protocol lines only, none about the bad input.
  for (const auto& line : ui.out_lines()) EXPECT_EQ(line.find("parse error"), std::string::npos) << line;
}

TEST_F(HeadlessMode, InvalidUtf8EndsTheReader) {
  HeadlessClient ui(workspace(), env());
  ui.send_raw("{\"type\":\"clear_chat\xff\"}\n");
  // The reader has ended: the engine ends though stdin stays open.
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status) << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(has_line(ui.err(), "[headless] stdin read error: stream did not contain valid UTF-8")) << ui.err();
}

TEST_F(HeadlessMode, QuitEndsTheEngineWhileInputStaysOpenAndRunsTheSessionHooks) {
  write_session_hooks(config_home() / "settings.json", "user");
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("sidebar_update"));
  ui.send(json{{"type", "quit"}});
  const auto status = ui.wait_exit(10s);
  ASSERT_TRUE(status) << "engine still running after quit; stderr: " << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(read_marks(), "user SessionStart\nuser SessionEnd\n");
  EXPECT_TRUE(has_line(ui.err(), "[headless] event channel closed, shutting down")) << ui.err();
}

TEST_F(HeadlessMode, UntrustedWorkspaceRunsOnlyTheUsersHooks) {
  write_session_hooks(config_home() / "settings.json", "user");
  write_session_hooks(workspace() / ".tarvik" / "settings.json", "workspace");
  HeadlessClient ui(workspace(), env());
  ui.send(json{{"type", "quit"}});
  ASSERT_TRUE(ui.wait_exit());
  // The workspace's hooks replace the user's in the merge, so the user's
  // ran only because the workspace's were left out.
  EXPECT_EQ(read_marks(), "user SessionStart\nuser SessionEnd\n");
}

TEST_F(HeadlessMode, TrustedWorkspaceRunsItsOwnHooks) {
  write_session_hooks(config_home() / "settings.json", "user");
  write_session_hooks(workspace() / ".tarvik" / "settings.json", "workspace");
  trust_workspace(json{{"trusted", true}});
  HeadlessClient ui(workspace(), env());
  ui.send(json{{"type", "quit"}});
  ASSERT_TRUE(ui.wait_exit());
  EXPECT_EQ(read_marks(), "workspace SessionStart\nworkspace SessionEnd\n");
}

TEST_F(HeadlessMode, BlockedWorkspaceIsRefusedWithNothingOnStdout) {
  write_session_hooks(config_home() / "settings.json", "user");
  trust_workspace(json{{"blocked", true}});
  HeadlessClient ui(workspace(), env());
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(ui.out_lines().empty());
  EXPECT_NE(ui.err().find("[headless] Workspace is blocked by trust policy: "), std::string::npos) << ui.err();
  EXPECT_NE(ui.err().find("Blocked workspace"), std::string::npos) << ui.err();
  EXPECT_EQ(read_marks(), "");
}

TEST_F(HeadlessMode, PromptStreamsTheAnswerAndAPermittedToolRuns) {
  const auto made = workspace() / "made-by-tool";
  start_gateway(json::array({bash_turn("toolu_1", "touch '" + made.string() + "' && echo done"),
                             text_turn({"The file ", "is there."})}));
  HeadlessClient ui(workspace(), env(), {"--permission-mode", "workspace-write"});
  ui.send(json{{"type", "submit_prompt"}, {"text", "make the file"}});

  const auto request = ui.until_type("permission_request");
  ASSERT_TRUE(request) << ui.err();
  EXPECT_EQ((*request)["toolName"], "bash");
  EXPECT_FALSE(std::filesystem::exists(made));
  ui.send(json{{"type", "permission_response"}, {"requestId", (*request)["requestId"]}, {"allow", true}});

  const auto tool_end = ui.until_type("tool_call_end");
  ASSERT_TRUE(tool_end) << ui.err();
  EXPECT_FALSE((*tool_end)["isError"].get<bool>()) << tool_end->dump();
  EXPECT_TRUE(std::filesystem::exists(made));
  ASSERT_TRUE(ui.until_type("stream_end")) << ui.err();

  std::string answer;
  for (const auto& e : ui.events()) {
    if (e.value("type", "") == "stream_delta") answer += e.value("text", "");
  }
  EXPECT_NE(answer.find("The file is there."), std::string::npos) << answer;

  ui.send(json{{"type", "quit"}});
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(HeadlessMode, EndOfInputLetsTheRunningTurnFinishFirst) {
  start_gateway(json::array({text_turn({"late ", "answer"}, 150)}));
  HeadlessClient ui(workspace(), env());
  ui.send(json{{"type", "submit_prompt"}, {"text", "hello"}});
  ui.close_input();
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status) << ui.err();
  EXPECT_EQ(status->code, 0);

  std::string answer;
  bool ended = false;
  for (const auto& e : ui.events()) {
    if (e.value("type", "") == "stream_delta") answer += e.value("text", "");
    if (e.value("type", "") == "stream_end") ended = true;
  }
  EXPECT_EQ(answer, "late answer");
  EXPECT_TRUE(ended);
}

TEST_F(HeadlessMode, EndOfInputDuringAPermissionPromptDeniesIt) {
  const auto made = workspace() / "never-made";
  start_gateway(json::array({bash_turn("toolu_1", "touch '" + made.string() + "'"), text_turn({"ok"})}));
  HeadlessClient ui(workspace(), env(), {"--permission-mode", "workspace-write"});
  ui.send(json{{"type", "submit_prompt"}, {"text", "make the file"}});
  ASSERT_TRUE(ui.until_type("permission_request")) << ui.err();
  ui.close_input();
  // Nobody can answer any more: no two-minute wait.
  const auto status = ui.wait_exit(15s);
  ASSERT_TRUE(status) << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST_F(HeadlessMode, OutputClosedByThePeerIsACleanExit) {
  // The UI is gone before the first line: its end of stdout is closed,
  // while stdin is held open.
  support::Command command;
  command.argv = {"bash", "-c", "\"$0\" --headless | true; echo \"status=${PIPESTATUS[0]}\" >&2", TARVIK_EXE};
  command.cwd = workspace();
  command.env.replace = true;
  command.env.set = env();
  auto child = support::Child::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = child->read_some(50ms);
    ASSERT_TRUE(got);
    err += got->err;
    if (got->err_closed) break;
  }
  EXPECT_NE(err.find("[headless] stdout write error: Broken pipe"), std::string::npos) << err;
  EXPECT_NE(err.find("status=0\n"), std::string::npos) << err;
  child->terminate();
}

TEST_F(HeadlessMode, QuitIsNotHeldUpByAFrontEndThatStoppedReading) {
  start_gateway(json::array({bash_turn("toolu_1", "while :; do echo line-of-output; done")}));
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("sidebar_update"));
  ui.send(json{{"type", "submit_prompt"}, {"text", "print forever"}});
  ASSERT_TRUE(ui.until_type("tool_call_update")) << ui.err();
  // The UI stops reading; the command keeps printing until every pipe and
  // channel between them is full.
  ui.pause_reading(true);
  for (int i = 0; i < 10; ++i) ui.pump(50ms);
  ui.send(json{{"type", "quit"}});
  const auto status = ui.wait_exit(15s);
  ASSERT_TRUE(status) << "engine held up by a full output; stderr: " << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(ui.err().find("[headless] stdout write error: "), std::string::npos) << ui.err();
}

}  // namespace
}  // namespace headless_test
