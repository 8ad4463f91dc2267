// Two sessions of one local server, nested as the owner sets them up: S1 at
// the top of the workspace, S2 in its sub-folder `b`. S1's shell can rename
// and link anything of S2's folder; S2's turn works in the folder it opened
// when it started, or fails, and never reads or writes the repository the
// name `b` is made to lead to.

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/process.hpp"
#include "tree_snapshot.hpp"
#include "turn_fixture.hpp"
#include "test_git.hpp"

namespace {

using json = nlohmann::json;
using server_test::StreamReader;
namespace fs = std::filesystem;

constexpr std::string_view kCanary = "other-repository-canary";

json text_reply(const std::string& text) { return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }

json tool_use(const std::string& id, const std::string& name, const json& input) {
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}};
}

json tool_reply(std::vector<json> blocks) { return json{{"kind", "turn"}, {"content", std::move(blocks)}}; }

class NestedSessions : public server_test::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    env_.set("TARVIK_CONFIG_HOME", home_.string())
        .set("HOME", home_.string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CEILING_DIRECTORIES", home_.string());
    if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "bwrap is not installed: no shell in a server turn";
    support::Command probe;
    probe.argv = {"true"};
    auto ran = support::run_process(support::in_folder_sandbox(probe, support::FolderSandbox{home_}));
    if (!ran || ran->exit_code != 0) GTEST_SKIP() << "bwrap cannot make a sandbox here";
    other_ = home_ / "other";
    make_repo(other_, std::string(kCanary));
    ASSERT_TRUE(support::write_file_atomic(other_ / "MEMORY.md", "their own memory\n"));
  }

  static void git(const fs::path& repo, std::vector<std::string> args) { test_git::run(repo, std::move(args)); }
  // A repository whose instruction file, uncommitted change and new file
  // all say `word`.
  static void make_repo(const fs::path& repo, const std::string& word) {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(support::write_file_atomic(repo / "TARVIK.md", word + " instructions\n"));
    ASSERT_TRUE(support::write_file_atomic(repo / "tracked.txt", "first\n"));
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    ASSERT_TRUE(support::write_file_atomic(repo / "tracked.txt", word + " change\n"));
    ASSERT_TRUE(support::write_file_atomic(repo / (word + "-new.txt"), "x\n"));
  }

  std::string new_session(const std::string& cwd) {
    auto c = client();
    auto created = c.Post("/sessions", json{{"cwd", cwd}}.dump(), "application/json");
    EXPECT_TRUE(created && created->status == 201);
    return created ? json::parse(created->body)["session_id"].get<std::string>() : std::string();
  }
  int send(const std::string& id, const std::string& message) {
    auto c = client();
    auto sent = c.Post("/sessions/" + id + "/message", json{{"message", message}}.dump(), "application/json");
    return sent ? sent->status : 0;
  }
  json settled(const std::string& id) {
    json detail;
    EXPECT_TRUE(testing_support::poll_until([&] {
      auto c = client();
      auto got = c.Get("/sessions/" + id);
      if (!got || got->status != 200) return false;
      detail = json::parse(got->body);
      return detail["status"] != "running";
    })) << detail.dump();
    return detail;
  }
  static std::map<std::string, json> tool_results(const json& detail) {
    std::map<std::string, json> out;
    for (const auto& message : detail["session"]["messages"]) {
      for (const auto& block : message["blocks"]) {
        if (block["type"] == "tool_result") out[block["tool_use_id"]] = block;
      }
    }
    return out;
  }

  fs::path other_;
};

// S2's turn has opened `b` and waits on a question; S1's shell then moves
// `b` away and makes the name a link to another repository of the host.
// What S2's turn does next (its shell's git and instruction file, the file
// tools, its memory at the end) is of the folder it opened; and S2's next
// turn, whose folder's name now leads out of the workspace, brings nothing
// of that repository either.
TEST_F(NestedSessions, AFolderSwappedByAnotherSessionsShellKeepsItsTurnInTheFolderItOpened) {
  const json s2_reads = tool_reply(
      {tool_use("toolu_shell", "bash", {{"command", "cat TARVIK.md; git status --short; git diff; echo own > note.txt"}}),
       tool_use("toolu_read", "read_file", {{"path", "TARVIK.md"}}),
       tool_use("toolu_write", "write_file", {{"path", "written.txt"}, {"content", "from S2\n"}})});
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_ask", "AskUser", {{"question", "Go on?"}})}),
       tool_reply({tool_use("toolu_swap", "bash",
                            {{"command", fmt::format("mv b b.moved && ln -s '{}' b && echo swapped", other_.string())}})}),
       text_reply("swapped"), s2_reads, text_reply("done"), text_reply("next turn")}));
  start();
  give_key("owner", *gw);
  ASSERT_FALSE(HasFailure());
  const fs::path top = workspace("owner");
  make_repo(top / "b", "own");
  ASSERT_FALSE(HasFailure());
  const auto before = test_support::tree_snapshot(other_);

  const std::string s1 = new_session("/");
  const std::string s2 = new_session("b");
  StreamReader events(server_->port(), "/sessions/" + s2 + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(s2, "look around"), 202);
  ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
  std::smatch found;
  const std::string text = events.text();
  ASSERT_TRUE(std::regex_search(text, found, std::regex("\"request_id\":\"(ask-[^\"]+)\"")));

  ASSERT_EQ(send(s1, "swap b"), 202);
  ASSERT_EQ(settled(s1)["status"], "completed");
  ASSERT_TRUE(fs::is_symlink(top / "b"));

  auto c = client();
  auto answered = c.Post("/sessions/" + s2 + "/ask-user-response",
                         json{{"request_id", std::string(found[1])}, {"response", "yes"}}.dump(), "application/json");
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 204);
  const json first = settled(s2);
  EXPECT_EQ(first["status"], "completed") << first.dump();
  const auto results = tool_results(first);
  ASSERT_TRUE(results.count("toolu_shell"));
  const std::string shell = results.at("toolu_shell")["output"];
  EXPECT_NE(shell.find("own instructions"), std::string::npos) << shell;
  EXPECT_NE(shell.find("own change"), std::string::npos) << shell;
  // The file tools either reach the folder they were given or refuse.
  ASSERT_TRUE(results.count("toolu_read"));
  const json& read = results.at("toolu_read");
  if (!read["is_error"].get<bool>()) {
    EXPECT_NE(read["output"].get<std::string>().find("own"), std::string::npos);
  }

  ASSERT_EQ(send(s2, "and now"), 202);
  const json second = settled(s2);
  EXPECT_NE(second["status"], "running");

  for (const auto& request : gw->requests()) EXPECT_EQ(request.body.find(kCanary), std::string::npos) << request.body;
  EXPECT_EQ(test_support::tree_snapshot(other_), before);
  EXPECT_TRUE(fs::exists(top / "b.moved" / "note.txt"));
}

// S1's shell exchanges `b` and a link to another repository again and again
// (renameat2 with RENAME_EXCHANGE) while S2 takes turns. Each of S2's turns
// works in the folder it opened or fails; however the exchanges fall, no
// model request of S2 carries the other repository's git facts or
// instruction file, and that repository's memory file is never written.
// Both folders hold many files of the same names, the other's with the
// canary in them: S2's searches, walking a folder while its name flips,
// find the canary only by reading the other folder.
TEST_F(NestedSessions, AFolderExchangedInALoopWhileTheTurnsRunLeadsNowhereElse) {
  constexpr int kTurns = 6;
  constexpr int kSearches = 12;  // of each kind, in each turn
  const fs::path top = workspace("owner");
  // Bounded by its count as well as by the file "stop" the test makes.
  const std::string loop = fmt::format(
      "/usr/bin/python3 -c 'import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "for i in range(50000000):\n"
      "    if i % 1000 == 0 and os.path.exists(\"{0}\"): break\n"
      "    libc.renameat2(-100, b\"b\", -100, b\"l\", 2)\n"
      "if os.path.islink(\"b\"): libc.renameat2(-100, b\"b\", -100, b\"l\", 2)\n"
      "print(\"stopped\")'",
      "stop");
  json replies =
      json::array({tool_reply({tool_use("toolu_loop", "bash", {{"command", loop}, {"timeout", 600000}})})});
  for (int i = 0; i < kTurns; ++i) {
    std::vector<json> calls = {tool_use(fmt::format("toolu_shell_{}", i), "bash",
                                        {{"command", "cat TARVIK.md; git status --short"}}),
                               tool_use(fmt::format("toolu_read_{}", i), "read_file", {{"path", "TARVIK.md"}})};
    for (int k = 0; k < kSearches; ++k) {
      calls.push_back(tool_use(fmt::format("toolu_grep_{}_{}", i, k), "grep_search",
                               {{"pattern", "canary"}, {"output_mode", "content"}}));
      calls.push_back(tool_use(fmt::format("toolu_glob_{}_{}", i, k), "glob_search", {{"pattern", "**/*canary*"}}));
    }
    replies.push_back(tool_reply(std::move(calls)));
    replies.push_back(text_reply("turn done"));
  }
  // Spare answers: however the turns of S2 fall, the last call of S1 finds one.
  for (int i = 0; i < 3; ++i) replies.push_back(text_reply("loop done"));
  auto gw = start_gateway(replies);
  start();
  give_key("owner", *gw);
  ASSERT_FALSE(HasFailure());
  make_repo(top / "b", "own");
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("many/f{:03}.txt", i);
    ASSERT_TRUE(support::write_file_atomic(top / "b" / name, "own\n"));
    ASSERT_TRUE(support::write_file_atomic(other_ / name, std::string(kCanary) + "\n"));
  }
  fs::create_directory_symlink(other_, top / "l");
  const auto before = test_support::tree_snapshot(other_);

  const std::string s1 = new_session("/");
  const std::string s2 = new_session("b");
  ASSERT_EQ(send(s1, "swap b for ever"), 202);
  // The loop has started once S1's first model request has been answered.
  ASSERT_TRUE(testing_support::poll_until([&] { return gw->requests().size() >= 1; }));
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_EQ(send(s2, "turn " + std::to_string(i)), 202);
    EXPECT_NE(settled(s2)["status"], "running");
  }
  ASSERT_TRUE(support::write_file_atomic(top / "stop", ""));
  const json s1_detail = settled(s1);
  ASSERT_NE(s1_detail["status"], "running");
  // The exchanges ran until the test stopped them.
  const auto loop_result = tool_results(s1_detail);
  ASSERT_TRUE(loop_result.count("toolu_loop"));
  EXPECT_NE(loop_result.at("toolu_loop")["output"].get<std::string>().find("stopped"), std::string::npos);

  for (const auto& request : gw->requests()) EXPECT_EQ(request.body.find(kCanary), std::string::npos) << request.body;
  EXPECT_EQ(test_support::tree_snapshot(other_), before);
}

}  // namespace
