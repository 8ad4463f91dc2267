#include "tools/subprocess_agent.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "poll.hpp"
#include "start_allowance.hpp"
#include "support/files.hpp"
#include "tools/agent_tool.hpp"
#include "tools/subagent_supervisor.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A read error throws from value(), while absent content becomes "<missing>", which json::parse
// and stoi then reject with an exception.
std::string read_text(const fs::path& path) { return support::read_file(path).value().value_or("<missing>"); }

// Signal 0 only asks whether the process exists. A child that has ended but was not waited for
// still exists, so ESRCH shows that it was reaped as well.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs the stand-in child in one of its modes; it records what it was
// given in the test's folder.
class SubprocessAgentTest : public ::testing::Test {
 protected:
  fs::path engine(const std::string& mode) {
    const fs::path script = dir_.path() / ("engine-" + mode);
    // `exec` replaces the shell, so the pid the child records is the one the caller started and
    // can kill. "$@" hands on the arguments under test after the mode and the folder. The stream
    // is a temporary, closed at the end of this statement, so the script is complete before it is
    // run.
    std::ofstream(script) << "#!/bin/sh\nexec '" << FAKE_ACP_CHILD << "' " << mode << " '" << dir_.path().string()
                          << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  AgentJob job(std::optional<std::string> model = "ardent-summit-4-6") {
    AgentJob j;
    j.output.agent_id = "agent-42";
    j.output.model = std::move(model);
    // The quotes and the line break must be escaped on the way out; a raw line break would split
    // the request in a protocol that sends one message per line.
    j.prompt = "Count the \"files\"\nthen stop";
    return j;
  }

  tl::expected<std::string, std::string> run(const std::string& mode, SubprocessAgentLimits limits = {}) {
    return run_subprocess_agent(engine(mode), job(), stop_, limits);
  }

  pid_t child_pid() { return std::stoi(read_text(dir_.path() / "pid")); }

  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  support::TempDir dir_ = support::TempDir::create("subprocess-agent").value();
  StopFlag stop_{false};
};

TEST_F(SubprocessAgentTest, GathersTheTextStreamedForThePrompt) {
  auto text = run("normal");
  ASSERT_TRUE(text) << text.error();
  // Neither the chunk sent before the prompt, nor tool updates, nor lines
  // that are blank or not JSON add to it.
  EXPECT_EQ(*text, "Hello, world");
  EXPECT_EQ(json::parse(read_text(dir_.path() / "args")),
            json::parse(R"(["--acp","--session-id","agent-42","--conversation-id","agent-42",
                           "--model","ardent-summit-4-6"])"));
  std::ifstream in(dir_.path() / "requests");
  std::string first;
  std::getline(in, first);
  // Compared as raw text, which pins the compact form and the key order; the checks on requests()
  // compare parsed values only.
  EXPECT_EQ(first, R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], json::parse(R"({"id":2,"jsonrpc":"2.0","method":"newSession","params":{}})"));
  EXPECT_EQ(sent[2], (json{{"id", 3},
                           {"jsonrpc", "2.0"},
                           {"method", "prompt"},
                           {"params",
                            {{"content", {{{"text", "Count the \"files\"\nthen stop"}, {"type", "text"}}}},
                             {"sessionId", "agent-42"}}}}));
  EXPECT_EQ(sent[3], json::parse(R"({"id":4,"jsonrpc":"2.0","method":"shutdown","params":{}})"));
  EXPECT_TRUE(process_gone(child_pid()));
}

TEST_F(SubprocessAgentTest, JobWithoutAModelStartsTheChildWithoutOne) {
  ASSERT_TRUE(run_subprocess_agent(engine("normal"), job(std::nullopt), stop_));
  EXPECT_EQ(json::parse(read_text(dir_.path() / "args")),
            json::parse(R"(["--acp","--session-id","agent-42","--conversation-id","agent-42"])"));
}

TEST_F(SubprocessAgentTest, OutcomesOfTheChildsAnswers) {
  struct Case {
    const char* mode;
    tl::expected<std::string, std::string> expected;
  };
  // Blank text counts as output and is returned untrimmed, whereas a run with tool updates but no
  // text is an error. Id 1 in the last message is the initialize request, the first one sent.
  const Case cases[] = {
      {"init_error", "Hello, world"},  // an error reply is still a reply
      {"whitespace", "  \n "},
      {"tools_only", tl::make_unexpected(std::string("sub-agent produced no output"))},
      {"exit_unanswered", tl::make_unexpected(std::string("child closed stdout before response id 1"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(run(c.mode), c.expected);
    EXPECT_TRUE(process_gone(child_pid()));
  }
}

TEST_F(SubprocessAgentTest, SilentChildIsKilledAndReapedAfterTheHandshakeLimit) {
  SubprocessAgentLimits limits;
  // Five times what a whole run of the stand-in child took just now: room
  // to start and write its pid on a loaded machine, and far less than the
  // default.
  limits.handshake = std::chrono::milliseconds(testing_support::limit_with_room_to_start([&] { (void)run("normal"); }, 2000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("silent", limits), tl::make_unexpected(std::string("read line: no answer in time")));
  // The bound grows with the measured limit, leaving time to kill and reap the child on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * limits.handshake);
  EXPECT_TRUE(process_gone(child_pid()));
}

TEST_F(SubprocessAgentTest, EngineShutdownStopsAChildThatIsStillWorking) {
  std::thread stopper([this] {
    // Three requests mean that initialize, newSession and prompt have gone out, so the stop
    // arrives during the prompt and not in the handshake. EXPECT instead of ASSERT lets the flag
    // be set even if the poll times out, so that run is not left waiting.
    EXPECT_TRUE(testing_support::poll_until([this] { return fs::exists(dir_.path() / "requests") && requests().size() >= 3; }));
    stop_.store(true);
  });
  EXPECT_EQ(run("hang_in_prompt"), tl::make_unexpected(std::string(kSubagentStoppedText)));
  stopper.join();
  EXPECT_TRUE(process_gone(child_pid()));
}

// A child stopped while it works is asked to cancel and shut down, and
// ends on its own, before anything would kill it: an engine killed outright
// would leave its tools' processes behind.
TEST_F(SubprocessAgentTest, EngineShutdownAsksAWorkingChildToEndBeforeKillingIt) {
  std::thread stopper([this] {
    EXPECT_TRUE(testing_support::poll_until([this] { return fs::exists(dir_.path() / "requests") && requests().size() >= 3; }));
    stop_.store(true);
  });
  EXPECT_EQ(run("cancellable_prompt"), tl::make_unexpected(std::string(kSubagentStoppedText)));
  stopper.join();
  EXPECT_TRUE(process_gone(child_pid()));
  const auto sent = requests();
  // The three requests of the start, followed by cancel and then shutdown, in that order.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["method"], "cancel");
  EXPECT_EQ(sent[4]["method"], "shutdown");
  EXPECT_EQ(read_text(dir_.path() / "ended"), "ended");
}

TEST_F(SubprocessAgentTest, ChildThatIgnoresShutdownIsKilledAndItsAnswerKept) {
  SubprocessAgentLimits limits;
  // A short grace keeps the test quick. The answer is already gathered when shutdown is asked for,
  // so killing the child does not turn it into an error.
  limits.shutdown_grace = 200ms;
  EXPECT_EQ(run("ignores_shutdown", limits), "Hello, world");
  EXPECT_TRUE(process_gone(child_pid()));
}

TEST_F(SubprocessAgentTest, OutputIsBounded) {
  SubprocessAgentLimits limits;
  limits.max_line_bytes = 1024;
  auto text = run("huge_line", limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "read line: line longer than 1024 bytes");
  EXPECT_TRUE(process_gone(child_pid()));

  // With the defaults back, the same huge line is admitted and the text limit applies instead.
  // Going over that one is no error: 100 bytes are kept and the notice is added on top of them.
  limits = {};
  limits.max_text_bytes = 100;
  text = run("huge_line", limits);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(100, 'x') + "\n[sub-agent output truncated]");
}

TEST_F(SubprocessAgentTest, MissingExecutableIsASpawnFailure) {
  auto text = run_subprocess_agent(dir_.path() / "nothing-here", job(), stop_);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("failed to spawn sub-agent process: ")) << text.error();
}

TEST_F(SubprocessAgentTest, TheAgentToolRecordsTheChildsAnswer) {
  runtime::EnvOverride env;
  env.set("TARVIK_AGENT_STORE", (dir_.path() / "store").string());
  SubagentOptions options;
  options.today = [] { return std::string("2031-07-04"); };
  // The script is written once, when the capture is initialized, and the supervisor gets its path
  // as the program to start.
  options.executable = [exe = engine("normal")]() -> tl::expected<fs::path, std::string> { return exe; };
  SubagentSupervisor supervisor(std::move(options));
  AgentInput input;
  input.description = "count files";
  input.prompt = "Count the files";
  // Selects the route through a child process.
  input.isolation = "subprocess";
  auto launched = run_agent(input, &supervisor);
  ASSERT_TRUE(launched) << launched.error().message;
  const json manifest = json::parse(*launched);
  EXPECT_EQ(manifest["status"], "running");
  const fs::path manifest_file = manifest["manifestFile"].get<std::string>();
  const auto end = std::chrono::steady_clock::now() + testing_support::kPollLimit;
  // Ends when the status changes or the deadline passes; after a timeout the check below fails on
  // "running" instead of the test hanging.
  while (json::parse(read_text(manifest_file))["status"] == "running" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(json::parse(read_text(manifest_file))["status"], "completed");
  EXPECT_TRUE(read_text(manifest["outputFile"].get<std::string>())
                  .ends_with("\n## Result\n\n- status: completed\n\n### Final response\n\nHello, world\n"));
  // Index 2 is the value that follows --session-id, after --acp at 0 and the flag itself at 1.
  EXPECT_EQ(json::parse(read_text(dir_.path() / "args"))[2], manifest["agentId"]);
}

}  // namespace
}  // namespace tools
