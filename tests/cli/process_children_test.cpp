// The engine starting children of itself in agent protocol mode: the Agent
// tool's process-isolated sub-agents and the control socket's `spawn`, each
// against the real `tarvik --acp` and the stand-in gateway.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "host/engine.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "store/session_store.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::children_of;

// A read error makes value() throw and so fails the test, while a read that succeeds without any
// content gives the marker text. That marker is not JSON, so parsing it throws as well.
std::string read_text(const fs::path& path) { return support::read_file(path).value().value_or("<missing>"); }

// Asks every 20 ms until the limit, then once more, so a condition that came true during the last
// sleep still counts and a limit of zero still asks once. A slow condition can overrun the limit,
// as it is never interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = testing_support::kPollLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Keeps the session database, agent store and workspace below the gateway's own root, so each test
// starts with its own set.
class ProcessChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    gateway_.env.set("TARVIK_SESSIONS_DB", (gateway_.root() / "sessions.db").string())
        .set("TARVIK_AGENT_STORE", (gateway_.root() / "agents").string())
        .set("TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9");
  }

  fs::path workspace() const { return gateway_.root() / "workspace"; }

  // Opens the database anew on each call, at the path SetUp put in the environment. A store that
  // fails to open, a failed load and an unknown id all come back as nullopt.
  std::optional<session_store::StoredSession> row(const std::string& id) {
    auto store = session_store::SessionStore::open(gateway_.root() / "sessions.db");
    if (!store) return std::nullopt;
    auto loaded = store->load_session(id);
    return loaded ? *loaded : std::nullopt;
  }

  agent_test::IsolatedGateway gateway_;
};

TEST_F(ProcessChildrenTest, AgentToolWithProcessIsolationRunsAChildEngineAndRecordsItsText) {
  // The reply's text comes in two pieces; the output file must end with them joined, "Child " and
  // "answer." giving "Child answer.".
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["Child ","answer."]}]}]})");
  agent_test::CwdScope cwd(workspace());
  // The last option supplies the program to start as the child: the running executable is this
  // test, not tarvik.
  auto engine = host::build_engine(host::EngineOptions{
      workspace(), "tarvik-beta", std::nullopt, std::nullopt, runtime::PermissionMode::DangerFullAccess, "2031-01-01",
      "Linux", "6", false, []() -> tl::expected<fs::path, std::string> { return fs::path(TARVIK_EXE); }});
  ASSERT_TRUE(engine) << engine.error().message;

  auto launched = engine->registry.execute(
      "Agent", json{{"description", "ask the child"}, {"prompt", "Say something"}, {"isolation", "process"}});
  ASSERT_TRUE(launched) << launched.error().message;
  const json manifest = json::parse(*launched);
  const fs::path manifest_file = manifest["manifestFile"].get<std::string>();
  // Waits for any status but "running", so a failed child ends the wait at once and the next check
  // prints its manifest.
  ASSERT_TRUE(eventually([&] { return json::parse(read_text(manifest_file))["status"] != "running"; }));
  const json done = json::parse(read_text(manifest_file));
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_TRUE(read_text(manifest["outputFile"].get<std::string>()).ends_with("### Final response\n\nChild answer.\n"));
  // The child kept its session under the agent's id.
  const auto stored = row(manifest["agentId"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->conversation_id, manifest["agentId"]);
  // The engine lives in this process, so its child is a child of this pid. The manifest can be
  // final before that process is gone, hence the wait.
  EXPECT_TRUE(eventually([] { return children_of(::getpid()).empty(); }));
}

// A client of `tarvik --control-socket`.
class ControlClient {
 public:
  // The address is zeroed and the copy stops one byte short, which keeps the path terminated; a
  // longer path is cut. A failed connect shows only in connected().
  explicit ControlClient(const fs::path& endpoint) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  // Sends one JSON line and blocks for the next line back. Replies are not matched by id, so
  // requests must go one at a time. A failed or short write, a timeout, a read error or a closed
  // connection gives a null json.
  json call(const json& request) {
    const std::string bytes = request.dump() + "\n";
    if (::write(fd_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return json();
    std::string line;
    for (;;) {
      // Bytes after the line break stay buffered for the next call: "A\nB" returns A and keeps B.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // The ten seconds bound each wait for data, not the whole reply.
      if (::poll(&p, 1, 10000) <= 0) return json();
      char buf[4096];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return json();
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  support::UniqueFd fd_;
  bool connected_ = false;
  std::string buffered_;
};

TEST_F(ProcessChildrenTest, ControlSocketSpawnsAnEngineThatIsReapedAndListsItsSession) {
  gateway_.start(std::nullopt);
  const fs::path home = gateway_.root() / "control";
  gateway_.env.set("TARVIK_CONTROL_HOME", home.string());
  support::Command command;
  command.argv = {TARVIK_EXE, "--control-socket"};
  command.cwd = workspace();
  auto server = support::Child::spawn(command, support::ChildInput::null, support::ChildErrors::null);
  ASSERT_TRUE(server) << server.error().message;
  // Spawning returns before the server has made its socket, so connecting at once could fail.
  ASSERT_TRUE(eventually([&] { return fs::is_socket(home / "control.sock"); }));

  ControlClient client(home / "control.sock");
  ASSERT_TRUE(client.connected());
  // Listing before authenticating is refused, yet the connection stays open for the token sent
  // next.
  EXPECT_EQ(client.call({{"id", 1}, {"method", "list"}})["error"]["code"], -32099);
  const std::string token = read_text(home / "control.token");
  EXPECT_EQ(client.call({{"id", 2}, {"method", "authenticate"}, {"params", {{"token", token}}}})["result"]["ok"],
            true);
  const json spawned = client.call({{"id", 3}, {"method", "spawn"}, {"params", {{"sessionId", "from-control"}}}});
  // Must come before the lookups below: spawned is const, and indexing a const json by a missing
  // key is undefined.
  ASSERT_TRUE(spawned.contains("result")) << spawned.dump();
  EXPECT_EQ(spawned["result"]["binary"], fs::path(TARVIK_EXE).string());
  const pid_t child = spawned["result"]["pid"].get<pid_t>();

  // The child stores its session, meets the end of its input and ends; the
  // server reaps it.
  EXPECT_TRUE(eventually([&] {
    const json listed = client.call({{"id", 4}, {"method", "list"}});
    for (const auto& s : listed["result"]["sessions"]) {
      if (s["sessionId"] == "from-control") return true;
    }
    return false;
  }));
  // Signal 0 only asks whether the pid exists. An ended child that nobody has waited for still
  // does, so ESRCH shows that it was reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(children_of(server->pid()).empty());
  server->terminate(500ms);
}

}  // namespace
