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
#include "support/beneath.hpp"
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

// A gateway reply that calls one tool.
std::string tool_turn(const std::string& id, const std::string& name, const nlohmann::json& input) {
  using nlohmann::json;
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}}})}}
      .dump();
}

std::string edit_turn(const std::string& old_string, const std::string& new_string) {
  return tool_turn("toolu_edit", "edit_file",
                   {{"path", "big.txt"}, {"old_string", old_string}, {"new_string", new_string}});
}

// The results the model was sent, by tool-use id: the text of each, and
// whether it was an error. Unused where the sanitizers skip the one test
// that reads them.
[[maybe_unused]] std::map<std::string, std::pair<std::string, bool>> tool_results(const std::vector<gateway::RecordedRequest>& requests) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (const auto& request : requests) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const auto& message : body["messages"]) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& block : message["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        std::string text;
        const auto& content = block["content"];
        if (content.is_string()) text = content.get<std::string>();
        if (content.is_array()) {
          for (const auto& part : content) text += part.value("text", "");
        }
        out[block.value("tool_use_id", "")] = {text, block.value("is_error", false)};
      }
    }
  }
  return out;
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

// A file larger than the address space the engine may take (standing in
// for one larger than free memory): the built `tarvik` under `prlimit --as`
// peeks at its head with read_file, is told a whole read is too much, and
// has write_file and edit_file refused; it lives to answer, and the file is
// as it was. The engine would end with std::bad_alloc on the first call had
// it read the file whole.
TEST(WorkspaceWritesRun, AFileLargerThanTheAddressSpaceGetsEveryFileToolAnAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  // 384 MiB under 256 MiB of address space: past what the engine may map,
  // and read whole (every line counted) quickly enough on a loaded core.
  constexpr off_t kSize = off_t{384} << 20;
  constexpr unsigned long long kAddressSpace = 256ull << 20;
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "ws";
  const fs::path file = ws / "huge.log";
  write(file, "one\ntwo\nthree\nfour\nfive\nsix\n");
  // Sparse: it takes no room, and the rest reads as zeros (one more line).
  ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  gateway.start(agent_test::replies_script({
      tool_turn("toolu_peek", "read_file", {{"path", "huge.log"}, {"limit", 5}}),
      tool_turn("toolu_whole", "read_file", {{"path", "huge.log"}}),
      tool_turn("toolu_write", "write_file", {{"path", "huge.log"}, {"content", "small\n"}}),
      tool_turn("toolu_edit", "edit_file", {{"path", "huge.log"}, {"old_string", "one"}, {"new_string", "ONE"}}),
      agent_test::text_reply("Done."),
  }));

  auto command = gateway.tarvik_command(TARVIK_EXE, {"prompt", "--dangerously-skip-permissions", "look"}, ws);
  command.argv.insert(command.argv.begin(), {"prlimit", "--as=" + std::to_string(kAddressSpace), "--"});
  auto result = support::run_process(command, {.deadline = std::chrono::seconds(110)});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, std::optional<int>(0)) << result->err;
  EXPECT_NE(result->out.find("Done."), std::string::npos) << result->out;

  const auto results = tool_results(gateway.model_requests());
  ASSERT_TRUE(results.contains("toolu_peek"));
  EXPECT_FALSE(results.at("toolu_peek").second) << results.at("toolu_peek").first;
  const auto peek = nlohmann::json::parse(results.at("toolu_peek").first, nullptr, false);
  ASSERT_TRUE(peek.is_object()) << results.at("toolu_peek").first;
  EXPECT_EQ(peek["file"]["content"], "one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(peek["file"]["numLines"], 5);
  EXPECT_EQ(peek["file"]["totalLines"], 7);

  const std::string size = std::to_string(kSize);
  const std::string bound = std::to_string(16u << 20);
  const std::pair<const char*, std::string> refusals[] = {
      // The zeros past the head are one line, longer than the bound alone.
      {"toolu_whole", "line 7 alone is more than " + bound +
                          " bytes (16 MiB), the most read_file returns; fewer lines cannot help, and no part of a "
                          "line is read"},
      {"toolu_write", "the file is " + size + " bytes, more than the " + bound +
                          " bytes (16 MiB) write_file holds of a file it changes; the file was left unchanged"},
      {"toolu_edit", "the file is " + size + " bytes, more than the " + bound +
                         " bytes (16 MiB) edit_file holds of a file it changes; the file was left unchanged"},
  };
  for (const auto& [id, text] : refusals) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(results.contains(id));
    EXPECT_EQ(results.at(id), std::make_pair(text, true));
  }

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  auto head = support::read_prefix_by_name(file, 64);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->bytes.substr(0, 28), "one\ntwo\nthree\nfour\nfive\nsix\n");
#endif
}

}  // namespace
