// The orchestrator's commands that reach outside the conversation: the MCP
// server files, connected apps, a local model server, session exports, and
// custom commands of the workspace — driven as the terminal UI drives them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "poll.hpp"
#include "support/files.hpp"

namespace headless_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the engine as a child process through HeadlessClient and checks what its slash commands
// reply and what they leave on disk. The fixture gives each test its own workspace, home folder
// and program folder, plus a scripted model gateway that the child's environment points to.
// Commands go in one at a time through replies, which pairs each with the next system_message
// event. A client is ended by close_input followed by wait_exit, and the config files are compared
// after that, once nothing can still be writing them. Small loopback servers stand in for local
// model endpoints, and a shell script put first on PATH stands in for the browser.
json slash(const std::string& command) { return {{"type", "slash_command"}, {"command", command}}; }

// Builds one scripted model reply for start_gateway. The nested braces matter: content becomes an
// array holding one text block, and the block's text becomes an array holding one string.
json text_turn(const std::string& text) {
  return {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", {text}}}}}};
}

// Flattens the two layers of the read result, so a file that could not be read and an empty file
// both give an empty string. Polls for a file that is still to be written rely on this, and so do
// comparisons, which then fail on the text and do not crash.
std::string read_text(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text || !*text) return "";
  return **text;
}

// Makes the parent folders first, so tests can name nested paths directly. It returns void because
// ASSERT_TRUE needs that; a failed assertion leaves only this helper, and the calling test runs
// on.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(support::write_file_atomic(path, text));
}

// GoogleTest builds a new fixture for each test, so files and recorded gateway requests do not
// carry over between tests. Clients started one after the other inside a single test do share
// them, and several tests depend on that.
class IntegrationCommands : public testing::Test {
 protected:
  // The folders must exist before a client is started in them. The program folder stays empty
  // unless a test puts a fake xdg-open into it.
  void SetUp() override {
    fs::create_directories(home_config());
    fs::create_directories(workspace());
    fs::create_directories(bin());
  }

  fs::path workspace() const { return dir_.path() / "workspace"; }
  fs::path home_config() const { return dir_.path() / "home" / ".tarvik"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // The fixture's program folder comes first on PATH, so a script placed there hides a system
  // program of the same name, while sh and the like are still found behind it. It returns a fresh
  // map, which tests change before handing it to a client.
  std::map<std::string, std::string> env() const {
    return headless_env(dir_.path() / "home", home_config(), gateway_.base_url(),
                        bin().string() + ":/usr/local/bin:/usr/bin:/bin");
  }

  // Wraps the replies in a script object and passes it through the gateway's own parser, so a
  // malformed script fails here with the parser's message. Call it before starting a client that
  // will talk to the model.
  void start_gateway(const json& replies) {
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    ASSERT_TRUE(script) << script.error().message;
    ASSERT_TRUE(gateway_.start(std::move(*script)));
  }

  // Collects the bodies of the model calls from everything the gateway has recorded so far. The
  // list grows over the whole test, so with two clients in a row the second one's calls follow the
  // first one's.
  std::vector<json> model_requests() const {
    std::vector<json> out;
    for (const auto& request : gateway_.requests()) {
      if (request.path.ends_with("/v1/messages")) out.push_back(json::parse(request.body));
    }
    return out;
  }

  // The system message after the `seen` ones already taken.
  static std::optional<json> next_message(HeadlessClient& ui, std::size_t& seen,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The counter moves only on system messages, because the type test comes first in the
    // condition. With seen at 2, the messages counted 0 and 1 are passed over and the third one
    // matches. This needs until to offer events from the first one on, not just new ones.
    std::size_t count = 0;
    auto found =
        ui.until([&](const json& e) { return e.value("type", "") == "system_message" && count++ >= seen; }, limit);
    // A timeout leaves the counter as it was, so a later call still waits for the same message.
    if (found) ++seen;
    return found;
  }

  // Sends each command and returns its one reply.
  static std::vector<json> replies(HeadlessClient& ui, const std::vector<std::string>& commands) {
    std::vector<json> out;
    std::size_t seen = 0;
    // Messages that arrived before this call are counted first, so a second call on the same
    // client does not take an old reply for a new one.
    for (const auto& e : ui.events()) seen += e.value("type", "") == "system_message" ? 1 : 0;
    for (const auto& command : commands) {
      ui.send(slash(command));
      auto reply = next_message(ui, seen);
      EXPECT_TRUE(reply) << command << "\n" << ui.err();
      // A missing reply becomes an empty object, which keeps the result as long as the command
      // list and each index matched to its command.
      out.push_back(reply.value_or(json::object()));
    }
    return out;
  }

  // Declared before the gateway, so it is destroyed after it and the folder outlives the server.
  support::TempDir dir_ = support::TempDir::create("integration-cmds").value();
  gateway::Gateway gateway_;
};

TEST_F(IntegrationCommands, McpAddWritesBothServerFilesAndRemoveTakesTheServerOut) {
  HeadlessClient ui(workspace(), env());
  // The second command names a server but no program, so it must get the usage text and add
  // nothing; the listing after it therefore counts one server, not two.
  const auto got = replies(ui, {"/mcp add fs npx -y server-fs /home", "/mcp add lonely", "/mcp",
                                "/mcp remove fs"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["content"],
            "MCP server added: fs\nCommand: npx -y server-fs /home\nSaved to: .tarvik/.mcp.json\n\nThe server will be "
            "started on next session. Use /mcp to verify.");
  EXPECT_EQ(got[1]["level"], "warning");
  EXPECT_EQ(got[1]["content"],
            "Usage: /mcp add <name> <command> [args...]\n\nExample: /mcp add filesystem npx -y "
            "@modelcontextprotocol/server-filesystem /home");
  EXPECT_EQ(got[2]["content"],
            "MCP Servers (1 configured)\n\n  fs\n    command: npx -y server-fs /home\n    transport: stdio\n\n"
            "Usage: /mcp add <name> <command> | /mcp remove <name> | /mcp status");
  EXPECT_EQ(got[3]["content"], "MCP server removed: fs\n\nRemoved from .mcp.json configuration.");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());

  // Both files now hold an empty server map; the user's is laid out as the
  // other readers of the file expect, without a final line break.
  const json empty = {{"mcpServers", json::object()}};
  // The project file is compared as parsed JSON, so its layout is left open, while the user's file
  // is compared byte for byte.
  EXPECT_EQ(json::parse(read_text(workspace() / ".tarvik" / ".mcp.json")), empty);
  EXPECT_EQ(read_text(home_config() / ".mcp.json"), "{\n  \"mcpServers\": {}\n}");
}

// The shell entry uses sh, which the fixture's PATH can reach, and the git entry a program that is
// expected to be nowhere on it, so one status reply shows both outcomes.
TEST_F(IntegrationCommands, McpAddLaysTheEntryOutInBothFilesAndStatusLooksForTheProgram) {
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/mcp add git gitserver", "/mcp add shell sh -c true", "/mcp status"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 3u);
  // A command without arguments keeps the blank after it.
  EXPECT_TRUE(got[0]["content"].get<std::string>().starts_with("MCP server added: git\nCommand: gitserver \n"))
      << got[0];
  EXPECT_EQ(got[2]["content"],
            "MCP Server Status (2 configured)\n\n  [NOT FOUND] git\n    command: gitserver\n    transport: stdio\n\n"
            "  [READY] shell\n    command: sh -c true\n    transport: stdio\n\n");
  // Keys come out in alphabetical order, args before command and git before shell, as nlohmann's
  // default object type sorts them. An entry without arguments still gets an empty args array.
  const std::string expected =
      "{\n  \"mcpServers\": {\n    \"git\": {\n      \"args\": [],\n      \"command\": \"gitserver\"\n    },\n"
      "    \"shell\": {\n      \"args\": [\n        \"-c\",\n        \"true\"\n      ],\n      \"command\": \"sh\"\n    }\n  }\n}";
  EXPECT_EQ(read_text(home_config() / ".mcp.json"), expected);
  const auto project = json::parse(read_text(workspace() / ".tarvik" / ".mcp.json"));
  EXPECT_EQ(project["mcpServers"]["git"], json({{"args", json::array()}, {"command", "gitserver"}}));
}

// A user file that does not parse is never replaced by a save, and a
// removal that finds nothing it can change in either file says so.
TEST_F(IntegrationCommands, McpLeavesAnUnreadableUserFileAlone) {
  // The text breaks off inside an object, so it cannot parse, yet it names a server whose loss
  // would show in the comparison below.
  const std::string broken = "{ \"mcpServers\": { \"keep\": ";
  write_text(home_config() / ".mcp.json", broken);
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/mcp add fs npx", "/mcp remove ghost", "/mcp remove fs"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  EXPECT_EQ(read_text(home_config() / ".mcp.json"), broken);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["content"].get<std::string>().find("(Warning"), std::string::npos) << got[0];
  EXPECT_EQ(got[1]["content"], "MCP server removed: ghost\n\nRemoved from .mcp.json configuration.");
  EXPECT_EQ(got[2]["content"], "MCP server removed: fs\n\nRemoved from .mcp.json configuration.");
  // The first client has exited, so both files can be taken away. The same removal that was
  // reported as done above must now give one reason for the project file and one for the user's
  // file.
  fs::remove(workspace() / ".tarvik" / ".mcp.json");
  fs::remove(home_config() / ".mcp.json");
  HeadlessClient again(workspace(), env());
  const auto neither = replies(again, {"/mcp remove fs"});
  again.close_input();
  EXPECT_TRUE(again.wait_exit());
  EXPECT_EQ(neither.at(0)["content"],
            "Could not remove 'fs':\n  project: No .mcp.json found\n  global: No global .mcp.json found");
}

// The two exports follow each other directly, so they will usually fall within one second, and a
// name built from the time in seconds alone would let the second overwrite the first.
TEST_F(IntegrationCommands, ExportsInOneSecondBothSurviveAndSessionIdStaysTheSame) {
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/export", "/export", "/session", "/session"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 4u);
  const std::string prefix = "Session exported to: ";
  std::vector<fs::path> files;
  for (int i = 0; i < 2; ++i) {
    const std::string content = got[i]["content"];
    ASSERT_TRUE(content.starts_with(prefix)) << content;
    files.emplace_back(content.substr(prefix.size()));
  }
  EXPECT_NE(files[0], files[1]);
  for (const auto& file : files) {
    EXPECT_EQ(file.parent_path(), workspace() / ".tarvik" / "exports");
    EXPECT_TRUE(file.filename().string().starts_with("session-")) << file;
    EXPECT_EQ(file.extension(), ".json");
    const auto doc = json::parse(read_text(file));
    // No turn was sent, so the exported message list is empty, in line with the count of 0 that
    // the session summary gives below.
    EXPECT_EQ(doc, json({{"version", 1}, {"messages", json::array()}}));
  }
  // The whole replies are compared, so the session id and every other line of the summary must
  // hold still between two calls.
  EXPECT_EQ(got[2]["content"], got[3]["content"]);
  const std::string summary = got[2]["content"];
  EXPECT_TRUE(summary.starts_with("Session Info\n\nSession ID: 0x")) << summary;
  EXPECT_NE(summary.find("\nMessages: 0\nWorking directory: " + workspace().string() +
                         "\nModel: tarvik-beta\nPermission mode: DangerFullAccess"),
            std::string::npos)
      << summary;
}

TEST_F(IntegrationCommands, ExportThatCannotWriteRepliesWithAnError) {
  // A plain file where the folder should be makes it impossible to create the exports folder
  // beneath it. Unlike removed permissions, this also stops a test run as root.
  write_text(workspace() / ".tarvik", "not a directory");
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/export"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  EXPECT_EQ(got.at(0)["level"], "error");
  EXPECT_TRUE(got.at(0)["content"].get<std::string>().starts_with("Failed to export session: ")) << got.at(0);
}

// `/export`, `/init` and `/mcp add` make their files beneath the workspace:
// an exports folder or a `.tarvik` that links out of it is refused with an
// error, and the user's folder it names gets nothing.
TEST_F(IntegrationCommands, ExportInitAndMcpThroughALinkOutAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(workspace() / ".tarvik");
  // First case: .tarvik is a real folder and only the exports entry inside it is a link. The block
  // below ends this client before the layout is changed for the second case.
  fs::create_directory_symlink(outside, workspace() / ".tarvik" / "exports");
  {
    HeadlessClient ui(workspace(), env());
    const auto got = replies(ui, {"/export"});
    ui.close_input();
    EXPECT_TRUE(ui.wait_exit());
    EXPECT_EQ(got.at(0)["level"], "error");
    EXPECT_NE(got.at(0)["content"].get<std::string>().find("leads out of " + workspace().string()),
              std::string::npos)
        << got.at(0);
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // remove_all deletes the exports link itself and does not follow it, so the outside folder is
  // still there to be the target of the next link. Second case: .tarvik itself is the link, which
  // /init and /mcp add would have to write through.
  fs::remove_all(workspace() / ".tarvik");
  fs::create_directory_symlink(outside, workspace() / ".tarvik");
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/init", "/mcp add fs npx"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["level"], "error");
  for (const auto& reply : got) {
    EXPECT_NE(reply["content"].get<std::string>().find("leads out of " + workspace().string()), std::string::npos)
        << reply;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

// Custom commands of the workspace are found whatever the letter case, in a
// trusted and in an untrusted workspace alike; built-in names win.
TEST_F(IntegrationCommands, CustomCommandsOfTheWorkspaceBecomePrompts) {
  // The command is typed as /DEPLOY and answered as /Deploy, so the lookup ignores case but the
  // reply shows the file's spelling. The word after the command replaces $ARGUMENTS, which gives
  // the prompt "Deploy prod now".
  write_text(workspace() / ".tarvik" / "commands" / "Deploy.md", "Deploy $ARGUMENTS now");
  write_text(workspace() / ".tarvik" / "commands" / "session.md", "never used");
  start_gateway(json::array({text_turn("deployed"), text_turn("deployed again")}));
  // Untrusted runs first because the trust file, once written, stays for the rest of the test.
  // Both rounds share one gateway, and each uses up one of its two scripted replies.
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) write_text(home_config() / "trusted_folders.json", json::array({workspace().string()}).dump());
    HeadlessClient ui(workspace(), env());
    const auto got = replies(ui, {"/DEPLOY prod", "/session", "/nosuch thing"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["content"], "Running /Deploy [project]");
    EXPECT_EQ(got[0]["level"], "info");
    EXPECT_TRUE(got[1]["content"].get<std::string>().starts_with("Session Info")) << got[1];
    EXPECT_EQ(got[2]["content"], "Unknown command: /nosuch. Type /help for available commands.");
    EXPECT_EQ(got[2]["level"], "warning");
    // Waiting for the turn to end makes sure the model request has reached the gateway before the
    // requests are counted.
    ASSERT_TRUE(ui.until_type("agent_completed")) << ui.err();
    ui.close_input();
    EXPECT_TRUE(ui.wait_exit());
    const auto requests = model_requests();
    // Requests add up over the rounds: one after the untrusted round, two after the trusted one.
    // Only the prompt file leads to a model call; /session and the unknown command are answered
    // without one.
    ASSERT_EQ(requests.size(), trusted ? 2u : 1u);
    EXPECT_NE(requests.back().dump().find("Deploy prod now"), std::string::npos) << requests.back();
    // The left side is true when the notice is absent, so this one line demands the notice in the
    // untrusted round and its absence in the trusted one.
    EXPECT_EQ(ui.err().find("is not trusted") == std::string::npos, trusted) << ui.err();
  }
}

// A model server on the loopback interface, Ollama style, and one that
// takes connections and never answers.
class LocalModelServer {
 public:
  LocalModelServer() {
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      // The first size is 1.5 times 1024 cubed and must be shown as "1.5 GB". The second is
      // negative, and that model must be listed by name alone.
      const json tags = {{"models", {{{"name", "llama3"}, {"size", 1610612736}}, {{"name", "tiny"}, {"size", -1}}}}};
      res.set_content(tags.dump(), "application/json");
    });
    // Binding happens in the constructor, before the thread starts, so the port is known and url()
    // can be used as soon as the object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalModelServer() {
    // stop makes the listening call return, and only then can join finish. A std::thread destroyed
    // while still joinable would end the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
    // getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept. The kernel completes the handshake for connections waiting in the
    // backlog, so a client connects and sends its request but waits in vain for an answer.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(IntegrationCommands, LocalAiRecordsProbesAndListsALoopbackModelServer) {
  LocalModelServer models;
  // The two existing settings must survive the setup command. The file is expected back indented
  // and sorted, with the new endpoint first because localAiEndpoint sorts before model and theme.
  write_text(home_config() / "settings.json", R"({"theme": "dark", "model": "x"})");
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/localai setup " + models.url(), "/localai status", "/localai models",
                                "/local-ai 65536", "/serve status now"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0]["content"].get<std::string>().starts_with("Local AI endpoint configured: " + models.url() +
                                                               "\n\nSaved to ~/.tarvik/settings.json."))
      << got[0];
  EXPECT_EQ(read_text(home_config() / "settings.json"),
            "{\n  \"localAiEndpoint\": \"" + models.url() + "\",\n  \"model\": \"x\",\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(got[1]["content"], "Local AI Endpoint Status\n\n  URL: " + models.url() + "\n  Status: [ONLINE]");
  EXPECT_EQ(got[2]["content"], "Models from " + models.url() +
                                   " (2 found)\n\n  llama3 (1.5 GB)\n  tiny\n\nUse /model <name> to switch to a "
                                   "local model.");
  // 65536 is one above the highest port number, 65535, so it does not count as the port form. A
  // known word followed by an extra one is turned down with the same usage text.
  for (int i : {3, 4}) {
    EXPECT_EQ(got[i]["level"], "warning");
    EXPECT_EQ(got[i]["content"],
              "Usage: /localai [setup|models|status|start|<port>]\n\nRun /localai with no args for full help.");
  }
}

// A server that accepts the connection and never answers is given up on
// after a few seconds; the command answers and the loop goes on.
TEST_F(IntegrationCommands, LocalAiProbeOfASilentServerEnds) {
  SilentServer silent;
  auto environment = env();
  environment["TARVIK_LOCAL_AI_URL"] = silent.url();
  HeadlessClient ui(workspace(), environment);
  const auto start = std::chrono::steady_clock::now();
  // Both probes run into the silent server, one after the other. /version needs no server, so its
  // reply shows that the command loop is still working afterwards.
  const auto got = replies(ui, {"/localai status", "/localai models", "/version"});
  const auto took = std::chrono::steady_clock::now() - start;
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["content"], "Local AI Endpoint Status\n\n  URL: " + silent.url() + "\n  Status: [OFFLINE]");
  EXPECT_EQ(got[1]["content"], "Could not reach " + silent.url() +
                                   ". Make sure the server is running.\n\nUse /localai status to check connectivity.");
  EXPECT_EQ(got[2]["content"], "Tarvik CLI v2.0.44");
  // The bound covers all three commands together, including both waits.
  EXPECT_LT(took, std::chrono::seconds(40));
}

// Binds to port 0 so that the kernel picks a port, reads the number and closes the socket again,
// which leaves the port open for the engine to bind.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The port form starts the engine's HTTP API beside the orchestrator; it
// answers while the session lasts and ends with it, so the engine still
// exits when its input ends.
TEST_F(IntegrationCommands, LocalAiPortStartsTheApiServerForTheSession) {
  const int port = free_port();
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/localai " + std::to_string(port)});
  ASSERT_TRUE(got.at(0)["content"].get<std::string>().starts_with(
      "Starting Tarvik Local AI Server on port " + std::to_string(port) + "...\n\nEndpoints:\nPOST "
      "http://localhost:" + std::to_string(port) + "/v1/chat"))
      << got.at(0);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  // Kept outside the poll so that the check afterwards reports the last status seen. It stays 0
  // while connections fail, because a failed Get yields an empty result and is not looked into.
  int status = 0;
  testing_support::poll_until([&] {
    if (auto res = client.Get("/health")) status = res->status;
    return status == 200;
  });
  EXPECT_EQ(status, 200) << ui.err();
  // A second start on the same port fails after its reply, on standard
  // error only; the first server serves on.
  const auto again = replies(ui, {"/serve " + std::to_string(port)});
  EXPECT_EQ(again.at(0)["level"], "info");
  // The reply can arrive before the error line, so the loop keeps pumping the client until the
  // line shows up or the poll limit passes. The check after it tells the two endings apart.
  for (const auto until = std::chrono::steady_clock::now() + testing_support::kPollLimit;
       ui.err().find("[localai] Server error: ") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    ui.pump(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ui.err().find("[localai] Server error: "), std::string::npos) << ui.err();
  auto still = client.Get("/health");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit()) << ui.err();
  // Once the engine has exited nothing listens on the port, so the request fails and its empty
  // result converts to false.
  EXPECT_FALSE(client.Get("/health"));
}

// Connecting opens the link in the browser with the name and key encoded,
// and records the app beside what credentials.json already holds.
TEST_F(IntegrationCommands, AppConnectOpensAnEncodedLinkAndRecordsTheApp) {
  const fs::path opened = dir_.path() / "opened.txt";
  // The fake browser writes its first argument without a line break, so the file can be compared
  // with the link exactly. The link goes in through the %s format because it contains percent
  // signs that printf would otherwise interpret.
  write_text(bin() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  write_text(home_config() / "credentials.json", R"({"providers": {"a": 1}, "active_provider": "a"})");
  auto environment = env();
  // Both the key and the app name contain & and =, which would start extra query parameters if put
  // into the link as they are. Encoded, k&y=1 becomes k%26y%3D1, and the spaces in the name become
  // %20.
  environment["TARVIK_COMPOSIO_KEY"] = "k&y=1";
  HeadlessClient ui(workspace(), environment);
  const auto got = replies(ui, {"/app add my app&evil=1", "/apps list", "/connect remove my app&evil=1"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 3u);
  const std::string link = "https://app.composio.dev/connect?app=my%20app%26evil%3D1&key=k%26y%3D1";
  EXPECT_EQ(got[0]["level"], "info");
  // The link is wrapped in the terminal's OSC 8 hyperlink sequence: the target stands between the
  // escape codes, and the same address follows as the visible text.
  EXPECT_TRUE(got[0]["content"].get<std::string>().starts_with("Opening browser to connect my app&evil=1...\n\n"
                                                               "\x1b]8;;" + link + "\x1b\\" + link))
      << got[0];
  // The browser was started on its own; give it a moment to write.
  testing_support::poll_until([&] { return !read_text(opened).empty(); });
  EXPECT_EQ(read_text(opened), link);
  EXPECT_NE(got[1]["content"].get<std::string>().find("Connected Apps (1)\n\n  my app&evil=1\n    status: pending"),
            std::string::npos)
      << got[1];
  EXPECT_EQ(got[2]["content"],
            "Disconnected: my app&evil=1\n\nThe AI will no longer have access to my app&evil=1 tools.");

  const auto credentials = json::parse(read_text(home_config() / "credentials.json"));
  EXPECT_EQ(credentials["providers"], json({{"a", 1}}));
  EXPECT_EQ(credentials["active_provider"], "a");
  // Removing the last app leaves an empty apps object in place, and the provider entries that were
  // there before are unchanged.
  EXPECT_EQ(credentials["apps"], json::object());
  struct stat st {};
  ASSERT_EQ(::stat((home_config() / "credentials.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must allow reading and
  // writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IntegrationCommands, AppConnectWritesConnectedAtAndLeavesABrokenCredentialsFileAlone) {
  write_text(bin() / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  {
    HeadlessClient ui(workspace(), env());
    replies(ui, {"/app add slack"});
    ui.close_input();
    EXPECT_TRUE(ui.wait_exit());
    const auto credentials = json::parse(read_text(home_config() / "credentials.json"));
    const auto& slack = credentials["apps"]["slack"];
    EXPECT_EQ(slack["status"], "pending");
    const std::string at = slack["connectedAt"];
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    // Together with the +00:00 ending, these two positions pin down the form YYYY-MM-DDThh:mm in
    // UTC: index 4 is the first dash and index 10 the T after the date.
    EXPECT_EQ(at[4], '-');
    EXPECT_EQ(at[10], 'T');
  }
  const std::string broken = "{\"providers\": {\"a\": ";
  write_text(home_config() / "credentials.json", broken);
  HeadlessClient ui(workspace(), env());
  const auto got = replies(ui, {"/app add github", "/app remove github"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  EXPECT_EQ(read_text(home_config() / "credentials.json"), broken);
  EXPECT_NE(got.at(0)["content"].get<std::string>().find("\n(Warning: credentials.json: Parse: "), std::string::npos)
      << got.at(0);
  EXPECT_TRUE(got.at(1)["content"].get<std::string>().starts_with("Disconnected: github")) << got.at(1);

  // JSON of the wrong shape is not ours to reshape either.
  for (const std::string odd : {"[1, 2]", "{\"apps\": [\"slack\"]}"}) {
    write_text(home_config() / "credentials.json", odd);
    HeadlessClient again(workspace(), env());
    const auto connected = replies(again, {"/app add gitlab"});
    again.close_input();
    EXPECT_TRUE(again.wait_exit());
    EXPECT_EQ(read_text(home_config() / "credentials.json"), odd);
    // These texts do parse, so unlike the check above this one expects the warning without the
    // word Parse after the file name.
    EXPECT_NE(connected.at(0)["content"].get<std::string>().find("\n(Warning: credentials.json: "),
              std::string::npos)
        << connected.at(0);
  }
}

TEST_F(IntegrationCommands, AppWithoutABrowserGivesTheLinkToOpenByHand) {
  auto environment = env();
  environment["PATH"] = bin().string();  // no xdg-open anywhere
  environment["COMPOSIO_API_KEY"] = "";
  environment["TARVIK_COMPOSIO_KEY"] = "unused";
  HeadlessClient ui(workspace(), environment);
  // The app counts as connected once it has been added, even with no browser opened, so asking for
  // its tools gives an empty list and not the "not connected" reply. With an app name after it, a
  // capitalised Add is not taken as add and gets the usage text.
  const auto got = replies(ui, {"/app add slack", "/app tools slack", "/app Add slack", "/app tools nothing"});
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(got.size(), 4u);
  const std::string link = "https://app.composio.dev/connect?app=slack";
  EXPECT_EQ(got[0]["level"], "warning");
  EXPECT_EQ(got[0]["content"], "Could not open browser automatically.\n\nOpen this URL manually to connect slack:\n"
                               "\x1b]8;;" + link + "\x1b\\" + link + "\x1b]8;;\x1b\\\n\nAfter authorizing, use /app "
                               "list to verify.");
  EXPECT_EQ(got[1]["content"],
            "Tools for slack:\n\nNo tools registered yet.\nTools will appear after the app authorizes and syncs.");
  EXPECT_TRUE(got[2]["content"].get<std::string>().find("\n\nUsage:\n/app add <name>") != std::string::npos) << got[2];
  EXPECT_EQ(got[3]["content"], "App 'nothing' is not connected.\n\nConnect it first with: /app add nothing");
}

// "add" and "setup" alone ask first; the answer then runs as if typed, and
// no answer falls back to the screen without arguments.
TEST_F(IntegrationCommands, PickersAskForTheAppAndTheEndpoint) {
  auto environment = env();
  environment["PATH"] = bin().string();
  HeadlessClient ui(workspace(), environment);
  // Sends a command that should open a picker, waits for the first ask_user_request beyond those
  // already received, and answers it under the same requestId. It returns the request so that the
  // test can check what was asked, or an empty object if none came.
  auto answer = [&](const std::string& command, const std::string& response) {
    ui.send(slash(command));
    std::size_t asked = 0;
    for (const auto& e : ui.events()) asked += e.value("type", "") == "ask_user_request" ? 1 : 0;
    std::size_t count = 0;
    auto request = ui.until([&](const json& e) { return e.value("type", "") == "ask_user_request" && count++ >= asked; });
    EXPECT_TRUE(request) << ui.err();
    if (!request) return json::object();
    ui.send(json{{"type", "ask_user_response"}, {"requestId", (*request)["requestId"]}, {"response", response}});
    return *request;
  };
  // One counter serves all three steps, so each next_message call takes the reply that follows the
  // previous one. Picker requests have another event type and do not disturb the count.
  std::size_t seen = 0;
  const auto app_picker = answer("/app ADD", "linear");
  EXPECT_EQ(app_picker["question"], "Select an app to connect.");
  EXPECT_EQ(app_picker["options"].size(), 16u);
  EXPECT_EQ(app_picker["default"], "gmail");
  auto connected = next_message(ui, seen);
  ASSERT_TRUE(connected);
  // PATH holds only the empty program folder, so no browser can start and the reply is the one
  // that gives the link to open by hand.
  EXPECT_NE(connected->value("content", "").find("connect linear:"), std::string::npos) << *connected;

  const auto input = answer("/localai Set", "http://127.0.0.1:9");
  EXPECT_EQ(input["question"], "Enter the local AI endpoint URL.");
  auto configured = next_message(ui, seen);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->value("content", "").starts_with("Local AI endpoint configured: http://127.0.0.1:9\n"))
      << *configured;

  // The overview must show the endpoint saved by the step before, so the order of these steps
  // matters.
  answer("/localai setup", "");
  auto overview = next_message(ui, seen);
  ASSERT_TRUE(overview);
  EXPECT_TRUE(overview->value("content", "").starts_with(
      "Local AI Configuration\n\nConfigured local endpoint: http://127.0.0.1:9\n\nCommands:"))
      << *overview;
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

}  // namespace
}  // namespace headless_test
