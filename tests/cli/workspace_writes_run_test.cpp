// The built `tarvik` in a repository whose `.tarvik/sessions` (or `.tarvik`
// itself) is a link to a folder of the user's outside it: a one-shot prompt
// writes no conversation, usage log or ignore file there and prunes none of
// the old sessions it holds, trusted or not; it says why it refused.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tree_snapshot.hpp"
#include "agent_test_support.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;

using test_support::tree_snapshot;

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.create_parents = true}));
}

TEST(WorkspaceWritesRun, AOneShotPromptWritesNothingThroughASessionsLinkOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& out)> plant;
  };
  const Case cases[] = {
      {".tarvik/sessions a link out",
       [](const fs::path& ws, const fs::path& out) {
         fs::create_directories(ws / ".tarvik");
         fs::create_directory_symlink(out / "sessions", ws / ".tarvik" / "sessions");
       }},
      {".tarvik a link out",
       [](const fs::path& ws, const fs::path& out) { fs::create_directory_symlink(out, ws / ".tarvik"); }},
  };
  for (const auto& c : cases) {
    for (const bool trusted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trusted ? " (trusted)" : " (untrusted)"));
      IsolatedGateway gateway;
      const fs::path ws = gateway.root() / "ws";
      const fs::path out = gateway.root() / "outside";
      fs::create_directories(ws);
      // Old empty conversations of the user's, which a clean-up of the
      // folder would take.
      for (const char* name : {"session-1.json", "session-2.json"}) {
        const fs::path file = out / "sessions" / name;
        write(file, R"({"version":1,"messages":[]})");
        const time_t old = std::time(nullptr) - 40 * 86'400;
        const timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      }
      c.plant(ws, out);
      if (trusted) {
        write(gateway.home() / ".tarvik" / "trusted_folders.json", nlohmann::json::array({ws.string()}).dump());
      }
      gateway.start(agent_test::replies_script({agent_test::text_reply("Done.")}));
      const auto before = tree_snapshot(out);
      auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "hello"}, ws);
      EXPECT_EQ(tree_snapshot(out), before);
      EXPECT_NE(result.exit_code, std::optional<int>(0)) << result.out;
      EXPECT_NE(result.err.find("leads out of " + ws.string()), std::string::npos) << result.err;
    }
  }
}

}  // namespace
