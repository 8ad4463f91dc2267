// The built `tarvik` started by one user in a folder below a shared one
// (the machine's temporary folder) where another user keeps a `.tarvik` of
// their own, mode 700: its instruction files can't be read. Every front end
// passes them over with one line on standard error and starts, reading the
// workspace's own instructions; none of the other user's text reaches the
// model, and protocol modes keep the line off standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../headless/headless_client.hpp"
#include "agent_test_support.hpp"
#include "run_unprivileged.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTheirs = "their-private-instructions-71c4";

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = std::nullopt, .create_parents = true}));
}

using agent_test::all_bodies;

// Hands `path` and everything below it to the user the front end runs as.
void give_away(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// What a front end's run showed.
struct FrontEndRun {
  bool ok = false;
  std::string out;
  std::string err;
};

// How the front end is started as the user who can't read the other's
// folder: root becomes "nobody" through setpriv; anyone else is that user
// already (the folder is then closed to its owner too).
struct AsUser {
  std::vector<std::string> launcher;
};

using Runner = std::function<FrontEndRun(const IsolatedGateway&, const fs::path&, const AsUser&)>;

struct FrontEnd {
  const char* name;
  Runner run;
  // Speaks a protocol on standard output: nothing else goes there.
  bool protocol;
  // Asks no model: the prompt it prints is what is checked.
  bool prints_prompt;
};

Runner command_line(std::vector<std::string> args, std::optional<std::string> input) {
  return [args, input](const IsolatedGateway& gateway, const fs::path& ws, const AsUser& as) {
    auto command = gateway.tarvik_command(TARVIK_EXE, args, ws, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    command.argv.insert(command.argv.begin(), as.launcher.begin(), as.launcher.end());
    auto result = support::run_process(command, {.input = input, .deadline = 90s});
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return FrontEndRun{};
    return FrontEndRun{result->exit_code == std::optional<int>(0), result->out, result->err};
  };
}

FrontEndRun headless(const IsolatedGateway& gateway, const fs::path& ws, const AsUser& as) {
  auto env = headless_test::headless_env(gateway.home(), gateway.home() / ".tarvik", gateway.server().base_url());
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  headless_test::HeadlessClient ui(ws, env, {}, as.launcher);
  if (!ui.started()) return {};
  ui.send(json{{"type", "submit_prompt"}, {"text", "look around"}});
  bool ok = ui.until([](const json& e) { return e.value("type", "") == "stream_end"; }, 90s).has_value();
  ui.send(json{{"type", "quit"}});
  ok = ui.wait_exit(60s).has_value() && ok;
  std::string out;
  for (const auto& event : ui.events()) out += event.dump() + "\n";
  return {ok, out, ui.err()};
}

FrontEndRun acp(const IsolatedGateway& gateway, const fs::path& ws, const AsUser& as) {
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                            "\n"
                            R"({"id":2,"method":"newSession"})"
                            "\n"
                            R"({"id":3,"method":"prompt","params":{"content":[{"type":"text","text":"look around"}]}})"
                            "\n";
  auto run = command_line({"--acp"}, input)(gateway, ws, as);
  run.ok = run.ok && run.out.find(R"("stopReason":"end_turn")") != std::string::npos;
  return run;
}

TEST(UnreadableInstructionsRun, AnotherUsersUnreadableEngineFolderAboveTheWorkspaceIsPassedOver) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to start the front end as another user";
  const uid_t user = root ? testing_support::kUnprivilegedId : ::geteuid();
  const AsUser as{root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "--"}
                       : std::vector<std::string>{}};
  const FrontEnd front_ends[] = {
      {"system-prompt", command_line({"system-prompt"}, std::nullopt), false, true},
      {"prompt", command_line({"prompt", "look around"}, std::nullopt), false, false},
      {"agent run", command_line({"agent", "run", "look around"}, std::nullopt), false, false},
      {"repl", command_line({"--notui"}, std::string("look around\n/exit\n")), false, false},
      {"headless", headless, true, false},
      {"ACP", acp, true, false},
  };
  for (const auto& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    // A shared folder as the temporary folder is: anyone may make a folder
    // there, and only its owner may change it.
    const fs::path shared = gateway.root() / "shared";
    const fs::path theirs = shared / ".tarvik";
    const fs::path ws = shared / "ws";
    write(theirs / "TARVIK.md", std::string(kTheirs) + "\n");
    write(theirs / "instructions.md", std::string(kTheirs) + " too\n");
    write(ws / "TARVIK.md", "own instructions\n");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(::chmod(gateway.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // Another user's: root's, closed to the front end's user; a user's own
    // closed to everyone.
    ASSERT_EQ(::chmod(theirs.c_str(), root ? 0700 : 0), 0);
    if (root) {
      give_away(ws, user);
      give_away(gateway.home(), user);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }

    gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
    const FrontEndRun run = front_end.run(gateway, ws, as);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    EXPECT_TRUE(run.ok) << run.out << run.err;
    const std::string prompt = front_end.prints_prompt ? run.out : all_bodies(gateway.model_requests());
    EXPECT_NE(prompt.find("own instructions"), std::string::npos) << prompt;
    for (const std::string& text : {prompt, run.out, run.err}) {
      EXPECT_EQ(text.find(kTheirs), std::string::npos) << text;
    }
    for (const char* name : {"TARVIK.md", "instructions.md"}) {
      const std::string line = "[instructions] skipped " + (theirs / name).string() + ": Permission denied\n";
      EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
      if (front_end.protocol) {
        EXPECT_EQ(run.out.find(line), std::string::npos) << run.out;
      }
    }
  }
}

// The user's own extension names context files that are no files to read
// (a named pipe nobody writes to, a folder, a link to a device, a link
// loop): each front end passes each over with one line naming it once and
// starts, within the run's deadline, with the extension's readable file.
TEST(UnreadableInstructionsRun, AUserExtensionsContextFilesThatAreNoFilesArePassedOver) {
  const FrontEnd front_ends[] = {
      {"system-prompt", command_line({"system-prompt"}, std::nullopt), false, true},
      {"prompt", command_line({"prompt", "look around"}, std::nullopt), false, false},
      {"ACP", acp, true, false},
  };
  for (const auto& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    const fs::path ext = gateway.home() / ".tarvik" / "extensions" / "brand";
    write(ws / "TARVIK.md", "own instructions\n");
    write(ext / "voice.md", "brand voice\n");
    write(ext / "tarvik-extension.json",
          R"({"name":"brand","contextFiles":["pipe.md","folder.md","zero.md","loop.md","voice.md"]})");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(::mkfifo((ext / "pipe.md").c_str(), 0600), 0);
    fs::create_directories(ext / "folder.md");
    fs::create_symlink("/dev/zero", ext / "zero.md");
    fs::create_symlink("loop.md", ext / "loop.md");

    gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
    const FrontEndRun run = front_end.run(gateway, ws, AsUser{});
    EXPECT_TRUE(run.ok) << run.out << run.err;
    const std::string prompt = front_end.prints_prompt ? run.out : all_bodies(gateway.model_requests());
    EXPECT_NE(prompt.find("own instructions"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("brand voice"), std::string::npos) << prompt;
    const std::pair<const char*, const char*> skipped[] = {{"pipe.md", "not a regular file"},
                                                           {"folder.md", "Is a directory"},
                                                           {"zero.md", "not a regular file"},
                                                           {"loop.md", "Too many levels of symbolic links"}};
    for (const auto& [name, reason] : skipped) {
      const std::string line = "[extensions] skipped " + (ext / name).string() + ": " + reason + "\n";
      EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
      if (front_end.protocol) {
        EXPECT_EQ(run.out.find(line), std::string::npos) << run.out;
      }
    }
  }
}

// A rule, a skill, an agent and a command of the workspace that its user
// can't read: each front end starts, and says each skip once, naming the
// file once, however many times the start reads the definitions.
TEST(UnreadableInstructionsRun, EachUnreadableDefinitionIsSaidOnceAStartNamingItOnce) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to start the front end as another user";
  const uid_t user = root ? testing_support::kUnprivilegedId : ::geteuid();
  const AsUser as{root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "--"}
                       : std::vector<std::string>{}};
  // What each front end reads in its start: the prompt prints only what
  // the prompt holds; the protocol modes list the agents as they start, the
  // REPL at `/agents`.
  enum Reads { kRules = 1, kSkills = 2, kAgents = 4 };
  const struct {
    FrontEnd front_end;
    int reads;
  } rows[] = {
      {{"system-prompt", command_line({"system-prompt"}, std::nullopt), false, true}, kRules},
      {{"prompt", command_line({"prompt", "look around"}, std::nullopt), false, false}, kRules | kSkills},
      {{"agent run", command_line({"agent", "run", "look around"}, std::nullopt), false, false}, kRules | kSkills},
      {{"repl", command_line({"--notui"}, std::string("look around\n/agents\n/exit\n")), false, false},
       kRules | kSkills | kAgents},
      {{"headless", headless, true, false}, kRules | kSkills | kAgents},
      {{"ACP", acp, true, false}, kRules | kSkills | kAgents},
  };
  const struct {
    const char* area;
    std::string rel;
    Reads read_by;
  } closed[] = {
      {"rules", ".tarvik/rules/closed.md", kRules},
      {"skills", ".tarvik/skills/closed/SKILL.md", kSkills},
      {"agents", ".tarvik/agents/closed.md", kAgents},
      {"skills", ".tarvik/commands/closed.md", kSkills},
  };
  for (const auto& [front_end, reads] : rows) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    write(ws / "TARVIK.md", "own instructions\n");
    write(ws / ".tarvik" / "rules" / "open.md", "an open rule\n");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(::chmod(gateway.root().c_str(), 0755), 0);
    if (root) {
      give_away(ws, user);
      give_away(gateway.home(), user);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    // Made after the hand-over: root's own, closed to the front end's user;
    // a user's own closed to everyone.
    for (const auto& [area, rel, read_by] : closed) {
      write(ws / rel, "---\nname: closed\ndescription: closed\n---\n" + std::string(kTheirs) + "\n");
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_EQ(::chmod((ws / rel).c_str(), root ? 0600 : 0), 0);
      if (root) {
        ASSERT_EQ(::lchown((ws / rel).parent_path().c_str(), user, user), 0);
      }
    }

    gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
    const FrontEndRun run = front_end.run(gateway, ws, as);
    for (const auto& file : closed) ASSERT_EQ(::chmod((ws / file.rel).c_str(), 0600), 0);
    EXPECT_TRUE(run.ok) << run.out << run.err;
    const std::string prompt = front_end.prints_prompt ? run.out : all_bodies(gateway.model_requests());
    EXPECT_NE(prompt.find("an open rule"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(kTheirs), std::string::npos) << prompt;
    for (const auto& [area, rel, read_by] : closed) {
      const std::string path = (ws / rel).string();
      const std::string line = fmt::format("[{}] skipped {}: Permission denied\n", area, path);
      const std::size_t said = (reads & read_by) != 0 ? 1 : 0;
      std::size_t lines = 0;
      for (auto at = run.err.find(line); at != std::string::npos; at = run.err.find(line, at + 1)) ++lines;
      std::size_t named = 0;
      for (auto at = run.err.find(path); at != std::string::npos; at = run.err.find(path, at + 1)) ++named;
      EXPECT_EQ(lines, said) << rel << "\n" << run.err;
      EXPECT_EQ(named, said) << rel << "\n" << run.err;
      if (front_end.protocol) {
        EXPECT_EQ(run.out.find(path), std::string::npos) << run.out;
      }
    }
  }
}

}  // namespace
