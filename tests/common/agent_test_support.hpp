#pragma once

// What the agent-run tests share: a stand-in gateway the engine is pointed
// at through the environment, a private home, and files that stand in for
// standard output and standard error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "plugins/manager.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace agent_test {

/// Makes `dir` the process's working directory until the scope ends; the
/// runner reads the workspace from there, as `tarvik agent run` does.
class CwdScope {
 public:
  explicit CwdScope(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdScope() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  CwdScope(const CwdScope&) = delete;
  CwdScope& operator=(const CwdScope&) = delete;

 private:
  std::filesystem::path saved_;
};

/// A temporary file to write to as if it were stdout or stderr.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() {
    if (file_) std::fclose(file_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* file() const { return file_; }

  /// Everything written so far.
  std::string text() const {
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string out(static_cast<std::size_t>(end < 0 ? 0 : end), '\0');
    std::rewind(file_);
    const auto got = std::fread(out.data(), 1, out.size(), file_);
    out.resize(got);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

/// A private HOME and configuration home with no credential of the user's,
/// and a stand-in gateway that TARVIK_BASE_URL and TARVIK_API_KEY point at
/// once started. Everything is restored when the test ends.
class IsolatedGateway {
 public:
  IsolatedGateway() {
    std::filesystem::create_directories(home() / ".tarvik");
    env.set("HOME", home().string())
        .set("TARVIK_CONFIG_HOME", (home() / ".tarvik").string())
        .set("TARVIK_SECRET_KEY", "agent-test-key");
    for (const char* name : {"USERPROFILE", "TARVIK_API_KEY", "TARVIK_AUTH_TOKEN", "TARVIK_BASE_URL",
                             "ARDENT_BASE_URL", "TARVIK_MODEL", "TARVIK_PERMISSION_MODE"}) {
      env.unset(name);
    }
  }

  /// Starts the gateway on `script` (JSON text; none: the built-in demo)
  /// and points the engine at it.
  void start(std::optional<std::string_view> script) {
    std::optional<gateway::Script> parsed;
    if (script) {
      auto read = gateway::parse_script(*script);
      ASSERT_TRUE(read) << read.error().message;
      parsed = std::move(*read);
    }
    auto port = server_.start(std::move(parsed));
    ASSERT_TRUE(port) << port.error().message;
    env.set("TARVIK_BASE_URL", server_.base_url()).set("TARVIK_API_KEY", "test-key");
  }

  /// Runs the `tarvik` executable at `exe` in `cwd` with only this gateway's
  /// environment (plus `extra`), so nothing of the user's reaches it; its
  /// standard input is `input`, or /dev/null without it.
  support::ProcessResult run_tarvik(const std::string& exe, std::vector<std::string> args,
                                    const std::filesystem::path& cwd,
                                    std::vector<std::pair<std::string, std::string>> extra = {},
                                    std::chrono::seconds deadline = std::chrono::seconds(60),
                                    std::optional<std::string> input = std::nullopt) const {
    auto command = tarvik_command(exe, std::move(args), cwd, extra);
    auto result = support::run_process(command, {.input = std::move(input), .deadline = deadline});
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(support::ProcessResult{});
  }

  /// The command `run_tarvik` runs, for a caller that starts it itself.
  support::Command tarvik_command(const std::string& exe, std::vector<std::string> args,
                                  const std::filesystem::path& cwd,
                                  const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    support::Command command;
    command.argv = {exe};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = cwd;
    command.env.replace = true;
    command.env.set = {{"HOME", home().string()},
                       {"TARVIK_CONFIG_HOME", (home() / ".tarvik").string()},
                       {"TARVIK_SECRET_KEY", "agent-test-key"},
                       // No release check leaves the machine.
                       {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                       {"TARVIK_BASE_URL", server_.base_url()},
                       {"TARVIK_API_KEY", "demo-key"},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const auto& [name, value] : extra) command.env.set[name] = value;
    return command;
  }

  const gateway::Gateway& server() const { return server_; }

  /// The model calls among the requests the gateway took; the banner's
  /// account look-ups go to the same server and are left out.
  std::vector<gateway::RecordedRequest> model_requests() const {
    std::vector<gateway::RecordedRequest> out;
    for (auto& request : server_.requests()) {
      if (request.path.ends_with("/v1/messages")) out.push_back(std::move(request));
    }
    return out;
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  testing_support::EnvScope env;

 private:
  support::TempDir dir_ = support::TempDir::create("agent-test").value();
  gateway::Gateway server_;
};

/// A gateway reply of one text block, counting `input_tokens` and
/// `output_tokens` as used.
inline std::string text_reply(const std::string& text, int input_tokens = 10, int output_tokens = 5) {
  using nlohmann::json;
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "text"}, {"text", json::array({text})}}})},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}
      .dump();
}

/// The gateway script that answers the model calls with `replies` (JSON
/// texts) in order.
inline std::string replies_script(const std::vector<std::string>& replies) {
  std::string out = "{\"replies\":[";
  for (std::size_t i = 0; i < replies.size(); ++i) out += (i ? "," : "") + replies[i];
  return out + "]}";
}

/// How often `needle` occurs in `haystack`, overlaps included: a reply
/// streamed once must show once.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

/// Writes a plugin "demo" whose one tool, `lint`, runs `script` (a shell
/// script body) from `dir`/bin/lint, and installs it into the configuration
/// home as the plugin commands would: copied, recorded and enabled. Returns
/// the command the installed tool runs.
inline std::string install_demo_plugin(const std::filesystem::path& config_home, const std::filesystem::path& dir,
                                       std::string_view script) {
  EXPECT_TRUE(support::write_file_atomic(dir / "plugin.json", R"({"name":"demo","version":"1.0.0",
      "description":"Demo plugin","tools":[{"name":"lint","description":"Lints the input",
      "inputSchema":{"type":"object","properties":{"a":{"type":"string"}}},"command":"./bin/lint"}]})"));
  EXPECT_TRUE(support::write_file_atomic(dir / "bin" / "lint", "#!/bin/sh\n" + std::string(script),
                                         {.mode = 0755, .create_parents = true}));
  plugins::PluginManager manager(plugins::PluginManagerConfig{config_home, {}, {}, {}, {}, {}});
  auto installed = manager.install(dir.string());
  if (!installed) {
    ADD_FAILURE() << installed.error().message;
    return "";
  }
  return (installed->install_path / "./bin/lint").string();
}

/// Every request the gateway recorded, its bodies one after another: what
/// a test searches for words that must or must not have reached the model.
inline std::string all_bodies(const std::vector<gateway::RecordedRequest>& requests) {
  std::string out;
  for (const auto& request : requests) out += request.body + "\n";
  return out;
}

}  // namespace agent_test
