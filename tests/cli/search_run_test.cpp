// The built `tarvik` answering one-shot prompts in one folder, each of
// whose model searches the folder's contents. Every prompt leaves its
// conversation in the folder, the earlier searches' results inside; the
// next search must not report those conversations, or every result would
// carry all earlier ones and grow with each prompt.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using nlohmann::json;

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = std::nullopt, .create_parents = true}));
}

// The text of every tool result the request sends back to the model.
std::vector<std::string> tool_results(const std::string& body) {
  std::vector<std::string> out;
  const auto request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages")) return out;
  for (const auto& message : request["messages"]) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      std::string text;
      if (block["content"].is_string()) text = block["content"].get<std::string>();
      if (block["content"].is_array()) {
        for (const auto& part : block["content"]) text += part.value("text", "");
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

bool holds_word(const fs::path& folder, const std::string& word) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto text = support::read_file(it->path());
    if (text && *text && (*text)->find(word) != std::string::npos) return true;
  }
  return false;
}

// The searches rooted in the workspace, at its engine folder, and at a
// folder above it: each walk meets the saved conversations and leaves them
// out.
TEST(SearchRun, RepeatedPromptsInOneFolderEachFindTheSameMatches) {
  constexpr int kPrompts = 5;
  const struct {
    const char* name;
    // The search's path, relative to the folder above the workspace.
    std::optional<std::string> path;
    // Where the first search finds the marked lines.
    std::vector<std::string> finds;
    // The environment the prompts run with.
    std::vector<std::pair<std::string, std::string>> env;
  } rows[] = {
      {"the workspace", std::nullopt, {"ws/notes.txt", "ws/src/main.c", "ws/.tarvik/plan.md"}, {}},
      {"its engine folder", "ws/.tarvik", {"ws/.tarvik/plan.md"}, {}},
      // The file tools may reach past the workspace only where the admin
      // lets them.
      {"the folder above it",
       ".",
       {"ws/notes.txt", "ws/src/main.c", "ws/.tarvik/plan.md"},
       {{"TARVIK_DISABLE_WORKSPACE_JAIL", "1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    write(ws / "notes.txt", "TODO: write the tests\nnothing here\n");
    write(ws / "src" / "main.c", "int main(void) { return 0; } /* TODO: arguments */\n");
    write(ws / ".tarvik" / "plan.md", "TODO: keep the plan\n");
    // The memory file the engine keeps in the workspace is a record of its
    // own, apart from the saved conversations: off, so that what is
    // measured is the conversations alone.
    write(ws / ".tarvik" / "settings.json", json{{"autoMemoryEnabled", false}}.dump());
    json input = {{"pattern", "TODO"}, {"output_mode", "content"}};
    if (row.path) input["path"] = (gateway.root() / *row.path).lexically_normal().string();
    std::vector<std::string> replies;
    for (int i = 0; i < kPrompts; ++i) {
      const json call = {{"type", "tool_use"},
                         {"id", "toolu_grep_" + std::to_string(i)},
                         {"name", "grep_search"},
                         {"input", input.dump()}};
      replies.push_back(json{{"kind", "turn"}, {"content", json::array({call})}}.dump());
      replies.push_back(agent_test::text_reply("Found them.", 1, 1));
    }
    gateway.start(agent_test::replies_script(replies));
    for (int i = 0; i < kPrompts; ++i) {
      const auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "find the TODOs"}, ws, row.env);
      ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    }
    // What the searches would have read: the conversations the prompts left.
    ASSERT_TRUE(holds_word(ws / ".tarvik" / "sessions", ":1:TODO"));

    std::vector<std::string> results;
    for (const auto& request : gateway.model_requests()) {
      for (auto& text : tool_results(request.body)) results.push_back(std::move(text));
    }
    ASSERT_EQ(results.size(), std::size_t{kPrompts});
    const std::string first = results.front();
    for (const auto& name : row.finds) {
      EXPECT_NE(first.find((gateway.root() / name).string() + ":1:"), std::string::npos) << first;
    }
    EXPECT_EQ(first.find("sessions"), std::string::npos) << first;
    for (int i = 1; i < kPrompts; ++i) {
      EXPECT_EQ(results[i].size(), first.size()) << "prompt " << i;
      EXPECT_EQ(results[i], first) << "prompt " << i;
    }
  }
}

}  // namespace
