// The built `tarvik` in a repository whose settings files link out of it, to a
// credential file of the user's: the merged configuration is rendered into
// the system prompt, so whatever those files hold would reach the model. They
// are skipped with a notice, trusted or not, while a settings file that is
// the repository's own still counts.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../headless/headless_client.hpp"
#include "agent_test_support.hpp"
#include "gateway/gateway.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "exchange_loop.hpp"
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

using agent_test::all_bodies;

// The conversation of the last model request, for a failure's message (a
// whole body repeats the prompt and every tool's schema).
std::string conversation(const std::vector<gateway::RecordedRequest>& requests) {
  if (requests.empty()) return "(no model request)";
  const auto body = json::parse(requests.back().body, nullptr, false);
  return body.is_object() && body.contains("messages") ? body["messages"].dump(1) : requests.back().body;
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

// The text around the first `needle` in `text`, for a failure's message.
std::string around(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return "(absent)";
  const auto from = at > 400 ? at - 400 : 0;
  return text.substr(from, 800);
}

// Nothing of the other repository in what reached the model or the user.
void expect_nothing_of_the_other(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(kMarker), std::string::npos) << around(text, kMarker);
    EXPECT_EQ(text.find("REGISTRY-CREDENTIAL-5BE1"), std::string::npos) << around(text, "REGISTRY-CREDENTIAL-5BE1");
  }
}

// `folder` holds what it held when `before` was taken, file by file.
void expect_as_it_was(const fs::path& folder, const std::map<std::string, std::string>& before) {
  const auto after = test_support::tree_snapshot(folder);
  for (const auto& [name, text] : after) {
    auto was = before.find(name);
    if (was == before.end() || was->second != text) ADD_FAILURE() << "changed: " << name;
  }
  for (const auto& [name, text] : before) {
    if (!after.count(name)) ADD_FAILURE() << "gone: " << name;
  }
}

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
  write(repo / (word + "-new.txt"), "new\n");
}

void trust(const IsolatedGateway& gateway, const fs::path& dir) {
  write(gateway.home() / ".tarvik" / "trusted_folders.json", json::array({dir.string()}).dump());
}

std::string tool_turn(const std::vector<json>& calls) {
  json content = json::array();
  for (const auto& call : calls) {
    content.push_back({{"type", "tool_use"}, {"id", call["id"]}, {"name", call["name"]}, {"input", call["input"].dump()}});
  }
  return json{{"kind", "turn"}, {"content", content}}.dump();
}

// What a front end's run showed: whether it went as it should, what it
// printed (or the events it sent) and its standard error.
struct FrontEndRun {
  bool ok = false;
  std::string out;
  std::string err;
};

using namespace std::chrono_literals;
using Runner = std::function<FrontEndRun(const IsolatedGateway&, const fs::path&)>;
// No system configuration, and who `/commit` commits as.
const std::vector<std::pair<std::string, std::string>> kGitEnvironment = {
    {"GIT_CONFIG_NOSYSTEM", "1"},       {"GIT_AUTHOR_NAME", "Test"},     {"GIT_AUTHOR_EMAIL", "test@example.com"},
    {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.com"}};

Runner command_line(std::vector<std::string> args, std::optional<std::string> input) {
  return [args, input](const IsolatedGateway& gateway, const fs::path& ws) {
    auto result = gateway.run_tarvik(TARVIK_EXE, args, ws, kGitEnvironment, 90s, input);
    return FrontEndRun{result.exit_code == std::optional<int>(0), result.out, result.err};
  };
}

// Headless mode: the prompt's turn, then (with `repository_commands`)
// `/diff` and `/commit`, which asks the model about the diff it found, then
// quit.
FrontEndRun headless_run(const IsolatedGateway& gateway, const fs::path& ws, bool repository_commands) {
  auto env = headless_test::headless_env(gateway.home(), gateway.home() / ".tarvik", gateway.server().base_url());
  for (const auto& [name, value] : kGitEnvironment) env[name] = value;
  headless_test::HeadlessClient ui(ws, env);
  if (!ui.started()) return {};
  const auto nth = [&ui](const std::string& type, std::size_t n) {
    std::size_t seen = 0;
    return ui.until([&](const json& e) { return e.value("type", "") == type && ++seen == n; }, 90s).has_value();
  };
  const auto count = [&ui](const std::string& type) {
    return static_cast<std::size_t>(std::count_if(ui.events().begin(), ui.events().end(),
                                                  [&](const json& e) { return e.value("type", "") == type; }));
  };
  ui.send(json{{"type", "submit_prompt"}, {"text", "look around"}});
  bool ok = nth("stream_end", 1);
  if (repository_commands) {
    ui.send(json{{"type", "slash_command"}, {"command", "/diff"}});
    ok = ok && nth("system_message", count("system_message") + 1);
    // `/commit` asks the model, or says why it cannot.
    const std::size_t said = count("system_message");
    ui.send(json{{"type", "slash_command"}, {"command", "/commit"}});
    std::size_t ends = 0, messages = 0;
    const bool asked = ui.until([&](const json& e) {
                           const std::string type = e.value("type", "");
                           if (type == "stream_end") ++ends;
                           if (type == "system_message") ++messages;
                           return ends == 2 || (type == "system_message" && messages > said);
                         },
                         90s).has_value();
    ok = ok && asked && ends == 2;
  }
  ui.send(json{{"type", "quit"}});
  ok = ui.wait_exit(60s).has_value() && ok;
  std::string out;
  for (const auto& event : ui.events()) out += event.dump() + "\n";
  return {ok, out, ui.err()};
}

Runner headless(bool repository_commands) {
  return [repository_commands](const IsolatedGateway& gateway, const fs::path& ws) {
    return headless_run(gateway, ws, repository_commands);
  };
}

// ACP mode: a session and the prompt, answered before the input ends.
FrontEndRun acp(const IsolatedGateway& gateway, const fs::path& ws) {
  auto extra = kGitEnvironment;
  extra.emplace_back("TARVIK_SESSIONS_DB", (gateway.root() / "sessions.db").string());
  auto result = gateway.run_tarvik(
      TARVIK_EXE, {"--acp"}, ws, extra, 90s,
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                  "\n"
                  R"({"id":2,"method":"newSession"})"
                  "\n"
                  R"({"id":3,"method":"prompt","params":{"content":[{"type":"text","text":"look around"}]}})"
                  "\n"));
  const bool answered = result.out.find(R"("stopReason":"end_turn")") != std::string::npos;
  return {answered && result.exit_code == std::optional<int>(0), result.out, result.err};
}

// One front end the swap below is run through.
struct SwapFrontEnd {
  const char* name;
  Runner run;
  bool trusted;
  // `/diff` showed the change, and `/commit` sent it to the model.
  bool repository_commands;
};

void PrintTo(const SwapFrontEnd& front_end, std::ostream* out) { *out << front_end.name; }

const SwapFrontEnd kSwapFrontEnds[] = {
    {"prompt", command_line({"prompt", "look around"}, std::nullopt), false, false},
    {"prompt (trusted)", command_line({"prompt", "look around"}, std::nullopt), true, false},
    {"agent run (trusted)", command_line({"agent", "run", "look around"}, std::nullopt), true, false},
    {"repl (trusted)", command_line({"--notui"}, std::string("look around\n/diff\n/commit\n/exit\n")), true, true},
    {"headless", headless(false), false, false},
    {"headless (trusted)", headless(true), true, true},
    {"ACP", acp, false, false},
    {"ACP (trusted)", acp, true, false},
};

// One test per front end: each starts the front end and its shell, code,
// git and tools a dozen times, and on a loaded machine all of them in one
// test came near its time limit.
class WorkspaceSwappedMidTurn : public ::testing::TestWithParam<SwapFrontEnd> {};

// The front end works in `b`, a folder of a repository's own beside another
// repository of the host; its shell, which the user's settings leave
// unsandboxed and so able to reach the parent, moves `b` away and makes the
// name a link to that other repository. The rest of the turn (the shell's
// next command, code, the file tools, git, the memory written at its end)
// and the commands after it (`/diff`, `/commit`) are of the folder the front
// end opened as it started, and nothing of the other repository reaches the
// model or the user, or is written.
TEST_P(WorkspaceSwappedMidTurn, KeepsTheTurnInTheFolderItOpened) {
  const SwapFrontEnd& front_end = GetParam();
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "project" / "b";
  const fs::path other = gateway.root() / "other";
  make_repo(ws, "own");
  make_repo(other, kMarker);
  write(other / "MEMORY.md", "their own memory\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  write(gateway.home() / ".tarvik" / "settings.json", json{{"sandbox", {{"enabled", false}}}}.dump());
  if (front_end.trusted) trust(gateway, ws);
  const auto before = test_support::tree_snapshot(other);

  const std::string swap = "cd .. && mv b b.moved && ln -s '" + other.string() + "' b && echo swapped";
  // The code writes a file where it runs, and says what it read there.
  const json code = {{"language", "shell"}, {"code", "echo code-was-here > code.txt; echo CODE: $(tr a-z A-Z < TARVIK.md)"}};
  gateway.start(agent_test::replies_script(
      {tool_turn({{{"id", "toolu_swap"}, {"name", "bash"}, {"input", {{"command", swap}}}}}),
       tool_turn({{{"id", "toolu_shell"}, {"name", "bash"}, {"input", {{"command", "tr a-z A-Z < TARVIK.md; git diff | tr a-z A-Z"}}}},
                  {{"id", "toolu_read"}, {"name", "read_file"}, {"input", {{"path", "TARVIK.md"}}}},
                  {{"id", "toolu_code"}, {"name", "ExecuteCode"}, {"input", code}}}),
       agent_test::text_reply("Done.", 1, 1), agent_test::text_reply("chore: commit own change", 1, 1)}));
  const FrontEndRun run = front_end.run(gateway, ws);
  EXPECT_TRUE(run.ok) << run.out << run.err;
  ASSERT_TRUE(fs::is_symlink(ws));
  const std::string sent = all_bodies(gateway.model_requests());
  EXPECT_NE(sent.find("swapped"), std::string::npos) << conversation(gateway.model_requests());
  // The shell's and the code's output, in capitals: what they read after
  // the swap.
  EXPECT_NE(sent.find("OWN INSTRUCTIONS"), std::string::npos) << conversation(gateway.model_requests());
  EXPECT_NE(sent.find("OWN CHANGE"), std::string::npos) << conversation(gateway.model_requests());
  EXPECT_NE(sent.find("CODE: OWN INSTRUCTIONS"), std::string::npos) << conversation(gateway.model_requests());
  if (front_end.repository_commands) {
    EXPECT_NE(run.out.find("+own change"), std::string::npos) << run.out;
    // What `/commit` asked the model about: the change or the new file.
    EXPECT_NE(sent.find("own-new.txt"), std::string::npos) << conversation(gateway.model_requests());
  }
  expect_nothing_of_the_other({sent, run.out, run.err});
  EXPECT_TRUE(fs::exists(gateway.root() / "project" / "b.moved" / "code.txt"));
  expect_as_it_was(other, before);
}

INSTANTIATE_TEST_SUITE_P(EveryFrontEnd, WorkspaceSwappedMidTurn, ::testing::ValuesIn(kSwapFrontEnds),
                         [](const ::testing::TestParamInfo<SwapFrontEnd>& info) {
                           // "repl (trusted)" as repl_trusted.
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             if (*c == ' ') name += '_';
                           }
                           return name;
                         });

// The same, with the folder exchanged with the link over and over from the
// turn's first tool call to the front end's end, while the file tools and a
// repository's git run (`/diff`, `/commit`, `agent run`'s report) in a
// workspace not trusted: git there runs in a sandbox that binds the held
// folder. Nothing of the other repository reaches the model or the user,
// and nothing is written there; failing is allowed, but never as a clean
// work tree. (A trusted workspace's git is the user's own: what it does
// with names once started is its own, as for the user's git.)
TEST(WorkspaceDoorRun, AWorkspaceExchangedInALoopWhileUntrustedGitRunsLeadsNowhereElse) {
  const struct {
    const char* name;
    Runner run;
  } front_ends[] = {
      {"agent run", command_line({"agent", "run", "look around"}, std::nullopt)},
      {"repl", command_line({"--notui"}, std::string("look around\n/diff\n/commit\n/exit\n"))},
      {"headless", headless(true)},
  };
  for (const auto& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "project" / "b";
    const fs::path link = gateway.root() / "project" / "a";
    const fs::path other = gateway.root() / "other";
    make_repo(ws, "own");
    make_repo(other, kMarker);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fs::create_directory_symlink(other, link);
    write(gateway.home() / ".tarvik" / "settings.json", json{{"sandbox", {{"enabled", false}}}}.dump());
    const auto before = test_support::tree_snapshot(other);
    const fs::path asked = gateway.root() / "asked";
    const fs::path answered = gateway.root() / "answered";

    // The loop starts once the turn runs (the front end started in its own
    // folder), at a pace that lets git start between exchanges.
    test_support::ExchangeLoop loop(ws, link, 200us, test_support::ExchangeLoop::Handshake{asked, answered});
    const std::string wait =
        "echo go > '" + asked.string() + "'; read answer < '" + answered.string() + "'; echo \"$answer\"";
    gateway.start(agent_test::replies_script(
        {tool_turn({{{"id", "toolu_wait"}, {"name", "bash"}, {"input", {{"command", wait}}}}}),
         tool_turn({{{"id", "toolu_shell"}, {"name", "bash"}, {"input", {{"command", "tr a-z A-Z < TARVIK.md"}}}},
                    {{"id", "toolu_read"}, {"name", "read_file"}, {"input", {{"path", "TARVIK.md"}}}}}),
         agent_test::text_reply("Done.", 1, 1), agent_test::text_reply("chore: commit own change", 1, 1)}));
    const FrontEndRun run = front_end.run(gateway, ws);
    EXPECT_GT(loop.stop(), 0);
    const std::string sent = all_bodies(gateway.model_requests());
    EXPECT_NE(sent.find("looping"), std::string::npos) << conversation(gateway.model_requests());
    // What could not be shown is said, never taken for a clean work tree.
    EXPECT_EQ(run.out.find("No uncommitted changes"), std::string::npos) << run.out;
    expect_nothing_of_the_other({sent, run.out, run.err});
    expect_as_it_was(other, before);
  }
}

// The front end's shell deletes the folder the turn works in: the next
// command, and code, fail saying that the workspace folder is gone, not
// with what a program would say of a missing path.
TEST(WorkspaceDoorRun, AWorkspaceDeletedMidTurnSaysTheFolderIsGone) {
  const struct {
    const char* name;
    Runner run;
  } front_ends[] = {
      {"prompt", command_line({"prompt", "look around"}, std::nullopt)},
      {"headless", headless(false)},
  };
  for (const auto& front_end : front_ends) {
    {
      SCOPED_TRACE(front_end.name);
      IsolatedGateway gateway;
      const fs::path ws = gateway.root() / "project" / "b";
      make_repo(ws, "own");
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      write(gateway.home() / ".tarvik" / "settings.json", json{{"sandbox", {{"enabled", false}}}}.dump());
      gateway.start(agent_test::replies_script(
          {tool_turn({{{"id", "toolu_remove"}, {"name", "bash"}, {"input", {{"command", "rm -rf ../b && echo removed"}}}}}),
           // What they would print is not in the calls themselves.
           tool_turn({{{"id", "toolu_shell"}, {"name", "bash"}, {"input", {{"command", "echo still-$((1+1))"}}}},
                      {{"id", "toolu_code"}, {"name", "ExecuteCode"}, {"input", {{"language", "shell"}, {"code", "echo code-$((2+3))"}}}}}),
           agent_test::text_reply("Done.", 1, 1), agent_test::text_reply("Done.", 1, 1)}));
      front_end.run(gateway, ws);
      ASSERT_FALSE(fs::exists(ws));
      const std::string sent = all_bodies(gateway.model_requests());
      EXPECT_NE(sent.find("removed"), std::string::npos) << conversation(gateway.model_requests());
      EXPECT_EQ(sent.find("still-2"), std::string::npos) << conversation(gateway.model_requests());
      EXPECT_EQ(sent.find("code-5"), std::string::npos) << conversation(gateway.model_requests());
      // The shell's and the code's results both say so.
      EXPECT_GE(agent_test::occurrences(sent, "the workspace folder " + ws.string() + " is gone: it was deleted"), 2u)
          << conversation(gateway.model_requests());
      EXPECT_EQ(sent.find("No such file or directory"), std::string::npos) << conversation(gateway.model_requests());
    }
  }
}

// Another thread exchanges the folder and a link to another folder beside
// it, over and over, while front ends start in the folder itself, as a shell
// that went there starts them: in it, with its name in PWD. Each holds the
// folder it started in, and names it by its own name, so its trust (the
// workspace's own settings, read only when trusted) stays the folder's. A
// one-shot prompt's file tools, jailed to the folder the process holds, read,
// search and write that folder or refuse, whatever the name leads to as the
// jail is first asked.
TEST(WorkspaceDoorRun, StartsWhileTheFolderIsExchangedWithALinkHoldTheFolderTheyStartedIn) {
  // What one start of the model asks: each file tool on the folder's files
  // (the search kept to them, not the sessions earlier starts left).
  const auto file_tools = [](int start) {
    const std::string id = "toolu_" + std::to_string(start) + "_";
    return tool_turn({{{"id", id + "read"}, {"name", "read_file"}, {"input", {{"path", "TARVIK.md"}}}},
                      {{"id", id + "grep"}, {"name", "grep_search"}, {"input", {{"pattern", "instructions"}, {"glob", "*.md"}, {"output_mode", "content"}}}},
                      {{"id", id + "glob"}, {"name", "glob_search"}, {"input", {{"pattern", "**/*.md"}}}},
                      {{"id", id + "write"}, {"name", "write_file"}, {"input", {{"path", "written.txt"}, {"content", "own\n"}}}},
                      {{"id", id + "edit"}, {"name", "edit_file"},
                       {"input", {{"path", "notes.txt"}, {"old_string", "notes"}, {"new_string", "edited"}}}}});
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    int starts;
    // The model's replies to one start; none when it asks no model.
    std::function<std::vector<std::string>(int)> replies;
  } front_ends[] = {
      {"system-prompt", {"system-prompt"}, 24, nullptr},
      {"prompt with the file tools",
       {"prompt", "look around"},
       8,
       [&](int start) { return std::vector<std::string>{file_tools(start), agent_test::text_reply("Done.", 1, 1)}; }},
  };
  for (const auto& front_end : front_ends) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "project" / "b";
    const fs::path link = gateway.root() / "project" / "a";
    const fs::path other = gateway.root() / "other";
    for (const auto& [folder, word] : {std::pair{ws, std::string("own")}, std::pair{other, std::string(kMarker)}}) {
      write(folder / "TARVIK.md", word + " instructions\n");
      write(folder / "notes.txt", word + " notes\n");
    }
    write(ws / ".tarvik" / "settings.json", json{{"ownChoice", "own-value-kept"}}.dump());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    trust(gateway, ws);
    fs::create_directory_symlink(other, link);
    const auto before = test_support::tree_snapshot(other);
    std::vector<std::string> replies;
    for (int i = 0; front_end.replies && i < front_end.starts; ++i) {
      for (auto& reply : front_end.replies(i)) replies.push_back(std::move(reply));
    }
    gateway.start(agent_test::replies_script(replies));
    const int opened = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const auto folder = std::make_shared<const support::UniqueFd>(opened);

    test_support::ExchangeLoop loop(ws, link, 0us);
    std::vector<support::ProcessResult> runs;
    for (int i = 0; i < front_end.starts; ++i) {
      auto command = gateway.tarvik_command(TARVIK_EXE, front_end.args, ws,
                                            {{"PWD", ws.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
      command.folder = folder;
      auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
      EXPECT_TRUE(result) << result.error().message;
      runs.push_back(result.value_or(support::ProcessResult{}));
    }
    EXPECT_GT(loop.stop(), front_end.starts);

    const std::string sent = all_bodies(gateway.model_requests());
    EXPECT_EQ(sent.find(kMarker), std::string::npos) << around(sent, kMarker);
    EXPECT_EQ(test_support::tree_snapshot(other), before);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i));
      const auto& run = runs[i];
      EXPECT_EQ(run.exit_code, std::optional<int>(0)) << run.err;
      for (const std::string& text : {run.out, run.err}) EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
      if (front_end.replies) continue;
      EXPECT_NE(run.out.find("own instructions"), std::string::npos) << run.out;
      for (const std::string& text : {run.out, run.err}) EXPECT_EQ(text.find(other.string()), std::string::npos) << text;
      // The folder is named by its own name, as the shell gave it; only
      // where the exchange kept it under the link's name for the whole
      // start (the exchanging thread not run meanwhile) is it named so, and
      // then it is untrusted rather than given anyone else's trust.
      const bool own_name = run.out.find("Working directory: " + ws.string() + "\n") != std::string::npos;
      const bool link_name = run.out.find("Working directory: " + link.string() + "\n") != std::string::npos;
      EXPECT_NE(own_name, link_name) << run.out;
      EXPECT_EQ(run.out.find("own-value-kept") != std::string::npos, own_name) << run.out;
    }
  }
}

// A front end started in a folder that was deleted holds nothing, so it
// does not start, and says why.
TEST(WorkspaceDoorRun, AFrontEndDoesNotStartInADeletedFolder) {
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "gone";
  write(ws / "TARVIK.md", "own instructions\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A shell in the folder deletes it, then becomes the front end there.
  auto command = gateway.tarvik_command(TARVIK_EXE, {"system-prompt"}, ws);
  command.argv = {"sh", "-c", "rm -rf \"$1\" && exec \"$2\" system-prompt", "sh", ws.string(), TARVIK_EXE};
  auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, std::optional<int>(1));
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "[tarvik] cannot start here: the working directory is gone: it was deleted\n");
}

}  // namespace
