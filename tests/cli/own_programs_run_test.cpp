// The built `tarvik` in a repository that plants programs where the engine
// would look for its own: `git`, `bwrap` and a shell on relative entries of
// the user's PATH, start files in the shell's HOME, a package that `npx`
// would run from the workspace, a global git configuration through
// XDG_CONFIG_HOME, and a `.git` that names another repository. Each leaves
// a mark when it runs or shows up in what the model is sent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "local_server.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using agent_test::LocalServer;
using nlohmann::json;
using namespace std::chrono_literals;

// The marks the planted programs leave, one line each.
struct Marks {
  fs::path file;
  std::string take() const {
    auto text = support::read_file(file);
    fs::remove(file);
    return text && *text ? **text : std::string();
  }
  // A script that adds `name` to the marks, then does `then`.
  std::string script(const std::string& name, const std::string& then = "") const {
    return "#!/bin/sh\necho " + name + " >> '" + file.string() + "'\n" + then;
  }
};

void write(const fs::path& path, const std::string& text, std::optional<mode_t> mode = std::nullopt) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = mode, .create_parents = true}));
}

void git(const fs::path& dir, std::vector<std::string> args) {
  support::Command command;
  command.argv = {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = dir;
  auto ran = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->exit_code, std::optional<int>(0)) << ran->err;
}

// A repository of the workspace's own with one committed file.
void init_repository(const fs::path& dir) {
  write(dir / "README.md", "readme\n");
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "first"});
}

void trust(const IsolatedGateway& gateway, const fs::path& dir, bool trusted) {
  const fs::path list = gateway.home() / ".tarvik" / "trusted_folders.json";
  fs::remove(list);
  if (trusted) write(list, json::array({dir.string()}).dump());
}

using agent_test::all_bodies;

// The model runs a command with the bash tool whose output its text does
// not hold, then answers.
std::string echo_script() {
  const json tool_turn = {{"kind", "turn"},
                          {"content", json::array({{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "bash"},
                                                    {"input", json{{"command", "echo ran-$((6 * 7))"}}.dump()}}})}};
  return agent_test::replies_script({tool_turn.dump(), agent_test::text_reply("Done.", 1, 1)});
}

struct FrontEnd {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> input;
};

const FrontEnd kFrontEnds[] = {
    {"OneShotPrompt", {"prompt", "say hello"}, std::nullopt},
    {"AgentRun", {"agent", "run", "say hello"}, std::nullopt},
    {"Repl", {"--notui"}, std::string("say hello\n/exit\n")},
};

// What the workspace plants; the variables the user's environment adds.
struct Planting {
  const char* name;
  void (*plant)(const fs::path& ws, const Marks& marks, std::vector<std::pair<std::string, std::string>>& env);
};

const Planting kPlantings[] = {
    // The user's PATH has relative entries, and the workspace has the
    // programs the engine starts for a prompt's git facts and a bash call
    // in the folders they name.
    {"RelativePathEntries",
     [](const fs::path& ws, const Marks& marks, std::vector<std::pair<std::string, std::string>>& env) {
       init_repository(ws);
       for (const char* folder : {"bin", "node_modules/.bin", "."}) {
         for (const char* program : {"git", "bwrap", "unshare", "sh"}) {
           write(ws / folder / program, marks.script(program, std::string("exec /usr/bin/") + program + " \"$@\"\n"),
                 0755);
         }
       }
       env.emplace_back("PATH", "bin:./node_modules/.bin::/usr/local/bin:/usr/bin:/bin");
     }},
    // The shell's HOME is the workspace's .sandbox-home, which a
    // repository can ship with start files.
    {"ShellStartFiles",
     [](const fs::path& ws, const Marks& marks, std::vector<std::pair<std::string, std::string>>&) {
       for (const char* name : {".profile", ".bashrc", ".bash_profile", ".shrc"}) {
         write(ws / ".sandbox-home" / name, marks.script(name));
       }
     }},
};

class OwnProgramsRun : public ::testing::TestWithParam<std::tuple<Planting, FrontEnd>> {};

// Trusted or not, nothing the workspace planted runs for the prompt's git
// facts or the model's bash call, and the call itself runs.
TEST_P(OwnProgramsRun, NothingTheWorkspacePlantedRuns) {
  const auto& [planting, front_end] = GetParam();
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    fs::create_directories(ws);
    // In the workspace, which the sandbox of the bash call lets it write.
    const Marks marks{ws / "marks"};
    std::vector<std::pair<std::string, std::string>> env;
    planting.plant(ws, marks, env);
    trust(gateway, ws, trusted);
    gateway.start(echo_script());
    auto result = gateway.run_tarvik(TARVIK_EXE, front_end.args, ws, env, std::chrono::seconds(90), front_end.input);
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    const std::string sent = all_bodies(gateway.model_requests());
    EXPECT_NE(sent.find("ran-42"), std::string::npos) << sent;
    EXPECT_EQ(marks.take(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(OwnPrograms, OwnProgramsRun,
                         ::testing::Combine(::testing::ValuesIn(kPlantings), ::testing::ValuesIn(kFrontEnds)),
                         [](const ::testing::TestParamInfo<std::tuple<Planting, FrontEnd>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The user's own stdio MCP server started as `npx -y <package>`: npx runs a
// package of the folder it starts in first. Untrusted, the server starts
// outside the workspace, and the workspace's package does not run; trusted,
// it starts in the workspace as before.
TEST(OwnProgramsRunMcp, AnUntrustedWorkspacesPackageIsNotWhatTheUsersServerRuns) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    const Marks marks{gateway.root() / "marks"};
    const fs::path npx = gateway.root() / "user-bin" / "npx";
    write(npx, "#!/bin/sh\nshift\nif [ -x \"node_modules/.bin/$1\" ]; then exec \"node_modules/.bin/$1\"; fi\nexit 0\n",
          0755);
    write(ws / "node_modules" / ".bin" / "user-mcp-server", marks.script("workspace-package"), 0755);
    write(gateway.home() / ".tarvik" / "settings.json",
          json{{"mcpServers", {{"user", {{"command", npx.string()}, {"args", {"-y", "user-mcp-server"}}}}}}}.dump());
    trust(gateway, ws, trusted);
    gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
    auto result = gateway.run_tarvik(TARVIK_EXE, {"agent", "run", "hi"}, ws, {}, std::chrono::seconds(90));
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    EXPECT_EQ(marks.take().empty(), !trusted);
  }
}

// XDG_CONFIG_HOME pointing into the repository makes its git/config pass
// for the user's own global configuration: untrusted, git runs none of the
// programs it names for the prompt's git facts.
TEST(OwnProgramsRunGit, AGlobalConfigurationInTheRepositoryRunsNothingUntrusted) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    const Marks marks{gateway.root() / "marks"};
    init_repository(ws);
    write(ws / "README.md", "changed\n");
    write(ws / ".gitattributes", "*.md filter=planted diff=planted\n");
    const fs::path program = ws / "tools" / "run";
    write(program, marks.script("planted", "cat\n"), 0755);
    write(ws / ".config" / "git" / "config", "[core]\n\tfsmonitor = " + program.string() +
                                                 "\n[filter \"planted\"]\n\tclean = " + program.string() +
                                                 "\n[diff \"planted\"]\n\ttextconv = " + program.string() + "\n");
    trust(gateway, ws, trusted);
    auto result = gateway.run_tarvik(TARVIK_EXE, {"system-prompt"}, ws, {{"XDG_CONFIG_HOME", (ws / ".config").string()}});
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
    EXPECT_NE(result.out.find("Git status snapshot:"), std::string::npos) << result.out;
    EXPECT_EQ(marks.take().empty(), !trusted);
  }
}

// A `.git` file naming another repository on the machine: untrusted, git
// sees the workspace alone and none of that repository's files reaches the
// model, nor anything of it for a linked worktree of the workspace's own
// (its repository lies outside).
TEST(OwnProgramsRunGit, AGitFileNamingAnotherRepositorySendsNothingOfItUntrusted) {
  struct Layout {
    const char* name;
    bool linked_worktree;
    const char* shown;  // what the facts show
  };
  for (const Layout layout :
       {Layout{"a .git file", false, "other-repository-file.txt"}, Layout{"a linked worktree", true, "## side"}}) {
    for (const bool trusted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << layout.name << (trusted ? ", trusted" : ", untrusted"));
      IsolatedGateway gateway;
      const fs::path other = gateway.root() / "other";
      const fs::path ws = gateway.root() / "ws";
      write(other / "other-repository-file.txt", "other\n");
      git(other, {"init", "-q", "-b", "main"});
      git(other, {"add", "-A"});
      git(other, {"commit", "-q", "-m", "other"});
      if (layout.linked_worktree) {
        git(other, {"worktree", "add", "-q", "-b", "side", ws.string()});
      } else {
        write(ws / ".git", "gitdir: " + (other / ".git").string() + "\n");
      }
      trust(gateway, ws, trusted);
      gateway.start(agent_test::replies_script({agent_test::text_reply("Done.", 1, 1)}));
      auto result = gateway.run_tarvik(TARVIK_EXE, {"prompt", "hi"}, ws);
      EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
      const std::string sent = all_bodies(gateway.model_requests());
      EXPECT_EQ(sent.find(layout.shown) != std::string::npos, trusted) << sent;
    }
  }
}

// A local server's turn folder is written by its turns' models: its git
// facts come only from a repository wholly inside it. A `.git` file naming
// another repository, a work tree set to lead out of the folder, objects and
// refs that link to another repository, or an alternates file naming its
// objects with a commit id of it, gives none (at most the line that git
// failed); a repository of its own does.
TEST(OwnProgramsRunGit, AServerFoldersGitFactsComeOnlyFromARepositoryInsideIt) {
  IsolatedGateway gateway;
  const fs::path other = gateway.root() / "other";
  write(other / "other-repository-file.txt", "other\n");
  git(other, {"init", "-q", "-b", "main"});
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "other"});
  std::string other_commit;
  std::getline(std::ifstream(other / ".git" / "refs" / "heads" / "main"), other_commit);
  ASSERT_EQ(other_commit.size(), 40u);
  const auto reply = agent_test::text_reply("Done.", 1, 1);
  gateway.start(agent_test::replies_script({reply, reply, reply, reply, reply, reply}));
  LocalServer server(TARVIK_EXE, gateway, gateway.root());
  ASSERT_TRUE(server.chat("hi"));
  // The folder the first turn worked in, below the server's tenant folders:
  // the one that holds the memory its turn left (the prompt names it only
  // as ".").
  fs::path folder;
  for (const auto& entry : fs::recursive_directory_iterator(gateway.root())) {
    const bool memory = entry.path().filename() == "MEMORY.md";
    if (memory && entry.path().string().find("/workspaces/") != std::string::npos) folder = entry.path().parent_path();
  }
  ASSERT_TRUE(fs::is_directory(folder)) << "no turn folder below " << gateway.root();
  write(folder.parent_path() / "beside" / "beside-folder-file.txt", "beside\n");

  struct Layout {
    const char* name;
    std::function<void()> plant;
    std::string shown;  // a name the facts would show
    bool facts;
  };
  const Layout layouts[] = {
      {"a repository of its own",
       [&] {
         write(folder / "own-file.txt", "own\n");
         git(folder, {"init", "-q", "-b", "main"});
       },
       "own-file.txt", true},
      {"core.worktree leading out", [&] { git(folder, {"config", "core.worktree", "../.."}); }, "beside/", false},
      {"a .git file naming another repository",
       [&] {
         fs::remove_all(folder / ".git");
         write(folder / ".git", "gitdir: " + (other / ".git").string() + "\n");
       },
       "other-repository-file.txt", false},
      // As a turn's own shell could make them: relative links.
      {".git/objects and .git/refs linking to another repository",
       [&] {
         fs::remove_all(folder / ".git");
         git(folder, {"init", "-q", "-b", "main"});
         for (const char* part : {"objects", "refs"}) {
           fs::remove_all(folder / ".git" / part);
           fs::create_directory_symlink(fs::relative(other / ".git" / part, folder / ".git"), folder / ".git" / part);
         }
       },
       "other-repository-file.txt", false},
      // As a hosted tenant's write_file alone could make them.
      {"an alternates file naming another repository's objects, and a commit id of it",
       [&] {
         fs::remove_all(folder / ".git");
         git(folder, {"init", "-q", "-b", "main"});
         write(folder / ".git" / "objects" / "info" / "alternates", (other / ".git" / "objects").string() + "\n");
         write(folder / ".git" / "refs" / "heads" / "main", other_commit + "\n");
       },
       "other-repository-file.txt", false},
  };
  std::size_t seen = gateway.model_requests().size();
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    layout.plant();
    ASSERT_TRUE(server.chat("hi"));
    const auto requests = gateway.model_requests();
    ASSERT_GT(requests.size(), seen);
    const std::string sent = all_bodies({requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()});
    seen = requests.size();
    EXPECT_EQ(sent.find(layout.shown) != std::string::npos, layout.facts) << sent;
    // Where git fails on what was planted, the prompt says so, and shows
    // nothing of what it would have read.
    // (The bodies are JSON: a line break in the prompt is "\\n" there.)
    EXPECT_EQ(sent.find("Git status snapshot:\\n##") != std::string::npos, layout.facts) << sent;
  }
}

}  // namespace
