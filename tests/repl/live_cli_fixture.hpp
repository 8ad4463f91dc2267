#pragma once

// A LiveCli run in-process against the stand-in gateway, with its terminal
// output captured and its clock fixed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "commands/slash.hpp"
#include "repl/live_cli.hpp"
#include "support/files.hpp"

namespace tarvik::fixtures {

using agent_test::replies_script;
using agent_test::text_reply;

class LiveCliTest : public ::testing::Test {
 protected:
  /// 2026-01-01 00:00:00 UTC, usage day 20454.
  static constexpr std::int64_t kDay = 1767225600;

  void SetUp() override {
    std::filesystem::create_directories(workspace());
    // The user trusts the workspace: diagnostics hold the commands' own
    // lines alone.
    ASSERT_TRUE(support::write_file_atomic(gateway_.home() / ".tarvik" / "trusted_folders.json",
                                           "[\"" + workspace().string() + "\"]", {.create_parents = true}));
  }

  std::filesystem::path workspace() const { return gateway_.root() / "ws"; }
  std::filesystem::path sessions() const { return workspace() / ".tarvik" / "sessions"; }

  /// The options every start uses; a test changes `clock_` beforehand, or a
  /// fixture overrides this to add its own.
  virtual ReplOptions options() {
    ReplOptions o;
    o.model = "tarvik-beta";
    o.cwd = workspace();
    o.today = "2026-01-01";
    o.os_name = "Linux";
    o.os_version = "6.1";
    o.out = out_.file();
    o.err = err_.file();
    o.no_color = true;
    o.now_millis = [millis = clock_.millis] { return millis; };
    o.now_seconds = [seconds = clock_.seconds] { return seconds; };
    return o;
  }

  /// Starts the gateway on `replies` and a LiveCli on `options()`.
  LiveCli started(const std::vector<std::string>& replies) {
    gateway_.start(replies_script(replies));
    auto cli = LiveCli::create(options());
    EXPECT_TRUE(cli) << cli.error().message;
    return std::move(*cli);
  }

  /// Runs `line` as the REPL does when the user types it.
  ReplResult<bool> dispatch(LiveCli& cli, const std::string& line) {
    auto command = commands::SlashCommand::parse(line);
    EXPECT_TRUE(command) << line;
    return cli.handle_repl_command(std::move(*command));
  }

  /// The bodies of the model calls, in order.
  std::vector<std::string> request_bodies() const {
    std::vector<std::string> out;
    for (auto& request : gateway_.model_requests()) out.push_back(std::move(request.body));
    return out;
  }
  std::vector<nlohmann::json> request_json() const {
    std::vector<nlohmann::json> out;
    for (const auto& body : request_bodies()) out.push_back(nlohmann::json::parse(body));
    return out;
  }

  struct Clock {
    std::int64_t millis;
    std::int64_t seconds;
  };
  // Distinct values, so a session name (milliseconds) is never mistaken for
  // a file stamp (seconds).
  Clock clock_{kDay * 1000 + 5, kDay + 60};

  agent_test::IsolatedGateway gateway_;
  agent_test::CapturedFile out_;
  agent_test::CapturedFile err_;
};

}  // namespace tarvik::fixtures
