// The memory file is the workspace's: it is opened beneath the workspace
// each time it is read or written, so a folder or file of its path that the
// model's shell swaps for a link after the turn began leads nowhere
// outside. Only the place the user's own settings name may lie outside.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tree_snapshot.hpp"
#include "config_homes.hpp"
#include "engine/smart_layer.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "outside-secret-5f1c";

using test_support::tree_snapshot;

std::string file_text(const fs::path& path) {
  auto text = support::read_file(path);
  return text && *text ? **text : "";
}

class MemoryWritesTest : public testing_support::ConfigHomesTest {
 protected:
  MemoryWritesTest() : ConfigHomesTest("tarvik-memory-writes") {}

  fs::path outside() const { return root() / "outside"; }

  // A fresh workspace, and beside it the user's files a link may reach.
  void reset() {
    for (const auto& dir : {workspace(), outside(), user()}) fs::remove_all(dir);
    for (const auto& dir : {workspace(), outside() / "notes", user()}) fs::create_directories(dir);
    write(outside() / "secret.md", kSecret);
    write(outside() / "notes" / "MEMORY.md", std::string("notes ") + kSecret);
  }
  void trust() { write(user() / "trusted_folders.json", "[\"" + workspace().string() + "\"]"); }

  // One turn of the memory layers: settings at its start, `between` while
  // the model works, the prompt read and the file written after that.
  struct Turn {
    std::vector<std::string> sections;
    TurnMetadata metadata;
  };
  Turn run_turn(const std::function<void()>& between) {
    TurnMiddlewareChain chain(workspace(), default_middleware_layers());
    MiddlewareTurnState state = chain.begin_turn();
    between();
    Session session;
    session.messages.push_back(ConversationMessage::user_text("remember the plan"));
    ConversationMessage reply{MessageRole::Assistant, {TextBlock{"model text"}}, std::nullopt};
    session.messages.push_back(reply);
    Turn turn;
    turn.sections = chain.build_system_prompt({}, session, state);
    chain.finalize_turn(state, session, {reply}, {});
    turn.metadata = std::move(state).into_metadata();
    return turn;
  }
};

TEST_F(MemoryWritesTest, NothingOutsideIsReadOrWrittenThroughALinkOut) {
  struct Case {
    const char* name;
    bool trusted;
    const char* user_settings;     // the user's own settings.json, or null
    const char* project_settings;  // the workspace's, or null
    std::function<void(const fs::path& ws, const fs::path& out)> plant;  // before the turn
    std::function<void(const fs::path& ws, const fs::path& out)> swap;   // during it
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"the workspace's memory folder swapped for a link out during the turn", false, nullptr,
       R"({"autoMemoryDirectory": "notes"})",
       [](const fs::path& ws, const fs::path&) { fs::create_directories(ws / "notes"); },
       [](const fs::path& ws, const fs::path& out) {
         fs::remove_all(ws / "notes");
         fs::create_directory_symlink(out / "notes", ws / "notes");
       }},
      {"MEMORY.md made a link to a file outside during the turn", false, nullptr, nullptr, nothing,
       [](const fs::path& ws, const fs::path& out) { fs::create_symlink(out / "secret.md", ws / "MEMORY.md"); }},
      {"the same, trusted", true, nullptr, nullptr, nothing,
       [](const fs::path& ws, const fs::path& out) { fs::create_symlink(out / "secret.md", ws / "MEMORY.md"); }},
      {"the user's relative memory folder a link out", false, R"({"autoMemoryDirectory": "notes"})", nullptr,
       [](const fs::path& ws, const fs::path& out) { fs::create_directory_symlink(out / "notes", ws / "notes"); },
       nothing},
      {"the same, trusted", true, R"({"autoMemoryDirectory": "notes"})", nullptr,
       [](const fs::path& ws, const fs::path& out) { fs::create_directory_symlink(out / "notes", ws / "notes"); },
       nothing},
      {"a trusted MEMORY.md that links out", true, nullptr, nullptr,
       [](const fs::path& ws, const fs::path& out) { fs::create_symlink(out / "secret.md", ws / "MEMORY.md"); },
       nothing},
      {"a folder above a nested memory file swapped for a link out", true, nullptr,
       R"({"autoMemoryDirectory": "docs/notes/memory.md"})",
       [](const fs::path& ws, const fs::path&) { fs::create_directories(ws / "docs" / "notes"); },
       [](const fs::path& ws, const fs::path& out) {
         fs::remove_all(ws / "docs");
         fs::create_directory_symlink(out, ws / "docs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.trusted) trust();
    if (c.user_settings) write(user() / "settings.json", c.user_settings);
    if (c.project_settings) write(workspace() / ".tarvik" / "settings.json", c.project_settings);
    c.plant(workspace(), outside());
    const auto before = tree_snapshot(outside());
    testing::internal::CaptureStderr();
    const Turn turn = run_turn([&] { c.swap(workspace(), outside()); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree_snapshot(outside()), before);
    EXPECT_FALSE(turn.metadata.memory_written);
    for (const auto& section : turn.sections) EXPECT_EQ(section.find(kSecret), std::string::npos) << section;
  }
}

TEST_F(MemoryWritesTest, ARefusedWriteIsSaidOnStandardError) {
  reset();
  TurnMiddlewareChain chain(workspace(), default_middleware_layers());
  MiddlewareTurnState state = chain.begin_turn();
  fs::create_symlink(outside() / "secret.md", workspace() / "MEMORY.md");
  testing::internal::CaptureStderr();
  chain.finalize_turn(state, Session{}, {}, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[memory] not written: "), std::string::npos) << err;
  EXPECT_NE(err.find("leads out of " + workspace().string()), std::string::npos) << err;
  EXPECT_EQ(file_text(outside() / "secret.md"), kSecret);
}

// Links that stay inside the workspace, and places the user's own settings
// name, keep working.
TEST_F(MemoryWritesTest, LinksInsideAndTheUsersOwnPlaceAreWritten) {
  struct Case {
    const char* name;
    bool trusted;
    std::function<std::string(const fs::path& out)> user_settings;
    std::function<void(const fs::path& ws)> plant;
    std::function<fs::path(const fs::path& ws, const fs::path& out)> written;  // where the memory lands
    bool link_kept = false;  // MEMORY.md is still the user's link afterwards
  };
  const Case cases[] = {
      {"a trusted MEMORY.md linking inside is written through", true, nullptr,
       [](const fs::path& ws) {
         write(ws / "docs" / "memory.md", "old");
         fs::create_symlink("docs/memory.md", ws / "MEMORY.md");
       },
       [](const fs::path& ws, const fs::path&) { return ws / "docs" / "memory.md"; }, true},
      {"the same, untrusted", false, nullptr,
       [](const fs::path& ws) {
         write(ws / "docs" / "memory.md", "old");
         fs::create_symlink("docs/memory.md", ws / "MEMORY.md");
       },
       [](const fs::path& ws, const fs::path&) { return ws / "docs" / "memory.md"; }, true},
      {"the user's absolute folder outside, untrusted", false,
       [](const fs::path& out) { return R"({"autoMemoryDirectory": ")" + (out / "mine").string() + "\"}"; },
       [](const fs::path&) {},
       [](const fs::path&, const fs::path& out) { return out / "mine" / "MEMORY.md"; }},
      {"the user's relative folder, made inside", false,
       [](const fs::path&) { return std::string(R"({"autoMemoryDirectory": "kept/notes"})"); },
       [](const fs::path&) {},
       [](const fs::path& ws, const fs::path&) { return ws / "kept" / "notes" / "MEMORY.md"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.trusted) trust();
    if (c.user_settings) write(user() / "settings.json", c.user_settings(outside()));
    c.plant(workspace());
    const Turn turn = run_turn([] {});
    EXPECT_TRUE(turn.metadata.memory_written);
    const fs::path target = c.written(workspace(), outside());
    EXPECT_EQ(file_text(target).rfind("# Workspace Memory\n", 0), 0u) << target;
    if (c.link_kept) {
      EXPECT_TRUE(fs::is_symlink(workspace() / "MEMORY.md"));
    }
  }
}

}  // namespace
}  // namespace runtime
