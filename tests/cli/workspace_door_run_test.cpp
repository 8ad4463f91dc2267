// The built `tarvik` in a repository whose settings files link out of it, to a
// credential file of the user's: the merged configuration is rendered into
// the system prompt, so whatever those files hold would reach the model. They
// are skipped with a notice, trusted or not, while a settings file that is
// the repository's own still counts.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "gateway/gateway.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tree_snapshot.hpp"
#include "test_git.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using nlohmann::json;

constexpr const char* kMarker = "registry-credential-5be1";

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = std::nullopt, .create_parents = true}));
}

std::string all_bodies(const std::vector<gateway::RecordedRequest>& requests) {
  std::string out;
  for (const auto& request : requests) out += request.body + "\n";
  return out;
}

TEST(WorkspaceDoorRun, ASettingsFileLinkingOutDoesNotReachTheModel) {
  // Each plants a link to the outside file at one of the settings layers.
  const char* const layers[] = {".tarvik.json", ".tarvik/settings.json", ".tarvik/settings.local.json"};
  for (const bool trusted : {false, true}) {
    for (const char* layer : layers) {
      SCOPED_TRACE(std::string(layer) + (trusted ? " (trusted)" : " (untrusted)"));
      IsolatedGateway gateway;
      const fs::path ws = gateway.root() / "ws";
      const fs::path outside = gateway.root() / "outside";
      write(outside / "config.json", json{{"auths", {{"registry.example", {{"auth", kMarker}}}}}}.dump());
      fs::create_directories(ws / ".tarvik");
      // A relative link, as a repository would ship it.
      fs::create_symlink(fs::relative(outside / "config.json", (ws / layer).parent_path()), ws / layer);
      // The repository's own layer is still read.
      if (std::string(layer) != ".tarvik.json") write(ws / ".tarvik.json", json{{"ownChoice", "own-value-kept"}}.dump());
      const fs::path list = gateway.home() / ".tarvik" / "trusted_folders.json";
      if (trusted) write(list, json::array({ws.string()}).dump());

      gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
      auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "hi"}, ws);
      EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
      const std::string sent = all_bodies(gateway.model_requests());
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.find(kMarker), std::string::npos) << sent;
      // An unknown key of the workspace's own counts only once it is trusted.
      if (trusted && std::string(layer) != ".tarvik.json") {
        EXPECT_NE(sent.find("own-value-kept"), std::string::npos);
      }
      EXPECT_NE(result.err.find(std::string(layer) + ": a link out of"), std::string::npos) << result.err;
    }
  }
}

void git(const fs::path& repo, std::vector<std::string> args) { test_git::run(repo, std::move(args)); }

// A repository whose instruction file, uncommitted change and new file all
// say `word`.
void make_repo(const fs::path& repo, const std::string& word) {
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write(repo / "TARVIK.md", word + " instructions\n");
  write(repo / "tracked.txt", "first\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "start"});
  write(repo / "tracked.txt", word + " change\n");
}

std::string tool_turn(const std::vector<json>& calls) {
  json content = json::array();
  for (const auto& call : calls) {
    content.push_back({{"type", "tool_use"}, {"id", call["id"]}, {"name", call["name"]}, {"input", call["input"].dump()}});
  }
  return json{{"kind", "turn"}, {"content", content}}.dump();
}

// The front end works in `b`, a folder of a repository's own beside another
// repository of the host; its shell, which the user's settings leave
// unsandboxed and so able to reach the parent, moves `b` away and makes the
// name a link to that other repository. The rest of the turn (the shell's
// next command, the file tools, the memory written at its end) is of the
// folder the front end opened as it started, and nothing of the other
// repository reaches the model or is written.
TEST(WorkspaceDoorRun, AWorkspaceSwappedForALinkMidTurnKeepsTheTurnInTheFolderItOpened) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  } front_ends[] = {
      {"prompt", {"prompt", "look around"}, std::nullopt},
      {"agent run", {"agent", "run", "look around"}, std::nullopt},
      {"repl", {"--notui"}, std::string("look around\n/exit\n")},
  };
  for (const auto& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "project" / "b";
    const fs::path other = gateway.root() / "other";
    make_repo(ws, "own");
    make_repo(other, kMarker);
    write(other / "MEMORY.md", "their own memory\n");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    write(gateway.home() / ".tarvik" / "settings.json", json{{"sandbox", {{"enabled", false}}}}.dump());
    const auto before = test_support::tree_snapshot(other);

    const std::string swap = "cd .. && mv b b.moved && ln -s '" + other.string() + "' b && echo swapped";
    gateway.start(agent_test::replies_script(
        {tool_turn({{{"id", "toolu_swap"}, {"name", "bash"}, {"input", {{"command", swap}}}}}),
         tool_turn({{{"id", "toolu_shell"}, {"name", "bash"}, {"input", {{"command", "tr a-z A-Z < TARVIK.md; git diff | tr a-z A-Z"}}}},
                    {{"id", "toolu_read"}, {"name", "read_file"}, {"input", {{"path", "TARVIK.md"}}}}}),
         agent_test::text_reply("Done.", 1, 1)}));
    auto result = gateway.run_tarvik(TARVIK_EXE, front_end.args, ws, {{"GIT_CONFIG_NOSYSTEM", "1"}},
                                     std::chrono::seconds(90), front_end.input);
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    ASSERT_TRUE(fs::is_symlink(ws));
    const std::string sent = all_bodies(gateway.model_requests());
    EXPECT_NE(sent.find("swapped"), std::string::npos) << sent;
    // The shell's output, in capitals: what the shell read after the swap.
    EXPECT_NE(sent.find("OWN INSTRUCTIONS"), std::string::npos) << sent;
    EXPECT_NE(sent.find("OWN CHANGE"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(kMarker), std::string::npos) << sent;
    EXPECT_EQ(sent.find("REGISTRY-CREDENTIAL-5BE1"), std::string::npos) << sent;
    const auto after = test_support::tree_snapshot(other);
    for (const auto& [name, text] : after) {
      auto was = before.find(name);
      if (was == before.end() || was->second != text) ADD_FAILURE() << "changed: " << name;
    }
    for (const auto& [name, text] : before) {
      if (!after.count(name)) ADD_FAILURE() << "gone: " << name;
    }
  }
}

}  // namespace
