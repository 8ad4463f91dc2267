// Headless mode through real pipes: the built executable, driven as the
// terminal UI drives it, against the stand-in gateway in a private home.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "orchestrator/labels.hpp"
#include "poll.hpp"
#include "process_table.hpp"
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

json agent_turn(const json& input) {
  return {{"kind", "turn"},
          {"content", {{{"type", "tool_use"}, {"id", "toolu_agent"}, {"name", "Agent"}, {"input", input.dump()}}}}};
}

// A model call that is never answered while the test runs: the answer's
// headers come, its first event never does.
const json kStall = {{"kind", "stall"}, {"ms", 60000}, {"headers", true}};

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
    return headless_env(home(), config_home(), gateway_.base_url());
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

  // The model requests the gateway has taken so far, in order.
  std::vector<json> model_requests() const {
    std::vector<json> out;
    for (const auto& request : gateway_.requests()) {
      if (request.path.ends_with("/v1/messages")) out.push_back(json::parse(request.body));
    }
    return out;
  }

  bool await_model_requests(std::size_t count, HeadlessClient& ui) {
    const auto deadline = std::chrono::steady_clock::now() + HeadlessClient::kWaitLimit;
    while (model_requests().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ui.pump(20ms);
    }
    return true;
  }

  // The one sub-agent's manifest in the agent store.
  json agent_manifest() const {
    for (const auto& entry : std::filesystem::directory_iterator(agent_store())) {
      if (entry.path().extension() == ".json") return json::parse(support::read_file(entry.path()).value().value());
    }
    return json();
  }

  std::filesystem::path agent_store() const { return dir_.path() / "agents"; }

  std::map<std::string, std::string> env_with_agent_store() const {
    auto out = env();
    out["TARVIK_AGENT_STORE"] = agent_store().string();
    return out;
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

// How long a start takes until its first event of `type`, and the client
// that made it.
std::chrono::steady_clock::duration time_to(const std::string& type, std::unique_ptr<HeadlessClient>& ui,
                                            const std::filesystem::path& workspace,
                                            const std::map<std::string, std::string>& env) {
  const auto started = std::chrono::steady_clock::now();
  ui = std::make_unique<HeadlessClient>(workspace, env);
  EXPECT_TRUE(ui->until_type(type)) << ui->err();
  return std::chrono::steady_clock::now() - started;
}

// Unreachable services are not waited for: the start takes about as long
// as one whose services answer at once, measured just before it (that one
// goes first, so it also pays for the cold start).
TEST_F(HeadlessMode, StartsQuicklyWithNoServiceReachable) {
  auto unreachable_env = env();
  start_gateway();
  std::unique_ptr<HeadlessClient> ui;
  const auto reachable = time_to("banner", ui, workspace(), env());
  ui->close_input();
  EXPECT_TRUE(ui->wait_exit());
  const auto unreachable = time_to("banner", ui, workspace(), unreachable_env);
  EXPECT_LT(unreachable, 3 * reachable + 500ms);
  ui->close_input();
  EXPECT_TRUE(ui->wait_exit());
}

// MCP servers that never answer their handshake hold back neither the
// start-up events nor the engine's start.
TEST_F(HeadlessMode, SilentMcpServersDoNotHoldBackTheStartupEvents) {
  json servers = json::object();
  for (const char* name : {"quiet-a", "quiet-b", "quiet-c"}) {
    // Reads everything, answers nothing, ends with its input.
    servers[name] = {{"command", "sh"}, {"args", {"-c", "cat >/dev/null"}}};
  }
  // The user's own servers start in any workspace.
  // Measured beside a start without servers, just before.
  std::unique_ptr<HeadlessClient> plain;
  const auto baseline = time_to("sidebar_update", plain, workspace(), env());
  plain->close_input();
  EXPECT_TRUE(plain->wait_exit());
  ASSERT_TRUE(support::write_file_atomic(config_home() / "settings.json", json{{"mcpServers", servers}}.dump(),
                                         {.create_parents = true}));
  const auto started = std::chrono::steady_clock::now();
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("sidebar_update")) << ui.err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * baseline + 500ms) << ui.err();
  EXPECT_EQ(ui.types(), kStartupTypes);
  // The handshakes still run: the orchestrator's own first event waits
  // for them.
  ui.pump(500ms);
  EXPECT_EQ(ui.types(), kStartupTypes);
  // The servers were started: their handshakes are what is waited for.
  ASSERT_TRUE(ui.child());
  EXPECT_EQ(testing_support::children_of(ui.child()->pid()).size(), 3u);
  ui.child()->kill_group(SIGKILL);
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

TEST_F(HeadlessMode, OverlongAndLongBadLinesAreEchoedCutAndReadingGoesOn) {
  HeadlessClient ui(workspace(), env());
  // Past the 16 MiB bound: dropped without being held whole.
  const std::string overlong = "{\"type\":\"" + std::string((16u << 20) + 10, 'a');
  ui.send_line(overlong);
  // Within the bound but not an action: echoed, cut.
  const std::string long_bad = std::string(1000, 'b');
  ui.send_line(long_bad);
  ui.send(json{{"type", "clear_chat"}});
  ASSERT_TRUE(ui.until([](const json& e) { return e.value("content", "") == "Chat cleared."; })) << ui.err().substr(0, 2000);
  ui.close_input();
  ASSERT_TRUE(ui.wait_exit());

  const std::string& err = ui.err();
  EXPECT_NE(err.find("[headless] JSON parse error: line longer than 16777216 bytes \u2014 line: " +
                     overlong.substr(0, 200) + "\u2026\n"),
            std::string::npos)
      << err.substr(0, 2000);
  EXPECT_NE(err.find(" \u2014 line: " + long_bad.substr(0, 200) + "\u2026\n"), std::string::npos) << err.substr(0, 2000);
  // Nothing longer than the cut reaches the diagnostics.
  EXPECT_LT(err.size(), 4000u);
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

// A workspace with no marker and one whose own marker claims trust are
// alike: neither runs its hooks, and the front end says so once.
TEST_F(HeadlessMode, UntrustedWorkspaceRunsOnlyTheUsersHooks) {
  for (const bool self_trusting : {false, true}) {
    SCOPED_TRACE(self_trusting ? "own marker says trusted" : "no marker");
    std::filesystem::remove(marks());
    write_session_hooks(config_home() / "settings.json", "user");
    write_session_hooks(workspace() / ".tarvik" / "settings.json", "workspace");
    if (self_trusting) trust_workspace(json{{"trusted", true}});
    HeadlessClient ui(workspace(), env());
    ui.send(json{{"type", "quit"}});
    ASSERT_TRUE(ui.wait_exit());
    // The workspace's hooks replace the user's in the merge, so the user's
    // ran only because the workspace's were left out.
    EXPECT_EQ(read_marks(), "user SessionStart\nuser SessionEnd\n");
    const std::string notice = "[headless] Workspace " + workspace().string() + " is not trusted";
    const auto first = ui.err().find(notice);
    EXPECT_NE(first, std::string::npos) << ui.err();
    EXPECT_EQ(ui.err().find(notice, first + 1), std::string::npos) << ui.err();
    EXPECT_NE(ui.err().find((config_home() / "trusted_folders.json").string()), std::string::npos) << ui.err();
  }
}

TEST_F(HeadlessMode, TrustedWorkspaceRunsItsOwnHooks) {
  write_session_hooks(config_home() / "settings.json", "user");
  write_session_hooks(workspace() / ".tarvik" / "settings.json", "workspace");
  ASSERT_TRUE(support::write_file_atomic(config_home() / "trusted_folders.json",
                                         json::array({workspace().string()}).dump(), {.create_parents = true}));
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

// A cancel without an agent id stops the primary agent's running turn and
// the command its tool started, names the agent it stopped, and lets the
// next prompt run at once. With nothing running it says so and reports no
// failure.
TEST_F(HeadlessMode, ACancelWithoutAnAgentStopsThePrimarysTurnAndItsCommand) {
  // The sleep's argument tells its process apart from any other.
  const std::string marker = fmt::format("29.3{:07}", ::getpid());
  start_gateway(json::array({bash_turn("toolu_1", "echo started; sleep " + marker), text_turn({"after the cancel"})}));
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("sidebar_update")) << ui.err();
  const auto nothing_to_cancel = [&ui] {
    std::size_t n = 0;
    for (const auto& e : ui.events()) {
      n += e.value("type", "") == "system_message" && e.value("content", "") == orchestrator::kNothingToCancel;
    }
    return n;
  };
  const auto count = [&ui](const std::string& type) {
    std::size_t n = 0;
    for (const auto& e : ui.events()) n += e.value("type", "") == type;
    return n;
  };
  ui.send(json{{"type", "cancel_agent"}});
  ASSERT_TRUE(ui.until([&](const json&) { return nothing_to_cancel() == 1; })) << ui.err();

  ui.send(json{{"type", "submit_prompt"}, {"text", "wait"}});
  const auto spawned = ui.until_type("agent_spawned");
  ASSERT_TRUE(spawned) << ui.err();
  ASSERT_TRUE(ui.until([](const json& e) {
    return e.value("type", "") == "tool_call_update" && e.value("output", "").find("started") != std::string::npos;
  })) << ui.err();
  // The shell says it started before it has started the sleep.
  for (int i = 0; i < 400 && testing_support::live_processes_with(marker).empty(); ++i) ui.pump(50ms);
  ASSERT_FALSE(testing_support::live_processes_with(marker).empty());

  ui.send(json{{"type", "cancel_agent"}});
  const auto failed = ui.until_type("agent_failed");
  ASSERT_TRUE(failed) << ui.err();
  EXPECT_EQ((*failed)["agentId"], (*spawned)["agentId"]);
  EXPECT_EQ((*failed)["error"], "Cancelled by user");
  const auto ended = ui.until_type("tool_call_end");
  ASSERT_TRUE(ended) << ui.err();
  EXPECT_TRUE((*ended)["isError"].get<bool>()) << ended->dump();
  for (int i = 0; i < 400 && !testing_support::live_processes_with(marker).empty(); ++i) ui.pump(50ms);
  EXPECT_TRUE(testing_support::live_processes_with(marker).empty()) << "the command outlived its cancel";

  // The next prompt is answered while the cancelled command would still be
  // sleeping.
  ui.send(json{{"type", "submit_prompt"}, {"text", "and now?"}});
  ASSERT_TRUE(ui.until_type("agent_completed")) << ui.err();
  std::string answer;
  for (const auto& e : ui.events()) {
    if (e.value("type", "") == "stream_delta") answer += e.value("text", "");
  }
  EXPECT_NE(answer.find("after the cancel"), std::string::npos) << answer;

  ui.send(json{{"type", "cancel_agent"}});
  ASSERT_TRUE(ui.until([&](const json&) { return nothing_to_cancel() == 2; })) << ui.err();
  EXPECT_EQ(count("agent_failed"), 1u);

  ui.send(json{{"type", "quit"}});
  const auto status = ui.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(HeadlessMode, AToolOutsideTheAllowedToolsIsRefusedAndTheModelIsToldSo) {
  const auto made = workspace() / "made-by-tool";
  start_gateway(json::array({bash_turn("toolu_1", "touch '" + made.string() + "'"), text_turn({"Understood."})}));
  // The mode that asks nobody: only the allowed set stands in the way.
  HeadlessClient ui(workspace(), env(), {"--allowedTools", "read_file", "--permission-mode", "danger-full-access"});
  ui.send(json{{"type", "submit_prompt"}, {"text", "make the file"}});

  const auto tool_end = ui.until_type("tool_call_end");
  ASSERT_TRUE(tool_end) << ui.err();
  EXPECT_EQ((*tool_end)["callId"], "toolu_1");
  EXPECT_TRUE((*tool_end)["isError"].get<bool>());
  ASSERT_TRUE(ui.until_type("stream_end")) << ui.err();
  EXPECT_FALSE(std::filesystem::exists(made));

  const auto requests = model_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& result = requests[1]["messages"].back()["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["content"][0]["text"], "tool `bash` is not enabled by the current --allowedTools setting");

  ui.send(json{{"type", "quit"}});
  ASSERT_TRUE(ui.wait_exit());
}

TEST_F(HeadlessMode, TurnsShareOneConnectionToTheGateway) {
  start_gateway(json::array({text_turn({"one"}), text_turn({"two"}), text_turn({"three"})}));
  HeadlessClient ui(workspace(), env());
  std::size_t sent = 0;
  for (const char* prompt : {"first", "second", "third"}) {
    SCOPED_TRACE(prompt);
    ui.send(json{{"type", "submit_prompt"}, {"text", prompt}});
    ++sent;
    // The turn's own end, not an earlier one.
    ASSERT_TRUE(ui.until([&, seen = std::size_t{0}](const json& e) mutable {
      return e.value("type", "") == "stream_end" && ++seen == sent;
    })) << ui.err();
  }
  ui.send(json{{"type", "quit"}});
  ASSERT_TRUE(ui.wait_exit());

  std::set<int> ports;
  std::size_t turns = 0;
  for (const auto& request : gateway_.requests()) {
    if (!request.path.ends_with("/v1/messages")) continue;
    ++turns;
    ports.insert(request.remote_port);
  }
  EXPECT_EQ(turns, 3u);
  EXPECT_EQ(ports.size(), 1u);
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
  const auto deadline = std::chrono::steady_clock::now() + HeadlessClient::kWaitLimit;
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

// The "Date:" or "Platform:" line of a system prompt.
std::string prompt_line(const json& request, const std::string& label) {
  const std::string system = request["system"].get<std::string>();
  const auto at = system.find(label);
  if (at == std::string::npos) return "<no " + label + ">";
  return system.substr(at, system.find('\n', at) - at);
}

// The result block a model request carries for the tool call `id`; null
// when there is none.
json tool_result(const json& request, const std::string& id) {
  for (const auto& message : request["messages"]) {
    for (const auto& block : message["content"]) {
      if (block.value("tool_use_id", "") == id) return block;
    }
  }
  return json();
}

// The model hands a task to a sub-agent and waits, with a shell loop, for
// the store to hold its result. The one gateway serves both conversations:
// the sub-agent's two requests come while the primary's shell call waits.
TEST_F(HeadlessMode, ASubagentStartedByTheModelReportsBackToTheNextRequest) {
  ASSERT_TRUE(support::write_file_atomic(workspace() / "plan.md", "# Launch plan\n"));
  const json agent_input = {{"description", "Summarise the plan"},
                            {"prompt", "Read plan.md and say what it is."},
                            {"subagent_type", "general-purpose"}};
  const json wait_input = {{"command", "for i in $(seq 200); do grep -qs '^## Result' '" + agent_store().string() +
                                           "'/*.md && break; sleep 0.05; done; cat '" + agent_store().string() +
                                           "'/*.md"}};
  const json primary_calls = {
      {"kind", "turn"},
      {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_agent"}, {"name", "Agent"},
                                {"input", agent_input.dump()}},
                               {{"type", "tool_use"}, {"id", "toolu_wait"}, {"name", "bash"},
                                {"input", wait_input.dump()}}})}};
  // The sub-agent also tries to ask the user: standard input is the
  // protocol's, so it must be told no rather than read a line of it.
  const json sub_reads = {{"kind", "turn"},
                          {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_ask"}, {"name", "AskUser"},
                                                    {"input", R"({"question":"Which plan?"})"}},
                                                   {{"type", "tool_use"}, {"id", "toolu_read"}, {"name", "read_file"},
                                                    {"input", R"({"path":"plan.md"})"}}})}};
  start_gateway(json::array({primary_calls, sub_reads, text_turn({"It is a launch plan."}),
                             text_turn({"The sub-agent found a launch plan."})}));

  HeadlessClient ui(workspace(), env_with_agent_store());
  ui.send(json{{"type", "submit_prompt"}, {"text", "summarise the plan with a sub-agent"}});
  ASSERT_TRUE(ui.until_type("stream_end")) << ui.err();
  ASSERT_TRUE(await_model_requests(4, ui)) << ui.err();
  ui.send(json{{"type", "quit"}});
  ASSERT_TRUE(ui.wait_exit());

  const auto requests = model_requests();
  ASSERT_EQ(requests.size(), 4u);
  const json& sub_first = requests[1];
  EXPECT_NE(sub_first["system"].get<std::string>().find("You are a background sub-agent of type `general-purpose`."),
            std::string::npos);
  EXPECT_EQ(sub_first["messages"][0]["content"][0]["text"], "Read plan.md and say what it is.");
  // The sub-agent's prompt states the same real date and system as the
  // engine's own.
  for (const std::string label : {"Date:", "Platform:"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(prompt_line(sub_first, label), prompt_line(requests[0], label));
    EXPECT_EQ(prompt_line(sub_first, label).find("unknown"), std::string::npos) << prompt_line(sub_first, label);
  }
  const json ask_result = tool_result(requests[2], "toolu_ask");
  EXPECT_EQ(ask_result.value("is_error", false), true) << ask_result.dump();
  EXPECT_NE(ask_result.dump().find("AskUser is not available to a sub-agent here"), std::string::npos)
      << ask_result.dump();
  const json read_result = tool_result(requests[2], "toolu_read");
  EXPECT_NE(read_result.dump().find("# Launch plan"), std::string::npos) << read_result.dump();

  // The launch record, then the result the sub-agent wrote, reach the model.
  const json agent_result = tool_result(requests[3], "toolu_agent");
  ASSERT_TRUE(agent_result.is_object()) << requests[3].dump();
  EXPECT_FALSE(agent_result.value("is_error", false)) << agent_result.dump();
  const auto manifest = json::parse(agent_result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(manifest["status"], "running");
  EXPECT_EQ(manifest["subagentType"], "general-purpose");
  const std::string waited = tool_result(requests[3], "toolu_wait")["content"][0]["text"];
  EXPECT_NE(waited.find("- status: completed"), std::string::npos) << waited;
  EXPECT_NE(waited.find("It is a launch plan."), std::string::npos) << waited;
}

// Quit while a sub-agent waits on the model: the engine ends at once, and
// before it does, the sub-agent's own thread has recorded that it was
// stopped (a thread left running would leave the manifest "running"). With
// process isolation the child engine is gone, reaped, by the time the
// engine has exited, and so is a command the child engine was running: the
// child is asked to end before it is killed, and stops its tools itself.
TEST_F(HeadlessMode, QuitStopsARunningSubagentAndLeavesNothingBehind) {
  struct Case {
    const char* isolation;  // none: the default, a thread
    bool child_engine;
    bool child_command;  // the sub-agent's first call runs a long command
  };
  const Case cases[] = {
      {nullptr, false, false}, {nullptr, false, true}, {"process", true, false}, {"process", true, true}};
  const auto command_pid = dir_.path() / "command-pid";
  // Each case takes three replies: the Agent call, then the primary's next
  // model call and the sub-agent's first one. The child engine needs a
  // moment to start, so the primary's call comes first; it stalls. A thread
  // sub-agent may call first or second, so with a command both calls get
  // it; the primary's waits for an approval nobody gives, the sub-agent's
  // runs (in its sandbox, where only the length of its sleep tells it).
  const std::string thread_sleep = fmt::format("300.1{:07}", ::getpid());
  json replies = json::array();
  for (const auto& c : cases) {
    json input = {{"description", "Wait on the model"}, {"prompt", "Take your time."}};
    if (c.isolation) input["isolation"] = c.isolation;
    const bool thread_command = c.child_command && !c.child_engine;
    const json command =
        thread_command ? bash_turn("toolu_sleep", "sleep " + thread_sleep + "; true")
                       : bash_turn("toolu_sleep", "echo $$ > '" + command_pid.string() + "'; exec sleep 300");
    const json third = c.child_command ? command : kStall;
    const json second = thread_command ? command : kStall;
    for (const auto& reply : {agent_turn(input), second, third}) replies.push_back(reply);
  }
  start_gateway(replies);

  std::size_t requests_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isolation ? c.isolation : "thread");
    std::filesystem::remove_all(agent_store());
    HeadlessClient ui(workspace(), env_with_agent_store());
    ui.send(json{{"type", "submit_prompt"}, {"text", "hand it off"}});
    ASSERT_TRUE(await_model_requests(requests_before + 3, ui)) << ui.err();
    requests_before += 3;
    const auto children = testing_support::children_of(ui.child()->pid());
    if (c.child_engine) {
      ASSERT_FALSE(children.empty());
    }
    ASSERT_EQ(agent_manifest()["status"], "running");
    pid_t command = 0;
    if (c.child_command && c.child_engine) {
      for (int i = 0; i < 400 && command == 0; ++i) {
        if (auto text = support::read_file(command_pid); text && *text && !(*text)->empty()) command = std::stoi(**text);
        ui.pump(25ms);
      }
      ASSERT_GT(command, 0) << "the child engine's command did not start; stderr: " << ui.err();
    }
    if (c.child_command && !c.child_engine) {
      for (int i = 0; i < 400 && testing_support::live_processes_with(thread_sleep).empty(); ++i) ui.pump(25ms);
      ASSERT_FALSE(testing_support::live_processes_with(thread_sleep).empty())
          << "the sub-agent's command did not start; stderr: " << ui.err();
    }

    const auto quit_at = std::chrono::steady_clock::now();
    ui.send(json{{"type", "quit"}});
    // Far below the commands' 300 s.
    const auto status = ui.wait_exit();
    ASSERT_TRUE(status) << "engine still running after quit; stderr: " << ui.err();
    EXPECT_EQ(status->code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, HeadlessClient::kWaitLimit);

    const json manifest = agent_manifest();
    EXPECT_EQ(manifest["status"], "failed") << manifest.dump();
    EXPECT_EQ(manifest.value("error", ""), "sub-agent stopped: the engine shut down") << manifest.dump();
    for (const pid_t pid : children) {
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " outlived the engine";
    }
    if (c.child_command && !c.child_engine) {
      EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(thread_sleep).empty(); }))
          << "the sub-agent's command outlived the engine";
      for (const pid_t pid : testing_support::live_processes_with(thread_sleep)) ::kill(pid, SIGKILL);
    }
    if (command > 0) {
      // Stopped by the child engine, not left to init: gone, or a zombie
      // that init is about to reap.
      const bool gone = testing_support::poll_until([&] {
        const std::string text =
            testing_support::process_file("/proc/" + std::to_string(command) + "/stat").value_or("");
        const auto paren = text.rfind(')');
        return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
      });
      EXPECT_TRUE(gone) << "the child engine's command " << command << " outlived the engine";
      if (!gone) ::kill(command, SIGKILL);
    }
  }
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
  ASSERT_TRUE(ui.wait_output_full()) << "the command never filled the output pipe; stderr: " << ui.err();
  ui.send(json{{"type", "quit"}});
  const auto status = ui.wait_exit(60s);
  ASSERT_TRUE(status) << "engine held up by a full output; stderr: " << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(ui.err().find("[headless] stdout write error: "), std::string::npos) << ui.err();
}

// The answer fills the pipe and the event channel while the UI reads
// nothing, and the run goes on in a long tool call. A second prompt becomes
// a follow-up, and telling the UI so waits for room that never comes: the
// orchestrator cannot read the quit, so the quit line itself must start the
// grace period.
TEST_F(HeadlessMode, QuitAfterAQueuedFollowUpIsNotHeldUpByAFrontEndThatStoppedReading) {
  json chunks = json::array();
  for (int i = 0; i < 3000; ++i) chunks.push_back(std::string(200, 'a' + i % 26));
  start_gateway(json::array({json{{"kind", "turn"},
                                  {"content",
                                   {{{"type", "text"}, {"text", chunks}},
                                    {{"type", "tool_use"},
                                     {"id", "toolu_1"},
                                     {"name", "bash"},
                                     {"input", json{{"command", "sleep 300"}}.dump()}}}}}}));
  HeadlessClient ui(workspace(), env());
  ASSERT_TRUE(ui.until_type("sidebar_update"));
  ui.pause_reading(true);
  ui.send(json{{"type", "submit_prompt"}, {"text", "say a lot, then wait"}});
  ASSERT_TRUE(ui.wait_output_full()) << "the answer never filled the output pipe; stderr: " << ui.err();
  ui.send(json{{"type", "submit_prompt"}, {"text", "and then this"}});
  // A moment for the follow-up to reach the orchestrator; the quit holds
  // the same whether it has or not.
  for (int i = 0; i < 6; ++i) ui.pump(50ms);
  ui.send(json{{"type", "quit"}});
  // Far below the command's 300 s, far above what a loaded machine needs.
  const auto status = ui.wait_exit(60s);
  ASSERT_TRUE(status) << "engine held up by a full output; stderr: " << ui.err();
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(ui.err().find("[headless] stdout write error: "), std::string::npos) << ui.err();
}

}  // namespace
}  // namespace headless_test
