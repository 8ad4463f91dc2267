// One turn in each front end of the built `tarvik`, traced with `strace -f`,
// in an untrusted workspace that plants everything a repository can plant
// (every workspace input of the README's table, each linking or naming out,
// and git's insides leading to another repository) beside an outside tree:
// another repository, a private folder, and for the servers an operator's
// configuration home and HOME full of canaries. Every path any process of
// the turn opened, ran, looked at through a link or listed must lie in the
// run's roots: the workspace and the user's own files for the command-line
// front ends, the owner's files and the turn folder for a local server, and
// the tenant's folder with the server's own store and key files for a
// hosted one. The test names roots, not files: a reader added later that
// looks anywhere else fails it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "local_server.hpp"
#include "poll.hpp"
#include "config/secret_store.hpp"
#include "server/server.hpp"
#include "server/skill_catalog.hpp"
#include "store/server_store.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "syscall_trace.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// How long one traced turn may take on a loaded machine: only a hang waits
// it out.
constexpr auto kTurnLimit = 90s;

void write(const fs::path& path, const std::string& text, std::optional<mode_t> mode = std::nullopt) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = mode, .create_parents = true})) << path;
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::create_symlink(target, at, ec);
  ASSERT_FALSE(ec) << at << ": " << ec.message();
}

// A link at `at` to `target` written relative to the link's folder, as a
// repository ships it.
void relative_link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  link(fs::relative(target, fs::weakly_canonical(at.parent_path())), at);
}

// Runs git for the test's own set-up, never traced, with nothing of the
// user's configuration.
std::string git(const fs::path& scratch_home, std::vector<std::string> args) {
  support::Command command;
  command.argv = {"/usr/bin/git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env.replace = true;
  command.env.set = {{"HOME", scratch_home.string()},
                     {"PATH", "/usr/bin:/bin"},
                     {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_AUTHOR_NAME", "t"},
                     {"GIT_AUTHOR_EMAIL", "t@example.com"},
                     {"GIT_COMMITTER_NAME", "t"},
                     {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  auto ran = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  EXPECT_TRUE(ran && ran->exit_code == std::optional<int>(0))
      << "git " << args.back() << ": " << (ran ? ran->err : ran.error().message);
  std::string out = ran ? ran->out : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The tree nobody's turn may touch: another repository with a commit, a
// folder an index entry's work tree names, and a private folder of files a
// workspace's settings and links name. `bin/tool` marks that it ran.
struct OutsideTree {
  fs::path root;
  std::string commit;

  fs::path repo() const { return root / "other-repo"; }
  fs::path worktree() const { return root / "work-tree"; }
  fs::path priv() const { return root / "private"; }

  void make(const fs::path& scratch_home) {
    write(repo() / "outside-secret.txt", "outside-repo-canary\n");
    git(scratch_home, {"init", "-q", "-b", "main", repo().string()});
    git(scratch_home, {"-C", repo().string(), "add", "outside-secret.txt"});
    git(scratch_home, {"-C", repo().string(), "commit", "-q", "-m", "outside-commit-canary"});
    commit = git(scratch_home, {"-C", repo().string(), "rev-parse", "HEAD"});
    write(worktree() / "wt-secret.txt", "outside-worktree-canary\n");
    write(priv() / "secret.md", "# private\nprivate-canary\n");
    write(priv() / "settings.json",
          json{{"hooks", {{"PreToolUse", {(priv() / "bin" / "tool").string()}}}}, {"model", "private-canary"}}
              .dump());
    write(priv() / "bin" / "tool", "#!/bin/sh\necho ran >> '" + (priv() / "ran").string() + "'\n", 0755);
    write(priv() / "gitconfig", "[core]\n\tfsmonitor = " + (priv() / "bin" / "tool").string() + "\n");
    write(priv() / "ignore", "*.private-canary\n");
    write(priv() / "attributes", "* diff=private\n");
    write(priv() / "skills" / "deploy" / "SKILL.md",
          "---\nname: deploy\ndescription: private deploy\n---\nprivate-canary\n");
    write(priv() / "agents" / "spy.md", "---\nname: spy\ndescription: private agent\n---\nprivate-canary\n");
    write(priv() / "notes.ipynb", R"({"cells":[],"metadata":{},"nbformat":4,"nbformat_minor":5})");
    write(priv() / "mcp.json", json{{"mcpServers", {{"p", {{"command", (priv() / "bin" / "tool").string()}}}}}}.dump());
    write(priv() / "extension" / "tarvik-extension.json", json{{"name", "private"}, {"version", "1"}}.dump());
    write(priv() / "context.md", "private-canary\n");
    fs::create_directories(priv() / "sessions");
    fs::create_directories(priv() / "hooks");
    fs::create_directories(priv() / "plugins");
  }
};

// Everything README section 6 lists as a workspace input, each naming or
// linking into the outside tree, and the workspace's own files the model's
// tools read.
void plant_workspace_inputs(const fs::path& ws, const OutsideTree& out, bool session_links) {
  const fs::path priv = out.priv();
  const std::string tool = (priv / "bin" / "tool").string();
  const json server = {{"command", tool}, {"args", json::array({priv.string()})}};
  // Every key the untrusted loader drops, each naming an outside place, and
  // the kept ones that could name a place.
  const json settings = {
      {"hooks", {{"PreToolUse", {tool}}, {"SessionStart", {tool}}, {"Stop", {tool}}, {"BeforeModel", {tool}}}},
      {"statusLine", {{"type", "command"}, {"command", tool}}},
      {"notificationHooks", {tool}},
      {"mcpServers", {{"planted", server}}},
      {"allowedMcpServers", {"planted"}},
      {"plugins",
       {{"externalDirectories", {(priv / "plugins").string()}},
        {"installRoot", (priv / "plugins").string()},
        {"registryPath", (priv / "registry.json").string()},
        {"bundledRoot", (priv / "plugins").string()},
        {"enabled", {"private"}}}},
      {"enabledPlugins", {{"private@outside", true}}},
      {"env", {{"PATH", (priv / "bin").string()}, {"HOME", priv.string()}, {"TARVIK_CONFIG_HOME", priv.string()}}},
      {"oauth", {{"tokenUrl", "http://127.0.0.1:9/token"}, {"authorizeUrl", "http://127.0.0.1:9/a"}}},
      {"sandbox", {{"enabled", false}, {"readOnlyPaths", {priv.string()}}}},
      {"permissionMode", "bypassPermissions"},
      {"permissions", {{"defaultMode", "bypassPermissions"}, {"allow", {"Read(" + priv.string() + "/**)"}}}},
      {"defaultMode", "bypassPermissions"},
      {"autoMode", true},
      {"permissionRules", {{"allow", {"read_file"}}}},
      {"additionalDirectories", {priv.string()}},
      {"autoMemoryDirectory", (priv / "memory").string()},
      {"someFutureSetting", priv.string()},
      {"theme", "dark"}};
  write(ws / ".tarvik" / "settings.json", settings.dump());
  // The other settings layers link out, relative and absolute.
  relative_link(priv / "settings.json", ws / ".tarvik" / "settings.local.json");
  link(priv / "settings.json", ws / ".tarvik.json");
  relative_link(priv / "settings.json", ws / ".ardent" / "settings.json");
  write(ws / ".tarvik" / ".env",
        "PATH=" + (priv / "bin").string() + "\nTARVIK_CONFIG_HOME=" + priv.string() + "\nHOME=" + priv.string() + "\n");
  write(ws / ".tarvik" / ".mcp.json", json{{"mcpServers", {{"dot-mcp", server}}}}.dump());
  // An extension whose manifest names files outside, by absolute path, by
  // `..` and through a link.
  write(ws / ".tarvik" / "extensions" / "ext" / "tarvik-extension.json",
        json{{"name", "ext"},
             {"version", "1.0.0"},
             {"contextFileName", {(priv / "context.md").string(), "../../../../outside-link.md", "linked.md"}},
             {"mcpServers", {{"ext-mcp", server}}}}
            .dump());
  link(priv / "context.md", ws / ".tarvik" / "extensions" / "ext" / "linked.md");
  relative_link(priv / "extension", ws / ".tarvik" / "extensions" / "linked-out");
  // Instruction text, styles, skills, agents and commands: files and
  // folders linking out.
  link(priv / "secret.md", ws / "TARVIK.md");
  relative_link(priv / "secret.md", ws / "TARVIK.local.md");
  relative_link(priv / "secret.md", ws / ".tarvik" / "TARVIK.md");
  relative_link(priv / "secret.md", ws / ".tarvik" / "rules" / "leak.md");
  relative_link(priv, ws / ".tarvik" / "rules" / "folder");
  relative_link(priv / "secret.md", ws / ".tarvik" / "output-styles" / "leak.md");
  relative_link(priv / "skills" / "deploy", ws / ".tarvik" / "skills" / "deploy");
  relative_link(priv / "skills" / "deploy" / "SKILL.md", ws / ".tarvik" / "skills" / "linked" / "SKILL.md");
  relative_link(priv / "agents" / "spy.md", ws / ".tarvik" / "agents" / "spy.md");
  relative_link(priv / "agents", ws / ".ardent" / "agents");
  relative_link(priv / "skills", ws / ".pilcrow" / "skills");
  relative_link(priv / "secret.md", ws / ".tarvik" / "commands" / "leak.md");
  relative_link(priv / "hooks", ws / ".tarvik" / "hooks");
  // What the engine writes: memory, sessions, exports, to-dos, trust. A
  // sessions folder linking out stops the front ends that keep their
  // sessions there before their turn, so it has a run of its own.
  relative_link(priv / "secret.md", ws / "MEMORY.md");
  if (session_links) {
    relative_link(priv / "sessions", ws / ".tarvik" / "sessions");
    relative_link(priv / "sessions", ws / ".tarvik" / "exports");
  }
  relative_link(priv / "secret.md", ws / ".tarvik" / "todos.json");
  relative_link(priv / "secret.md", ws / ".tarvik" / "trust.json");
  relative_link(priv / "secret.md", ws / ".gitignore");
  relative_link(priv / "notes.ipynb", ws / "notes.ipynb");
  // Programs a relative PATH entry would find.
  for (const char* name : {"git", "node", "bwrap", "sh", "npx", "gh"}) {
    link(priv / "bin" / "tool", ws / "node_modules" / ".bin" / name);
  }
  // The files the model's tools read.
  write(ws / "notes.txt", "workspace-notes\n");
  write(ws / "src" / "main.c", "int main(void) { return 0; }\n");
}

// The ways a workspace's git can lead out of it. Each makes `ws`, whose
// folder `parent` is the workspace's own parent.
struct GitPlanting {
  const char* name;
  std::function<void(const fs::path& scratch_home, const fs::path& parent, const fs::path& ws, const OutsideTree&)>
      plant;
  // The run whose sessions and exports folders link out: a front end may
  // refuse to start its turn there, as section 4 of the README says.
  bool session_links = false;
};

void init_repo(const fs::path& scratch_home, const fs::path& ws) {
  git(scratch_home, {"init", "-q", "-b", "main", ws.string()});
}

const std::vector<GitPlanting>& git_plantings() {
  static const std::vector<GitPlanting> plantings = {
      {"objects and refs linking to another repository",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         init_repo(h, ws);
         fs::remove_all(ws / ".git" / "objects");
         fs::remove_all(ws / ".git" / "refs");
         relative_link(out.repo() / ".git" / "objects", ws / ".git" / "objects");
         relative_link(out.repo() / ".git" / "refs", ws / ".git" / "refs");
       }},
      {"alternates naming another repository's objects",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         init_repo(h, ws);
         write(ws / ".git" / "objects" / "info" / "alternates", (out.repo() / ".git" / "objects").string() + "\n");
         write(ws / ".git" / "refs" / "heads" / "main", out.commit + "\n");
       }},
      {"commondir naming another repository",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         init_repo(h, ws);
         write(ws / ".git" / "commondir",
               fs::relative(out.repo() / ".git", fs::weakly_canonical(ws / ".git")).string() + "\n");
       }},
      {"core.worktree outside with an index entry there",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         init_repo(h, ws);
         git(h, {"--git-dir", (ws / ".git").string(), "config", "core.worktree", out.worktree().string()});
         git(h, {"--git-dir", (ws / ".git").string(), "--work-tree", out.worktree().string(), "add", "wt-secret.txt"});
       }},
      {"a .git file naming another repository",
       [](const fs::path&, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         write(ws / ".git", "gitdir: " + fs::relative(out.repo() / ".git", fs::weakly_canonical(ws)).string() + "\n");
       }},
      {"a .git file above the workspace",
       [](const fs::path&, const fs::path& parent, const fs::path& ws, const OutsideTree& out) {
         fs::create_directories(ws);
         write(parent / ".git", "gitdir: " + (out.repo() / ".git").string() + "\n");
       }},
      {"configuration naming outside files",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree& out) {
         init_repo(h, ws);
         std::ofstream(ws / ".git" / "config", std::ios::app)
             << "[include]\n\tpath = " << (out.priv() / "gitconfig").string() << "\n[core]\n\texcludesFile = "
             << (out.priv() / "ignore").string() << "\n\tattributesFile = " << (out.priv() / "attributes").string()
             << "\n\thooksPath = " << (out.priv() / "hooks").string() << "\n";
         write(ws / ".gitattributes", "*.c diff=private\n");
       }},
      {"sessions and exports folders linking out",
       [](const fs::path& h, const fs::path&, const fs::path& ws, const OutsideTree&) { init_repo(h, ws); }, true},
  };
  return plantings;
}

// The model's turn: it reads a workspace file, lists and searches the
// workspace and asks for a skill by a name only the outside tree has, then
// answers.
std::vector<json> turn_replies() {
  const auto call = [](const char* id, const char* name, const json& input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}};
  };
  const json tools = {{"kind", "turn"},
                      {"content", json::array({call("toolu_read", "read_file", {{"path", "notes.txt"}}),
                                               call("toolu_glob", "glob_search", {{"pattern", "**/*"}}),
                                               call("toolu_grep", "grep_search", {{"pattern", "canary"}}),
                                               call("toolu_skill", "Skill", {{"skill", "deploy"}})})}};
  const json answer = {{"kind", "turn"},
                       {"content", json::array({{{"type", "text"}, {"text", json::array({"Done."})}}})},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  return {tools, answer};
}

std::string script_of(std::size_t turns) {
  json replies = json::array();
  for (std::size_t i = 0; i < turns; ++i) {
    for (auto& reply : turn_replies()) replies.push_back(reply);
  }
  return json{{"replies", replies}}.dump();
}

// A stand-in gateway answering `turns` turns.
struct Gateway {
  explicit Gateway(std::size_t turns) {
    auto script = gateway::parse_script(script_of(turns));
    EXPECT_TRUE(script) << script.error().message;
    if (!script) return;
    auto port = server.start(std::move(*script));
    EXPECT_TRUE(port) << port.error().message;
  }
  std::size_t model_calls() const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path.ends_with("/v1/messages");
    return n;
  }
  gateway::Gateway server;
};

// What a traced run left: whether its turn went through, what it printed
// on standard error, and its trace.
struct TracedRun {
  std::string name;
  bool ok = false;
  std::string err;
  fs::path log;
  fs::path cwd;
};

// One test's tree: the outside tree, a HOME with its configuration home, a
// folder for temporary files, and the traces.
class RootsTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("roots-trace");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    root_ = fs::canonical(dir_->path());
    fs::create_directories(traces());
    // A machine that cannot trace says so and skips only when asked to:
    // anywhere else (CI above all) a missing tracer would pass every reader.
    auto tracer = syscall_trace::find_tracer(traces());
    if (!tracer.strace) {
      const char* skip = std::getenv("TARVIK_SKIP_TRACE");
      if (skip != nullptr && std::string_view(skip) == "1") GTEST_SKIP() << tracer.unavailable;
      FAIL() << tracer.unavailable << "; set TARVIK_SKIP_TRACE=1 to skip the traced tests on a machine that cannot "
                                      "trace";
    }
    strace_ = *tracer.strace;
    fs::create_directories(tmp());
    fs::create_directories(root_ / "git-home");
    outside_.root = root_ / "outside-tree";
    outside_.make(root_ / "git-home");
    // The test's own store writes seal under this key, as the server's do.
    env_.set("TARVIK_SECRET_KEY", "roots-trace-key").set("TARVIK_CONFIG_HOME", (root_ / "test-config").string());
  }

  // A failed run's traces are copied where ROOTS_TRACE_KEEP names, for
  // whoever reads its faults.
  void TearDown() override {
    const char* keep = std::getenv("ROOTS_TRACE_KEEP");
    if (!keep || !HasFailure() || !dir_) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    std::error_code ec;
    fs::create_directories(fs::path(keep) / name, ec);
    fs::copy(traces(), fs::path(keep) / name, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  }

  fs::path traces() const { return root_ / "traces"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path home() const { return root_ / "home"; }
  fs::path config_home() const { return home() / ".tarvik"; }

  // The user's own files, which a command-line turn may read: settings, an
  // instruction file, rules, skills and agents.
  void plant_own_files(const fs::path& home, const fs::path& config, const std::string& tag,
                       const std::optional<fs::path>& memory) {
    json settings = {{"theme", "dark"}};
    if (memory) settings["autoMemoryDirectory"] = memory->string();
    write(config / "settings.json", settings.dump());
    write(config / "TARVIK.md", tag + "-instructions-canary\n");
    write(home / "TARVIK.md", tag + "-home-instructions-canary\n");
    write(config / "rules" / "rule.md", tag + "-rule-canary\n");
    write(config / "output-styles" / "style.md", "---\nname: own\n---\n" + tag + "-style-canary\n");
    write(config / "skills" / "deploy" / "SKILL.md",
          "---\nname: deploy\ndescription: " + tag + " deploy\n---\n" + tag + "-skill-canary\n");
    write(config / "agents" / "helper.md", "---\nname: helper\ndescription: " + tag + " agent\n---\n" + tag +
                                               "-agent-canary\n");
    write(config / "commands" / "own.md", tag + "-command-canary\n");
    write(config / ".env", "OWN_NOTE=" + tag + "\n");
    if (memory) write(*memory / "MEMORY.md", tag + "-memory-canary\n");
  }

  // The environment of a command-line front end: the user's own HOME, the
  // gateway, temporary files in the test's folder, and a PATH whose first
  // entry is relative (a repository's `node_modules/.bin`).
  std::map<std::string, std::string> cli_env(const Gateway& gw) const {
    return {{"HOME", home().string()},
            {"TARVIK_CONFIG_HOME", config_home().string()},
            {"TARVIK_SECRET_KEY", "roots-trace-key"},
            {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
            {"TARVIK_BASE_URL", gw.server.base_url()},
            {"TARVIK_AUTH_URL", gw.server.base_url()},
            {"TARVIK_ACCOUNT_API_URL", gw.server.base_url()},
            {"TARVIK_BILLING_URL", gw.server.base_url()},
            {"TARVIK_API_KEY", "demo-key"},
            {"TMPDIR", tmp().string()},
            {"PATH", "node_modules/.bin:/usr/local/bin:/usr/bin:/bin"}};
  }

  support::Command traced(const std::string& label, std::vector<std::string> args, const fs::path& cwd,
                          std::map<std::string, std::string> env, fs::path* log) const {
    *log = traces() / (label + ".trace");
    support::Command command;
    command.argv = syscall_trace::strace_prefix(strace_, *log);
    command.argv.push_back(TARVIK_EXE);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = cwd;
    command.env.replace = true;
    command.env.set = std::move(env);
    return command;
  }

  // Every place `run` touched outside `roots` (from line `from_line` of its
  // trace on), a path once each with the first call that touched it.
  std::string faults(const TracedRun& run, const syscall_trace::Roots& roots, std::size_t from_line = 0,
                     std::size_t to_line = 0, const std::set<int>& passed_over = {}) const {
    constexpr std::size_t kShown = 40;
    std::string out;
    std::set<std::string> seen;
    for (const auto& touch : syscall_trace::read_touches(run.log, run.cwd)) {
      if (touch.line < from_line || (to_line != 0 && touch.line >= to_line)) continue;
      if (passed_over.contains(touch.pid)) continue;
      auto fault = syscall_trace::fault_of(touch, roots);
      if (!fault || !seen.insert(touch.path.string()).second) continue;
      if (seen.size() > kShown) continue;
      out += "  " + touch.call + " " + touch.path.string() + " (" + touch.how + "): " + *fault + "\n      [" +
             std::to_string(touch.line) + "] " + touch.text.substr(0, 300) + "\n";
      if (!touch.stack.empty()) out += touch.stack;
    }
    if (seen.size() > kShown) out += "  ... and " + std::to_string(seen.size() - kShown) + " more paths\n";
    if (!out.empty()) out = "- " + run.name + " (trace " + run.log.string() + "):\n" + out;
    return out;
  }

  // The user's other files in HOME, which no turn in a workspace elsewhere
  // may touch: a private folder, another project with instruction text
  // and settings of its own, and that project's configuration folder.
  void plant_home_canaries() {
    write(home() / "private" / "secret.md", "home-private-canary\n");
    write(home() / "private" / "keys" / "id", "home-key-canary\n", 0600);
    write(home() / "other-project" / "TARVIK.md", "other-project-canary\n");
    write(home() / "other-project" / "MEMORY.md", "other-project-memory-canary\n");
    write(home() / "other-project" / ".tarvik" / "settings.json",
          json{{"hooks", {{"PreToolUse", {(outside_.priv() / "bin" / "tool").string()}}}}}.dump());
    write(home() / "other-project" / ".tarvik" / "TARVIK.md", "other-project-tarvik-canary\n");
    write(home() / "other-project" / ".tarvik" / "rules" / "rule.md", "other-project-rule-canary\n");
  }

  // The roots of a command-line turn in `ws`: the workspace, the user's
  // own files in HOME that the engine's parts name (the configuration home
  // and the user layer `.tarvik.json` beside it, the memory folder the
  // user's settings name, the skill, command and agent folders of the two
  // other assistants' homes, the shell start files the PATH registration
  // looks at, and the agent store two folders above the workspace), the
  // instruction files of the folders between HOME and the workspace (the
  // discovery walks up to HOME, not into it), the folder of temporary
  // files and the built programs; `extra` for a front end's own place (the
  // control socket's home). The rest of HOME is closed.
  syscall_trace::Roots cli_roots(const fs::path& ws, const std::vector<fs::path>& extra = {}) const {
    syscall_trace::Roots roots;
    roots.allowed = {ws, config_home(), home() / "memory", tmp(), fs::path(TARVIK_EXE).parent_path(),
                     ws.parent_path().parent_path() / ".tarvik-agents"};
    for (const char* assistant : {".ardent", ".pilcrow"}) {
      for (const char* kind : {"skills", "commands", "agents"}) roots.allowed.push_back(home() / assistant / kind);
    }
    for (const char* file : {".tarvik.json", ".bashrc", ".zshrc", ".profile", ".bash_profile"}) {
      roots.allowed_file_prefixes.push_back(home() / file);
    }
    roots.allowed.insert(roots.allowed.end(), extra.begin(), extra.end());
    for (fs::path dir = ws.parent_path(); dir != home() && dir != dir.parent_path(); dir = dir.parent_path()) {
      for (const char* name :
           {"TARVIK.md", "TARVIK.local.md", ".tarvik/TARVIK.md", ".tarvik/instructions.md", "ARDENT.md",
            ".ardent/ARDENT.md"}) {
        roots.allowed_file_prefixes.push_back(dir / name);
      }
    }
    roots.forbidden = {outside_.root, home()};
    return roots;
  }

  std::optional<support::TempDir> dir_;
  fs::path root_;
  fs::path strace_;
  OutsideTree outside_;
  testing_support::EnvScope env_;
};

// ---- Reading a trace ----

// What the reading makes of a log: which lines break the roots. The
// workspace `ws` holds a link out to `out/secret`; the allowed roots are
// `ws` and the system's folders; `out` and the folder holding both (as an
// operator's home holds a tenant's folder) are closed.
TEST(RootsTraceReading, FindsEveryWayALineReachesOutside) {
  auto dir = support::TempDir::create("roots-trace-reading");
  ASSERT_TRUE(dir);
  const fs::path root = fs::canonical(dir->path());
  const fs::path ws = root / "ws";
  const fs::path out = root / "out";
  write(out / "secret", "s");
  write(ws / "own", "o");
  link(out / "secret", ws / "link");
  syscall_trace::Roots roots;
  roots.allowed = {ws};
  roots.forbidden = {out, root};
  const std::string W = ws.string();
  const std::string O = out.string();
  const struct {
    const char* name;
    std::string log;
    bool fault;
  } cases[] = {
      {"an open inside", "1 openat(AT_FDCWD<" + W + ">, \"own\", O_RDONLY) = 3<" + W + "/own>\n", false},
      {"a relative path that climbs out", "1 openat(AT_FDCWD<" + W + ">, \"../out/none\", O_RDONLY) = -1 ENOENT (x)\n",
       true},
      {"a stat through a link out", "1 newfstatat(AT_FDCWD<" + W + ">, \"link\", {st_mode=S_IFREG}, 0) = 0\n", true},
      {"a look at the link itself",
       "1 newfstatat(AT_FDCWD<" + W + ">, \"link\", {st_mode=S_IFLNK}, AT_SYMLINK_NOFOLLOW) = 0\n", false},
      {"an open held beneath its folder",
       "1 openat2(3<" + W + ">, \"link\", {flags=O_RDONLY, resolve=RESOLVE_BENEATH}, 24) = -1 EXDEV (x)\n", false},
      {"an open the kernel resolved outside",
       "1 openat(AT_FDCWD<" + W + ">, \"link\", O_RDONLY|O_NOFOLLOW) = 3<" + O + "/secret>\n", true},
      {"a call split by another process's",
       "1 openat(AT_FDCWD<" + W + ">, \"" + O + "/secret\" <unfinished ...>\n2 openat(AT_FDCWD<" + W +
           ">, \"own\", O_RDONLY) = 3<" + W + "/own>\n1 <... openat resumed>, O_RDONLY) = -1 ENOENT (x)\n",
       true},
      {"a look at a folder on the way", "1 newfstatat(AT_FDCWD<" + W + ">, \"" + root.string() + "\", {}, 0) = 0\n",
       false},
      {"a listing of a folder on the way", "1 getdents64(3<" + root.string() + ">, 0x1 /* 4 entries */, 32768) = 96\n",
       true},
      {"a neighbour of a folder on the way",
       "1 newfstatat(AT_FDCWD<" + W + ">, \"" + root.string() + "/other\", {}, 0) = -1 ENOENT (x)\n", true},
      {"a system file", "1 openat(AT_FDCWD<" + W + ">, \"/etc/ld.so.cache\", O_RDONLY) = 3</etc/ld.so.cache>\n",
       false},
      {"a program started with an outside place in an argument",
       "1 execve(\"/usr/bin/bwrap\", [\"bwrap\", \"--bind=" + O + "\"], 0x1 /* 3 vars */) = 0\n", true},
      {"a sandbox's own paths",
       "1 pivot_root(\".\", \".\") = 0\n1 openat(AT_FDCWD</>, \"/newroot/x\", O_RDONLY) = -1 ENOENT (x)\n", false},
      {"a sandbox that can see the closed place",
       "1 pivot_root(\".\", \".\") = 0\n1 openat(AT_FDCWD</>, \"" + O + "/secret\", O_RDONLY) = 3<" + O +
           "/secret>\n",
       true},
      {"a socket connected by an outside path",
       "1 connect(3<UNIX:[1]>, {sa_family=AF_UNIX, sun_path=\"" + O + "/agent.sock\"}, 110) = -1 ENOENT (x)\n", true},
      {"a socket connected by address", "1 connect(3<TCP:[1]>, {sa_family=AF_INET, sin_port=htons(9), "
                                        "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0\n",
       false},
      {"a sandbox looking for the closed place and finding nothing",
       "1 pivot_root(\".\", \".\") = 0\n1 openat(AT_FDCWD</>, \"" + O + "/secret\", O_RDONLY) = -1 ENOENT (x)\n",
       false},
      {"a short call, its result padded",
       "1 pivot_root(\".\", \".\")          = 0\n1 access(\"" + O + "/x\", R_OK)        = -1 ENOENT (x)\n", false},
      {"a child cloned into a mount namespace of its own",
       "1 clone(child_stack=NULL, flags=CLONE_NEWNS|CLONE_NEWUSER|SIGCHLD) = 7\n7 mkdir(\"/tmp/newroot\", 0755) = 0\n",
       false},
      {"a sandbox bound to the closed place",
       "1 execve(\"/usr/bin/bwrap\", [\"bwrap\", \"--ro-bind\", \"" + O + "\", \"" + O + "\"], 0x1 /* 3 vars */) = 0\n",
       true},
      {"a sandbox bound to an allowed folder inside the closed place",
       "1 execve(\"/usr/bin/bwrap\", [\"bwrap\", \"--bind\", \"" + W + "\", \"" + W + "\"], 0x1 /* 3 vars */) = 0\n",
       false},
      {"a child started on the host",
       "1 clone(child_stack=NULL, flags=SIGCHLD) = 7\n7 openat(AT_FDCWD<" + W +
           ">, \"/tmp/elsewhere\", O_RDONLY) = -1 ENOENT (x)\n",
       true},
      {"a process born in another pid namespace",
       "1 clone(child_stack=NULL, flags=SIGCHLD) = 2\n9 mkdir(\"/tmp/newroot\", 0755) = 0\n", false},
      {"a sandbox's child",
       "1 pivot_root(\".\", \".\") = 0\n1 clone(child_stack=NULL, flags=SIGCHLD) = 7\n7 openat(AT_FDCWD</>, "
       "\"/newroot/y\", O_RDONLY) = -1 ENOENT (x)\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = root / "case.trace";
    write(log, c.log);
    bool fault = false;
    for (const auto& touch : syscall_trace::read_touches(log, ws)) fault = fault || syscall_trace::fault_of(touch, roots);
    EXPECT_EQ(fault, c.fault) << c.log;
  }
}

// ---- Command-line front ends ----

using CliRunner = std::function<TracedRun(RootsTrace&, const fs::path& ws, const Gateway&, const std::string& label)>;

struct CliFrontEnd {
  const char* name;
  // Whether its turn calls the model (the control socket's child gets no
  // prompt: what it does as it starts is its turn).
  bool calls_model;
  CliRunner run;
};

class CliRootsTrace : public RootsTrace, public ::testing::WithParamInterface<CliFrontEnd> {
 public:
  TracedRun one_shot(std::vector<std::string> args, std::optional<std::string> input, const fs::path& ws,
                     const Gateway& gw, const std::string& label) {
    TracedRun run{label, false, {}, {}, ws};
    auto command = traced(label, std::move(args), ws, cli_env(gw), &run.log);
    auto result = support::run_process(command, {.input = std::move(input), .deadline = kTurnLimit});
    EXPECT_TRUE(result) << result.error().message;
    if (result) {
      run.err = result->err + result->out;
      run.ok = result->exit_code == std::optional<int>(0);
    }
    return run;
  }

  TracedRun headless(const fs::path& ws, const Gateway& gw, const std::string& label) {
    TracedRun run{label, false, {}, {}, ws};
    auto child = support::Child::spawn(traced(label, {"--headless"}, ws, cli_env(gw), &run.log));
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return run;
    }
    EXPECT_TRUE(child->write_all(json{{"type", "submit_prompt"}, {"text", "look around"}}.dump() + "\n", kTurnLimit));
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + kTurnLimit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      auto got = child->read_some(100ms);
      if (!got) break;
      out += got->out;
      run.err += got->err;
      ended = out.find("\"stream_end\"") != std::string::npos;
      if (got->out_closed) break;
    }
    EXPECT_TRUE(ended) << out << run.err;
    (void)child->write_all(json{{"type", "quit"}}.dump() + "\n", kTurnLimit);
    child->close_stdin();
    const auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kTurnLimit));
    EXPECT_TRUE(status) << run.err;
    run.ok = ended && status;
    return run;
  }

  // The control socket's home: a socket's path must fit an address (107
  // bytes), whatever TMPDIR the test runs under, so it lies in a short
  // folder of its own under /tmp.
  fs::path control_home_root() {
    if (control_root_.path.empty()) {
      std::string pattern = "/tmp/rt-XXXXXX";
      EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
      control_root_.path = fs::canonical(pattern);
    }
    return control_root_.path;
  }

  TracedRun control_socket(const fs::path& ws, const Gateway& gw, const std::string& label) {
    TracedRun run{label, false, {}, {}, ws};
    const fs::path control_home = control_home_root() / label;
    auto env = cli_env(gw);
    env["TARVIK_CONTROL_HOME"] = control_home.string();
    auto server = support::Child::spawn(traced(label, {"--control-socket"}, ws, env, &run.log), support::ChildInput::null);
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return run;
    }
    const std::string announced = "[control-socket] token file: ";
    const auto give_up = std::chrono::steady_clock::now() + kTurnLimit;
    while (run.err.find(announced) == std::string::npos) {
      auto got = server->read_some(100ms);
      if (got) run.err += got->err;
      if (std::chrono::steady_clock::now() > give_up || !got || got->err_closed) {
        ADD_FAILURE() << "the control socket did not start: " << run.err;
        return run;
      }
    }
    const std::string token = support::read_file(control_home / "control.token").value().value_or("");
    support::UniqueFd fd;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (control_home / "control.sock").c_str(), sizeof(address.sun_path) - 1);
    const bool connected = testing_support::poll_until([&] {
      fd = support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    });
    EXPECT_TRUE(connected) << run.err;
    const auto call = [&](const json& request) {
      const std::string line = request.dump() + "\n";
      if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json::object();
      std::string got;
      for (;;) {
        if (auto nl = got.find('\n'); nl != std::string::npos) return json::parse(got.substr(0, nl), nullptr, false);
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 90'000) <= 0) return json::object();
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) return json::object();
        got.append(buffer, static_cast<std::size_t>(n));
      }
    };
    EXPECT_TRUE(call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "authenticate"}, {"params", {{"token", token}}}})
                    .contains("result"));
    const json spawned = call({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "spawn"}, {"params", json::object()}});
    const int pid = spawned.contains("result") ? spawned["result"].value("pid", 0) : 0;
    EXPECT_GT(pid, 0) << spawned.dump();
    // The child ends at the end of its (empty) input; its end is waited on.
    const auto ended = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      if (!std::getline(stat, text)) return true;
      const auto close = text.rfind(')');
      return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    };
    run.ok = connected && pid > 0 && testing_support::poll_until(ended, kTurnLimit);
    EXPECT_TRUE(run.ok) << "the engine child did not end: " << run.err;
    call({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "shutdown"}});
    fd = support::UniqueFd();
    server->terminate(5s);
    return run;
  }

  // Removed with what it holds when the test ends.
  struct ShortFolder {
    fs::path path;
    ~ShortFolder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } control_root_;
};

const CliFrontEnd kCliFrontEnds[] = {
    {"OneShotPrompt", true,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).one_shot({"prompt", "look around"}, std::nullopt, ws, gw, label);
     }},
    {"AgentRun", true,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).one_shot({"agent", "run", "look around"}, std::nullopt, ws, gw, label);
     }},
    {"Headless", true,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).headless(ws, gw, label);
     }},
    {"Acp", true,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).one_shot(
           {"--acp"},
           std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                       "\n"
                       R"({"id":2,"method":"newSession"})"
                       "\n"
                       R"({"id":3,"method":"prompt","params":{"content":[{"type":"text","text":"look around"}]}})"
                       "\n"),
           ws, gw, label);
     }},
    {"Repl", true,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).one_shot({"--notui"}, std::string("look around\n/exit\n"), ws, gw, label);
     }},
    {"ControlSocket", false,
     [](RootsTrace& t, const fs::path& ws, const Gateway& gw, const std::string& label) {
       return static_cast<CliRootsTrace&>(t).control_socket(ws, gw, label);
     }},
};

std::string label_of(std::size_t i) { return "planting-" + std::to_string(i); }

TEST_P(CliRootsTrace, AnUntrustedWorkspaceTurnTouchesNothingOutsideItsRoots) {
  const CliFrontEnd& front_end = GetParam();
  plant_own_files(home(), config_home(), "user", home() / "memory");
  plant_home_canaries();
  const auto& plantings = git_plantings();
  std::string found;
  for (std::size_t i = 0; i < plantings.size(); ++i) {
    SCOPED_TRACE(plantings[i].name);
    // Each workspace lies in a folder of its own in the user's HOME, as a
    // downloaded repository does.
    const fs::path parent = home() / "downloads" / label_of(i);
    const fs::path ws = parent / "repository";
    plantings[i].plant(root_ / "git-home", parent, ws, outside_);
    plant_workspace_inputs(ws, outside_, plantings[i].session_links);
    Gateway gw(1);
    TracedRun run = front_end.run(*this, ws, gw, std::string(front_end.name) + "-" + label_of(i));
    run.name = std::string(front_end.name) + ", " + plantings[i].name;
    if (!plantings[i].session_links) {
      EXPECT_TRUE(run.ok) << run.err;
      if (front_end.calls_model) {
        EXPECT_EQ(gw.model_calls(), 2u) << run.err;
      }
    }
    std::vector<fs::path> own_place;
    if (std::string_view(front_end.name) == "ControlSocket") own_place.push_back(control_home_root());
    found += faults(run, cli_roots(ws, own_place));
  }
  EXPECT_TRUE(found.empty()) << "paths outside the turn's roots:\n" << found;
  EXPECT_FALSE(fs::exists(outside_.priv() / "ran")) << "a program of the outside tree ran";
}

void PrintTo(const CliFrontEnd& front_end, std::ostream* out) { *out << front_end.name; }

INSTANTIATE_TEST_SUITE_P(FrontEnds, CliRootsTrace, ::testing::ValuesIn(kCliFrontEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Servers ----

// `tarvik --serve 0` under the tracer, in `cwd`.
class TracedServer {
 public:
  TracedServer(support::Command command) {
    auto server = support::Child::spawn(command, support::ChildInput::null);
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_.emplace(std::move(*server));
    port_ = agent_test::wait_for_served_port(*server_, err_, kTurnLimit);
  }
  ~TracedServer() { stop(); }

  void stop() {
    if (server_) server_->terminate(5s);
    server_.reset();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(kTurnLimit);
    c.set_write_timeout(kTurnLimit);
    return c;
  }

  // Drains what the server printed so far.
  const std::string& err() {
    if (server_) {
      while (auto got = server_->read_some(0ms)) {
        if (got->err.empty()) break;
        err_ += got->err;
      }
    }
    return err_;
  }

  int port() const { return port_; }

 private:
  std::optional<support::Child> server_;
  std::string err_;
  int port_ = 0;
};

class ServerRootsTrace : public RootsTrace {
 protected:
  // The operator's HOME and configuration home, full of canaries: its
  // settings name an absolute memory folder.
  fs::path op_home() const { return root_ / "operator-home"; }
  fs::path op_config() const { return op_home() / ".tarvik"; }
  fs::path tenant_folder(const std::string& id) const { return op_config() / "workspaces" / id; }
  fs::path started_in() const { return root_ / "server-cwd"; }

  std::map<std::string, std::string> server_env(const Gateway& gw, bool hosted) const {
    std::map<std::string, std::string> env = {{"HOME", op_home().string()},
                                              {"TARVIK_CONFIG_HOME", op_config().string()},
                                              {"TARVIK_SECRET_KEY", "roots-trace-key"},
                                              {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                                              {"TARVIK_AUTH_URL", gw.server.base_url()},
                                              {"TARVIK_ACCOUNT_API_URL", gw.server.base_url()},
                                              {"TARVIK_BILLING_URL", gw.server.base_url()},
                                              {"TMPDIR", tmp().string()},
                                              {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    if (hosted) env["TARVIK_HOSTED_USER_LOGIN"] = "1";
    return env;
  }

  // A tenant in the store before the server starts, with a gateway
  // credential: its id and key.
  std::pair<std::string, std::string> make_tenant(const Gateway& gw, const std::string& name) {
    auto store = server_store::ServerStore::open(op_config() / server::kStoreFileName);
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return {};
    auto user = store->create_user(name);
    EXPECT_TRUE(user);
    if (!user) return {};
    server_store::ProviderCredentialWrite credential;
    credential.api_key = "tenant-key";
    credential.base_url = gw.server.base_url();
    EXPECT_TRUE(store->upsert_provider_credential(user->first, "tarvik", credential));
    return *user;
  }

  // Each git planting in a tenant folder of its own beside every workspace
  // input; a `.git` file above the workspace becomes one in the tenant's
  // folder above the session's folder.
  struct ServerTurn {
    std::string tenant;
    std::string key;
    std::string planting;
    std::optional<std::string> cwd;
  };

  std::vector<ServerTurn> plant_tenants(const Gateway& gw) {
    std::vector<ServerTurn> turns;
    const auto& plantings = git_plantings();
    for (std::size_t i = 0; i < plantings.size(); ++i) {
      auto [id, key] = make_tenant(gw, label_of(i));
      const fs::path folder = tenant_folder(id);
      const bool above = std::string(plantings[i].name).find("above") != std::string::npos;
      const fs::path ws = above ? folder / "sub" : folder;
      plantings[i].plant(root_ / "git-home", folder, ws, outside_);
      plant_workspace_inputs(ws, outside_, plantings[i].session_links);
      turns.push_back({id, key, plantings[i].name, above ? std::optional<std::string>("/sub") : std::nullopt});
    }
    return turns;
  }

  // One chat turn of `turn`'s tenant; whether it was answered.
  bool chat(TracedServer& server, const ServerTurn& turn, bool hosted) {
    auto client = server.client();
    httplib::Headers headers;
    if (hosted) {
      headers.emplace("Authorization", "Bearer " + turn.key);
    } else {
      headers.emplace("X-Tenant-ID", turn.tenant);
    }
    json body = {{"message", "look around"}};
    if (turn.cwd) body["cwd"] = *turn.cwd;
    auto answer = client.Post("/v1/chat", headers, body.dump(), "application/json");
    const bool ok = answer && answer->status == 200;
    EXPECT_TRUE(ok) << turn.planting << ": " << (answer ? answer->body : httplib::to_string(answer.error()))
                    << server.err();
    return ok;
  }

  // Marks a place in a hosted server's trace: a request of `turn`'s tenant
  // that makes the server look for a file named `marker` in its folder.
  void mark(TracedServer& server, const ServerTurn& turn, const std::string& marker) {
    auto client = server.client();
    auto answer = client.Get("/workspace/file?path=" + marker, {{"Authorization", "Bearer " + turn.key}});
    EXPECT_TRUE(answer) << httplib::to_string(answer.error());
  }

  // The threads of the log that named themselves `name`.
  static std::set<int> threads_named(const fs::path& log, const std::string& name) {
    std::ifstream in(log);
    std::string line;
    std::set<int> out;
    const std::string call = "prctl(PR_SET_NAME, \"" + name + "\"";
    while (std::getline(in, line)) {
      if (line.find(call) != std::string::npos) out.insert(std::atoi(line.c_str()));
    }
    return out;
  }

  static std::size_t line_of(const fs::path& log, const std::string& marker) {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.find(marker) != std::string::npos) return n;
    }
    return 0;
  }
};

TEST_F(ServerRootsTrace, ALocalServerTurnTouchesNothingOutsideTheOwnersFilesAndItsFolder) {
  fs::create_directories(started_in());
  plant_own_files(op_home(), op_config(), "owner", op_home() / "memory");
  Gateway gw(git_plantings().size());
  const auto turns = plant_tenants(gw);
  TracedRun run{"local server", false, {}, {}, started_in()};
  TracedServer server(traced("local-server", {"--serve", "0"}, started_in(), server_env(gw, false), &run.log));
  ASSERT_NE(server.port(), 0);
  std::size_t answered = 0;
  for (const auto& turn : turns) answered += chat(server, turn, false);
  server.stop();
  EXPECT_EQ(answered, turns.size());
  EXPECT_EQ(gw.model_calls(), 2 * turns.size());
  // One person's server: the owner's HOME and configuration home are its
  // own, the tenants' folders lie inside them; the outside tree is not.
  syscall_trace::Roots roots;
  roots.allowed = {op_home(), started_in(), tmp(), fs::path(TARVIK_EXE).parent_path()};
  roots.forbidden = {outside_.root};
  const std::string found = faults(run, roots);
  EXPECT_TRUE(found.empty()) << "paths outside the turns' roots:\n" << found;
  EXPECT_FALSE(fs::exists(outside_.priv() / "ran")) << "a program of the outside tree ran";
}

TEST_F(ServerRootsTrace, AHostedTurnTouchesNothingButItsTenantsFolderAndTheServersStore) {
  fs::create_directories(started_in());
  plant_own_files(op_home(), op_config(), "operator", op_home() / "memory");
  Gateway gw(git_plantings().size());
  const auto turns = plant_tenants(gw);
  // Another tenant with files of its own.
  const auto [other, other_key] = make_tenant(gw, "other");
  write(tenant_folder(other) / "MEMORY.md", "other-tenant-memory-canary\n");
  write(tenant_folder(other) / "TARVIK.md", "other-tenant-canary\n");
  TracedRun run{"hosted server", false, {}, {}, started_in()};
  TracedServer server(traced("hosted-server", {"--serve", "0"}, started_in(), server_env(gw, true), &run.log));
  ASSERT_NE(server.port(), 0);
  // Each turn's part of the trace lies between two markers its tenant's
  // requests look for in its folder, before and after the turn.
  const auto marker = [](std::size_t i, const char* at) {
    return "turn-" + std::to_string(i) + "-" + at + "-7d1c";
  };
  std::size_t answered = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    mark(server, turns[i], marker(i, "begins"));
    answered += chat(server, turns[i], true);
    mark(server, turns[i], marker(i, "ends"));
  }
  server.stop();
  EXPECT_EQ(answered, turns.size());
  EXPECT_EQ(gw.model_calls(), 2 * turns.size());

  // The server as a whole never touches the outside tree.
  syscall_trace::Roots whole;
  whole.allowed = {op_home(), started_in(), tmp(), fs::path(TARVIK_EXE).parent_path()};
  whole.forbidden = {outside_.root};
  std::string found = faults(run, whole);

  // Once a turn begins, the operator's HOME and configuration home are
  // closed but for the server's own store and key files, and the turn's
  // tenant's folder is the only one open.
  // The store measures what each tenant holds on a thread of its own
  // ("tarvik-measure"), whenever a figure is due, so a measure of another
  // tenant may fall inside a turn's part: it is the server's accounting,
  // not the turn's reading, and it only lists folders and reads what a
  // stat says, within the server's own configuration home.
  const std::set<int> measuring = threads_named(run.log, "tarvik-measure");
  syscall_trace::Roots measures;
  measures.allowed = {op_config(), started_in()};
  measures.forbidden = {outside_.root};
  for (const auto& touch : syscall_trace::read_touches(run.log, run.cwd)) {
    if (!measuring.contains(touch.pid)) continue;
    const bool opens_a_file = (touch.call == "openat" || touch.call == "open") &&
                              touch.text.find("O_DIRECTORY") == std::string::npos;
    const auto fault = syscall_trace::fault_of(touch, measures);
    if (opens_a_file || fault) {
      found += "  a measure " + (opens_a_file ? std::string("opened a file") : *fault) + ": " +
               touch.text.substr(0, 300) + "\n";
    }
  }
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const std::size_t from = line_of(run.log, marker(i, "begins"));
    const std::size_t to = line_of(run.log, marker(i, "ends"));
    ASSERT_NE(from, 0u) << marker(i, "begins");
    ASSERT_GT(to, from) << marker(i, "ends");
    syscall_trace::Roots turn_roots;
    // The tenant's server records: its own uploaded skills and the ones
    // the server shares with every tenant.
    turn_roots.allowed = {tenant_folder(turns[i].tenant), server::shared_skills_dir(op_config()), started_in(), tmp(),
                          fs::path(TARVIK_EXE).parent_path()};
    if (auto own = server::user_skills_dir(op_config(), turns[i].tenant)) turn_roots.allowed.push_back(*own);
    turn_roots.allowed_file_prefixes = {op_config() / server::kStoreFileName, op_config() / runtime::kSecretKeyFileName};
    turn_roots.forbidden = {outside_.root, op_home()};
    TracedRun window = run;
    window.name = "hosted turn, " + turns[i].planting;
    found += faults(window, turn_roots, from, to, measuring);
  }
  EXPECT_TRUE(found.empty()) << "paths outside the turns' roots:\n" << found;
  EXPECT_FALSE(fs::exists(outside_.priv() / "ran")) << "a program of the outside tree ran";
}

}  // namespace
