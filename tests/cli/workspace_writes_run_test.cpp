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
#include "support/process.hpp"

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

std::string edit_turn(const std::string& old_string, const std::string& new_string) {
  using nlohmann::json;
  const json input = {{"path", "big.txt"}, {"old_string", old_string}, {"new_string", new_string}};
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_edit"}, {"name", "edit_file"},
                                        {"input", input.dump()}}})}}
      .dump();
}

// Under a file-size limit (`ulimit -f`, a service's LimitFSIZE) the built
// `tarvik`, started with SIGXFSZ at its default as a shell starts it: an
// edit that would take the file past the limit, growing it or shrinking
// one already past it, leaves the file as it was, and the front end lives
// on to tell the model and answer.
TEST(WorkspaceWritesRun, AnEditPastTheFileSizeLimitLeavesTheFileAndTheFrontEndAlive) {
  constexpr std::size_t kLimit = 2'000'000;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t replaced;  // the bytes the edit replaces ...
    std::size_t by;        // ... and how many it puts in their place
  };
  const Case cases[] = {
      {"growing a 1.9 MB file past the limit", 1'900'000, 10, 200'000},
      {"shrinking a file already past it", 2'100'000, 60'000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    std::string text;
    while (text.size() < c.size) text += "line " + std::to_string(text.size()) + "\n";
    text.resize(c.size);
    const std::size_t at = c.size / 2;
    const std::string old_string = "<" + std::string(c.replaced - 2, 'o') + ">";
    text.replace(at, c.replaced, old_string);
    write(ws / "big.txt", text);
    gateway.start(agent_test::replies_script(
        {edit_turn(old_string, std::string(c.by, 'n')), agent_test::text_reply("Done.")}));

    auto command = gateway.tarvik_command(TARVIK_EXE, {"prompt", "--dangerously-skip-permissions", "edit"}, ws);
    command.argv.insert(command.argv.begin(), {"prlimit", "--fsize=" + std::to_string(kLimit), "--"});
    auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, std::optional<int>(0)) << result->err;
    EXPECT_NE(result->out.find("Done."), std::string::npos) << result->out;
    EXPECT_EQ(support::read_file(ws / "big.txt").value().value_or(""), text);
    EXPECT_NE(agent_test::all_bodies(gateway.model_requests()).find("File too large (os error 27); the file was left unchanged"),
              std::string::npos);
  }
}

// Under a file-size limit the engine's own write past it is an error: a
// conversation too long to save there ends a one-shot prompt with that
// error, said, and never with the signal that would end the engine.
TEST(WorkspaceWritesRun, ASessionSavePastTheFileSizeLimitIsSaidAndTheFrontEndLives) {
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "ws";
  fs::create_directories(ws);
  gateway.start(agent_test::replies_script({agent_test::text_reply(std::string(300'000, 'a') + " Done.")}));
  auto command = gateway.tarvik_command(TARVIK_EXE, {"prompt", "hello"}, ws);
  command.argv.insert(command.argv.begin(), {"prlimit", "--fsize=100000", "--"});
  auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->signal, std::nullopt) << result->err;
  EXPECT_TRUE(result->exit_code.has_value());
  EXPECT_NE(result->err.find("File too large"), std::string::npos) << result->err;
}

// What the engine starts gets SIGXFSZ's default back: a command of the
// model's that writes past the file-size limit ends on the signal, as it
// would from the user's shell (status 153), sandboxed or not.
TEST(WorkspaceWritesRun, AModelsCommandWritingPastTheFileSizeLimitEndsOnTheSignal) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    fs::create_directories(ws);
    if (trusted) {
      write(gateway.home() / ".tarvik" / "trusted_folders.json", nlohmann::json::array({ws.string()}).dump());
    }
    using nlohmann::json;
    const json input = {{"command", "head -c 300000 /dev/zero > big; echo \"status $?\""}};
    const std::string turn =
        json{{"kind", "turn"},
             {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_big"}, {"name", "bash"}, {"input", input.dump()}}})}}
            .dump();
    gateway.start(agent_test::replies_script({turn, agent_test::text_reply("Done.")}));
    auto command = gateway.tarvik_command(TARVIK_EXE, {"prompt", "--dangerously-skip-permissions", "write"}, ws);
    command.argv.insert(command.argv.begin(), {"prlimit", "--fsize=200000", "--"});
    auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, std::optional<int>(0)) << result->err;
    EXPECT_NE(agent_test::all_bodies(gateway.model_requests()).find("status 153"), std::string::npos)
        << agent_test::all_bodies(gateway.model_requests()).substr(0, 4000);
  }
}

}  // namespace
