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

}  // namespace
