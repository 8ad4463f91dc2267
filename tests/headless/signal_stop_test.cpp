// A protocol front end stopped by a signal, or killed outright, takes the
// commands its tools run along: headless and ACP mode through the built
// executable, with the model (the stand-in gateway) running a long command.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace headless_test {
namespace {

using nlohmann::json;

struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::string prompt_line;
};

const Mode kModes[] = {
    {"headless", {"--headless"}, json{{"type", "submit_prompt"}, {"text", "wait"}}.dump()},
    {"acp", {"--acp"}, json{{"id", 1}, {"method", "prompt"}, {"params", {{"text", "wait"}}}}.dump()},
};

// Signals a caller restores to their default for the engine it starts, so
// that a test run from a shell that ignores them (a background job ignores
// SIGINT) still sees how the engine answers them.
class DefaultSignals {
 public:
  DefaultSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(kSignals[i], &dfl, &previous_[i]);
    }
  }
  ~DefaultSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] {};
};

class SignalStop : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".tarvik");
    std::filesystem::create_directories(workspace());
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }

  support::TempDir dir_ = support::TempDir::create("signal-stop-test").value();
};

// Drains what the engine writes while `ready` is false, up to `limit`.
bool wait_draining(support::Child& engine, const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)engine.read_some(std::chrono::milliseconds(25));
  }
  return true;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SignalStop, NoToolCommandOutlivesTheFrontEnd) {
  const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGKILL};
  int round = 0;
  for (const auto& mode : kModes) {
    for (const int sig : signals) {
      SCOPED_TRACE(fmt::format("{} {}", mode.name, ::sigabbrev_np(sig)));
      // Both a command the shell waits on and one it left in the
      // background, each found by a length of sleep no other process has.
      const std::string waited = fmt::format("301.3{:05}{:02}", ::getpid() % 100000, round);
      const std::string behind = fmt::format("302.3{:05}{:02}", ::getpid() % 100000, round);
      ++round;
      const std::string command = fmt::format("sleep {} & sleep {}; true", behind, waited);
      const json reply = {{"kind", "turn"},
                          {"content",
                           {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"},
                             {"input", json{{"command", command}}.dump()}}}}};
      gateway::Gateway gateway;
      auto script = gateway::parse_script(json{{"replies", {reply}}}.dump());
      ASSERT_TRUE(script) << script.error().message;
      ASSERT_TRUE(gateway.start(std::move(*script)));

      support::Command start;
      start.argv = {TARVIK_EXE};
      start.argv.insert(start.argv.end(), mode.args.begin(), mode.args.end());
      start.argv.insert(start.argv.end(), {"--permission-mode", "danger-full-access"});
      start.cwd = workspace();
      start.env.replace = true;
      start.env.set = headless_env(home(), home() / ".tarvik", gateway.base_url());
      std::optional<support::Child> engine;
      {
        DefaultSignals defaults;
        auto spawned = support::Child::spawn(start);
        ASSERT_TRUE(spawned) << spawned.error().message;
        engine.emplace(std::move(*spawned));
      }
      ASSERT_TRUE(engine->write_all(mode.prompt_line + "\n", std::chrono::seconds(5)));
      const auto both_running = [&] {
        return !testing_support::live_processes_with(waited).empty() &&
               !testing_support::live_processes_with(behind).empty();
      };
      ASSERT_TRUE(wait_draining(*engine, both_running, std::chrono::seconds(60))) << "the command did not start";

      // The engine alone gets the signal, as from `kill` or a supervisor;
      // its tool's group is its own to end.
      ASSERT_EQ(::kill(engine->pid(), sig), 0);
      const auto status = engine->wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(status) << "the engine did not end";
      EXPECT_EQ(status->signal, sig);

      const auto none_left = [&] {
        return testing_support::live_processes_with(waited).empty() &&
               testing_support::live_processes_with(behind).empty();
      };
      EXPECT_TRUE(wait_until(none_left, std::chrono::seconds(30))) << "a command outlived the engine";
      for (const auto& text : {waited, behind}) {
        for (const pid_t pid : testing_support::live_processes_with(text)) ::kill(pid, SIGKILL);
      }
    }
  }
}

}  // namespace
}  // namespace headless_test
