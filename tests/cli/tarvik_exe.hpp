#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace testing_support {

/// Runs the built `tarvik` in a private home and workspace, with only the
/// variables a test names (HOME and TARVIK_CONFIG_HOME point into the
/// temporary directory, never at the real home).
class TarvikExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".tarvik");
    std::filesystem::create_directories(workspace());
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_home() const { return home() / ".tarvik"; }
  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }

  std::map<std::string, std::string> base_env() const {
    return {{"HOME", home().string()},
            {"TARVIK_CONFIG_HOME", config_home().string()},
            {"TARVIK_SECRET_KEY", "executable-test-key"},
            // No release check leaves the machine during a test.
            {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  /// Runs `exe` with `args`; its standard input is `input`, or /dev/null
  /// without it.
  support::ProcessResult tarvik(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extra_env = {},
                                const std::string& exe = TARVIK_EXE,
                                std::optional<std::string> input = std::nullopt) {
    support::Command command;
    command.argv = {exe};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    command.env.replace = true;
    command.env.set = base_env();
    for (const auto& [name, value] : extra_env) command.env.set[name] = value;
    auto result =
        support::run_process(command, {.input = std::move(input), .deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(support::ProcessResult{});
  }

  /// `tarvik --notui` with `lines` typed in. The model's address answers
  /// nothing: for commands that never call the model, and a stray call fails
  /// fast instead of leaving the machine.
  support::ProcessResult repl(const std::string& lines, std::map<std::string, std::string> extra_env = {}) {
    extra_env.emplace("TARVIK_API_KEY", "test-key");
    extra_env.emplace("TARVIK_BASE_URL", "http://127.0.0.1:9");
    return tarvik({"--notui"}, extra_env, TARVIK_EXE, lines);
  }

  support::TempDir dir_ = support::TempDir::create("cli-exe-test").value();
};

}  // namespace testing_support
