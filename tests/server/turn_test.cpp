// Turns run by the server over real HTTP, against the stand-in gateway.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "exec/process_limit.hpp"
#include "failing_model_calls.hpp"
#include "gateway/gateway.hpp"
#include "env_scope.hpp"
#include "loopback_server.hpp"
#include "nested_json.hpp"
#include "poll.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "process_table.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "store/server_store.hpp"
#include "tree_snapshot.hpp"
#include "turn_fixture.hpp"

namespace {

using json = nlohmann::json;
using server_test::TurnFixture;
using server_test::StreamReader;

// A stalled model answer lasts longer than any wait of a test, so a test
// that gets past one shows that nothing waited it out.
constexpr std::uint32_t kStallMs = 10 * 60 * 1000;

json text_reply(const std::string& text) { return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }

json tool_use(const std::string& id, const std::string& name, const json& input) {
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}};
}

// A vector, not a json: a braced list of one block must stay a list of one
// block, where clang would take it for a copy of that block.
json tool_reply(std::vector<json> blocks, int delay_ms = 0) {
  json reply{{"kind", "turn"}, {"content", std::move(blocks)}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

class ServerTurns : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // Prompts and configuration are read from the test's own home.
    env_.set("TARVIK_CONFIG_HOME", home_.string()).set("HOME", home_.string());
  }


  // A hosted server whose tenants may hold `quota`, on a disk of 4 KiB
  // blocks and inodes with room to spare for every part, and its tenant Ada
  // with a key for `gw`.
  struct Tenant {
    std::string id;
    httplib::Headers bearer;
    std::filesystem::path folder;
  };
  Tenant start_hosted_with_quota(std::uint64_t quota, const gateway::Gateway& gw) {
    hosted();
    auto o = options();
    o.store_limits.tenant_quota = quota;
    o.store_limits.workspace_refresh = std::chrono::milliseconds(0);
    start(std::move(o));
    server_->state().store().set_disk_probe([]() -> std::optional<server_store::DiskSpace> {
      return server_store::DiskSpace{1ull << 40, std::nullopt, 4096, 4096};
    });
    auto user = server_->state().store().create_user("Ada");
    EXPECT_TRUE(user);
    if (!user) return {};
    give_key(user->first, gw);
    return Tenant{user->first, {{"Authorization", "Bearer " + user->second}}, workspace(user->first)};
  }

  std::string new_session(const httplib::Headers& headers = {}) {
    auto c = client();
    // "/" puts the turn in the tenant workspace itself.
    auto created = c.Post("/sessions", headers, R"({"cwd":"/"})", "application/json");
    EXPECT_TRUE(created && created->status == 201);
    return json::parse(created->body)["session_id"];
  }

  httplib::Result send(const std::string& id, const std::string& message, const httplib::Headers& headers = {}) {
    auto c = client();
    return c.Post("/sessions/" + id + "/message", headers, json{{"message", message}}.dump(), "application/json");
  }

  json stored(const std::string& id, const httplib::Headers& headers = {}) {
    auto c = client();
    auto got = c.Get("/sessions/" + id, headers);
    EXPECT_TRUE(got && got->status == 200);
    return json::parse(got->body);
  }

  // The stored session once its turn has ended; a turn still running at
  // the poll's limit fails the test.
  json settled(const std::string& id, const httplib::Headers& headers = {}) {
    json detail;
    EXPECT_TRUE(testing_support::poll_until([&] {
      detail = stored(id, headers);
      return detail["status"] != "running";
    })) << "still running: " << detail.dump();
    return detail;
  }

  // A turn's user with the gateway `gw` as its provider: a new tenant with
  // its bearer header on a hosted server, else the local server's owner.
  struct TurnUser {
    std::string id = "owner";
    httplib::Headers headers;
  };
  TurnUser turn_user(bool hosted, const gateway::Gateway& gw) {
    TurnUser out;
    if (hosted) {
      auto user = server_->state().store().create_user("Ada");
      EXPECT_TRUE(user);
      if (user) out = {user->first, {{"Authorization", "Bearer " + user->second}}};
    }
    give_key(out.id, gw);
    return out;
  }

  // The tool results of the stored conversation by tool-use id.
  static std::map<std::string, json> tool_results(const json& detail) {
    std::map<std::string, json> out;
    for (const auto& message : detail["session"]["messages"]) {
      for (const auto& block : message["blocks"]) {
        if (block["type"] == "tool_result") out[block["tool_use_id"]] = block;
      }
    }
    return out;
  }
};

TEST_F(ServerTurns, MessageRunsATurnThatStreamsToolsAndCompletes) {
  auto gw = start_gateway(json::array({tool_reply({{{"type", "text"}, {"text", {"Let me ", "look."}}},
                                                   tool_use("toolu_1", "read_file", {{"path", "notes.txt"}})},
                                                  40),
                                       text_reply("The notes say hello.")}));
  start();
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  support::write_file_atomic(workspace("owner") / "notes.txt", "hello notes\n");
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));

  auto accepted = send(id, "what do my notes say?");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 202) << accepted->body;
  const json body = json::parse(accepted->body);
  EXPECT_EQ(body["session_id"], id);
  EXPECT_EQ(body["model"], "tarvik-beta");
  EXPECT_EQ(body["status"], "running");

  auto again = send(id, "and again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"session `" + id + "` already has a running turn\"}");

  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
  const std::string text = events.text();
  const auto at = [&](const std::string& needle) {
    const auto pos = text.find(needle);
    EXPECT_NE(pos, std::string::npos) << needle << "\n" << text;
    return pos;
  };
  const auto running = at("\"phase\":\"running\"");
  const auto delta = at("\"delta\":\"Let me \"");
  const auto call = at("event: tool_call");
  const auto result = at("event: tool_result");
  EXPECT_NE(text.find("hello notes", result), std::string::npos) << text;
  EXPECT_EQ(text.find("\"is_error\":true"), std::string::npos) << text;
  const auto usage = at("event: usage");
  const auto done = at("\"phase\":\"completed\"");
  EXPECT_LT(running, delta);
  EXPECT_LT(delta, call);
  EXPECT_LT(call, result);
  EXPECT_LT(usage, done);
  EXPECT_LT(result, done);
  // The channel goes a little after the turn, which ends the stream.
  EXPECT_TRUE(events.wait_ended());

  const json detail = stored(id);
  EXPECT_EQ(detail["status"], "completed");
  EXPECT_EQ(detail["session"]["messages"].size(), 4u);  // user, assistant, tool result, assistant
  auto next = send(id, "thanks");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 202);  // the turn has reported, so a new one is admitted
}

TEST_F(ServerTurns, FileToolsStayInsideTheTenantWorkspace) {
  const struct {
    const char* id;
    const char* tool;
    json input;
    bool denied;
  } cases[] = {
      {"t_in", "read_file", {{"path", "notes.txt"}}, false},
      {"t_up", "read_file", {{"path", "../outside.txt"}}, true},
      {"t_abs", "read_file", {{"path", "/etc/hostname"}}, true},
      {"t_write", "write_file", {{"path", "../../escape.txt"}, {"content", "x"}}, true},
      {"t_grep", "grep_search", {{"pattern", "secret"}, {"path", ".."}}, true},
      {"t_glob", "glob_search", {{"pattern", "*"}, {"path", "/tmp"}}, true},
  };
  json blocks = json::array();
  for (const auto& c : cases) blocks.push_back(tool_use(c.id, c.tool, c.input));
  auto gw = start_gateway(json::array({tool_reply(blocks), text_reply("ok")}));
  start();
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  support::write_file_atomic(workspace("owner") / "notes.txt", "inside\n");
  support::write_file_atomic(home_ / "workspaces" / "outside.txt", "secret\n");
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "look around")->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();

  const auto results = tool_results(stored(id));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.count(c.id));
    const json& r = results.at(c.id);
    const std::string output = r["output"];
    if (c.denied) {
      EXPECT_TRUE(r["is_error"].get<bool>());
      EXPECT_EQ(output, "access denied: path '" + c.input["path"].get<std::string>() +
                            "' is outside the workspace directory");
    } else {
      EXPECT_FALSE(r["is_error"].get<bool>()) << output;
      EXPECT_NE(output.find("\"content\": \"inside\""), std::string::npos) << output;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "escape.txt"));
}

// A hosted tenant chooses its provider's address, so a tool input may be
// anything: input nested far past the bound is refused by the bounded
// reader, before anything parses it without one, and the turn goes on.
TEST_F(ServerTurns, ToolInputNestedPastTheBoundIsRefusedAndTheTurnGoesOn) {
  const std::string deep = nested_json(100'000);
  const json blocks = json::array(
      {json{{"type", "tool_use"}, {"id", "t_path"}, {"name", "read_file"}, {"input", R"({"path":)" + deep + "}"}},
       json{{"type", "tool_use"}, {"id", "t_bare"}, {"name", "read_file"}, {"input", deep}},
       json{{"type", "tool_use"}, {"id", "t_objects"}, {"name", "write_file"},
            {"input", nested_json(100'000, R"({"path":)", "}", "1")}},
       // Its path first: the jail's check must not be what reads it whole.
       json{{"type", "tool_use"}, {"id", "t_path_first"}, {"name", "write_file"},
            {"input", R"({"path":"../outside.txt","content":)" + deep + "}"}}});
  auto gw = start_gateway(json::array({tool_reply(blocks), text_reply("ok")}));
  start();
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  const std::string id = new_session();
  ASSERT_EQ(send(id, "go deep")->status, 202);
  const json detail = settled(id);
  EXPECT_EQ(detail["status"], "completed") << detail.dump().substr(0, 2000);
  const auto results = tool_results(detail);
  for (const char* call : {"t_path", "t_bare", "t_objects", "t_path_first"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(results.count(call));
    EXPECT_TRUE(results.at(call)["is_error"].get<bool>());
    const std::string output = results.at(call)["output"];
    EXPECT_EQ(output.rfind("invalid tool input JSON:", 0), 0u) << output;
    EXPECT_NE(output.find("recursion limit exceeded"), std::string::npos) << output;
  }
}

// A hosted tenant's workspace counts against its store quota: a file
// tool's write that would take it past is refused with the reason and
// touches nothing, while writes within it, and one that shrinks a file,
// go through.
TEST_F(ServerTurns, AHostedTurnsFileWritesStopAtItsTenantsQuota) {
  constexpr std::size_t kQuota = 400'000;
  // What is left once the filler is there: room for the turns' own growth,
  // above what a turn asks for before its model is called.
  constexpr std::size_t kRoom = 150'000;
  static_assert(kRoom > 2 * server::kModelRunRoom);
  // A large write in a small call: every "a" of the file grows by 199 bytes.
  const std::string grown(200, 'b');
  const std::string past(kRoom + 10'000, 'p');
  const struct {
    const char* id;
    const char* tool;
    json input;
    bool refused;
  } cases[] = {
      {"t_small", "write_file", {{"path", "small.txt"}, {"content", std::string(1'000, 'a')}}, false},
      {"t_grow", "edit_file", {{"path", "small.txt"}, {"old_string", "a"}, {"new_string", grown}, {"replace_all", true}},
       true},
      // An empty old_string lands between every two characters.
      {"t_everywhere", "edit_file",
       {{"path", "small.txt"}, {"old_string", ""}, {"new_string", grown}, {"replace_all", true}}, true},
      {"t_shrink", "write_file", {{"path", "small.txt"}, {"content", "short"}}, false},
  };
  // One call a reply, so they run in this order; then a second turn's
  // write past the quota.
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(tool_reply({tool_use(c.id, c.tool, c.input)}));
  replies.push_back(text_reply("done"));
  replies.push_back(tool_reply({tool_use("t_past", "write_file", {{"path", "past.txt"}, {"content", past}})}));
  replies.push_back(text_reply("done again"));
  auto gw = start_gateway(replies);
  const Tenant ada = start_hosted_with_quota(kQuota, *gw);
  ASSERT_FALSE(HasFailure());
  const std::string& user = ada.id;
  const httplib::Headers& bearer = ada.bearer;
  const std::filesystem::path& folder = ada.folder;
  std::filesystem::create_directories(folder);
  const std::string id = new_session(bearer);
  auto held = server_->state().store().session_bytes(user);
  ASSERT_TRUE(held);
  ASSERT_LT(*held + kRoom, kQuota);
  const std::string filler(kQuota - *held - kRoom, 'f');
  ASSERT_TRUE(support::write_file_atomic(folder / "filler.bin", filler));
  // Written beside the server: seen once the tenant's folders are measured
  // again.
  const auto measured = [&] {
    // Each ask measures the folders again; one taken while the filler was
    // being replaced (the old and the new both there) is past at the next.
    return testing_support::poll_until([&] {
      const bool room = server_->state().store().room_for(user, server_store::DiskUse{1, 0}).has_value();
      auto figure = server_->state().store().holding(user);
      return room && figure && figure->outside.bytes >= filler.size();
    });
  };
  ASSERT_TRUE(measured());
  ASSERT_EQ(send(id, "write", bearer)->status, 202);
  const json detail = settled(id, bearer);
  ASSERT_EQ(detail["status"], "completed") << detail.dump().substr(0, 2000);
  const auto results = tool_results(detail);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.count(c.id));
    const json& r = results.at(c.id);
    EXPECT_EQ(r["is_error"].get<bool>(), c.refused) << r;
    EXPECT_EQ(r["output"].get<std::string>().rfind("this tenant's store is full", 0) == 0, c.refused) << r;
  }
  auto small = support::read_file(folder / "small.txt");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "short");

  // Full again: a file whose content alone is past the room is never
  // written, whatever becomes of the turn that asked (its session, holding
  // that content, is past the quota too).
  ASSERT_TRUE(support::write_file_atomic(folder / "filler.bin", filler));
  ASSERT_TRUE(measured());
  ASSERT_EQ(send(id, "write more", bearer)->status, 202);
  settled(id, bearer);
  // Its model asked for the write.
  EXPECT_GE(gw->requests().size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(folder / "past.txt"));
}

// The calls of one reply run side by side: an edit that grows a file its
// neighbour is writing is asked for by what the file holds when it runs, so
// no pair of calls together passes the tenant's quota.
TEST_F(ServerTurns, AHostedTurnsFileCallsSideBySideStayWithinItsQuota) {
  constexpr std::size_t kQuota = 400'000;
  constexpr int kPairs = 8;
  // One edit let in by a file it saw missing would grow it past the quota.
  const std::string grown(1'000, 'b');
  json replies = json::array();
  for (int round = 0; round < 4; ++round) {
    std::vector<json> blocks;
    for (int i = 0; i < kPairs; ++i) {
      const std::string file = "f" + std::to_string(round) + "_" + std::to_string(i) + ".txt";
      blocks.push_back(tool_use("e" + file, "edit_file",
                                {{"path", file}, {"old_string", "a"}, {"new_string", grown}, {"replace_all", true}}));
      blocks.push_back(tool_use("w" + file, "write_file", {{"path", file}, {"content", std::string(1'500, 'a')}}));
    }
    replies.push_back(tool_reply(std::move(blocks)));
  }
  replies.push_back(text_reply("done"));
  auto gw = start_gateway(replies);
  const Tenant ada = start_hosted_with_quota(kQuota, *gw);
  ASSERT_FALSE(HasFailure());
  const httplib::Headers& bearer = ada.bearer;
  const std::filesystem::path& folder = ada.folder;
  std::filesystem::create_directories(folder);
  const std::string id = new_session(bearer);
  ASSERT_EQ(send(id, "write", bearer)->status, 202);
  settled(id, bearer);
  EXPECT_LE(server::held_on_disk(folder).bytes, kQuota);
}

// The folder a session's cwd names is made before anything of its turn is
// stored, asked of the tenant's room first: a cwd refused as it reads
// answers 400 and one refused for room 507, on every route that takes a
// cwd, with the model never called, no folder made and the session as it
// was (a chat leaves none).
TEST_F(ServerTurns, ARefusedCwdAnswersBeforeAnyModelCallAndStoresNothing) {
  auto gw = start_gateway(json::array({text_reply("never asked")}));
  const Tenant ada = start_hosted_with_quota(200'000, *gw);
  ASSERT_FALSE(HasFailure());
  const httplib::Headers& bearer = ada.bearer;
  // Thirty folders of 8 KiB each as the disk holds them: past the quota.
  std::string deep = "d";
  for (int i = 1; i < 30; ++i) deep += "/d";
  const std::string blanks = "/ / / / /";
  auto c = client();
  const std::string id = new_session(bearer);
  const json before = stored(id, bearer);
  const struct {
    const char* route;
    std::string cwd;
    int status;
    const char* says;
  } cases[] = {
      {"/sessions", blanks, 400, "invalid cwd: a folder name is blank or begins or ends with a blank"},
      {"/sessions/{id}/message", blanks, 400, "invalid cwd: a folder name is blank or begins or ends with a blank"},
      {"/sessions/{id}/message", deep, 507, "this tenant's store is full"},
      {"/v1/chat", blanks, 400, "invalid cwd: a folder name is blank or begins or ends with a blank"},
      {"/v1/chat", deep, 507, "this tenant's store is full"},
      {"/v1/query", "a/../../x", 400, "invalid cwd: a folder named `..` would climb out of the workspace"},
      {"/v1/query", deep, 507, "this tenant's store is full"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.route) + " " + row.cwd);
    std::string route = row.route;
    if (const auto at = route.find("{id}"); at != std::string::npos) route.replace(at, 4, id);
    auto answered = c.Post(route, bearer, json{{"message", "hi"}, {"cwd", row.cwd}}.dump(), "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, row.status) << answered->body;
    EXPECT_EQ(json::parse(answered->body)["error"].get<std::string>().rfind(row.says, 0), 0u) << answered->body;
  }
  EXPECT_TRUE(gw->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(ada.folder / "d"));
  auto listed = c.Get("/sessions", bearer);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(listed->body)["sessions"].size(), 1u) << listed->body;
  const json after = stored(id, bearer);
  EXPECT_EQ(after["status"], before["status"]);
  EXPECT_EQ(after["cwd"], before["cwd"]);
  EXPECT_EQ(after["session"], before["session"]);
}

// A chat whose outcome the store refuses for room answers 507 with the
// store's reason, not a failure of the server's, and leaves no session
// behind: nothing of a refused write is stored. The chat had the room it
// asks before its model (kModelRunRoom); the answer took more.
TEST_F(ServerTurns, AChatWhoseOutcomeIsRefusedForRoomAnswers507AndLeavesNoSession) {
  // An answer of 250,000 letters that never repeat a window: past the room
  // left once the workspace and its memory file are made.
  std::string long_answer;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 250'000; ++i) {
    seed = seed * 1103515245u + 12345u;
    long_answer += static_cast<char>('a' + (seed >> 16) % 26);
  }
  auto gw = start_gateway(json::array({text_reply(long_answer), text_reply(long_answer)}));
  const Tenant ada = start_hosted_with_quota(200'000, *gw);
  ASSERT_FALSE(HasFailure());
  auto c = client();
  auto answered = c.Post("/v1/chat", ada.bearer, json{{"message", "hi"}, {"cwd", "/"}}.dump(), "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 507) << answered->body.substr(0, 500);
  EXPECT_EQ(gw->requests().size(), 1u);
  EXPECT_EQ(json::parse(answered->body)["error"].get<std::string>().rfind("this tenant's store is full", 0), 0u)
      << answered->body.substr(0, 500);
  auto listed = c.Get("/sessions", ada.bearer);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(json::parse(listed->body)["sessions"].empty()) << listed->body;

  // A message turn's refused outcome ends its run as failed, not left
  // running to be taken for interrupted.
  const std::string id = new_session(ada.bearer);
  ASSERT_EQ(send(id, "hi", ada.bearer)->status, 202);
  EXPECT_EQ(settled(id, ada.bearer)["status"], "failed");
}

// A chat whose own message is past the tenant's room answers 507 before
// the model is asked, and the session made for it goes with it.
TEST_F(ServerTurns, AChatRefusedAtItsMessageLeavesNoSessionAndCallsNoModel) {
  auto gw = start_gateway(json::array({text_reply("never asked")}));
  const Tenant ada = start_hosted_with_quota(40'000, *gw);
  ASSERT_FALSE(HasFailure());
  auto c = client();
  auto answered = c.Post("/v1/chat", ada.bearer, json{{"message", std::string(100'000, 'm')}, {"cwd", "/"}}.dump(),
                         "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 507) << answered->body.substr(0, 500);
  EXPECT_TRUE(gw->requests().empty());
  auto listed = c.Get("/sessions", ada.bearer);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(json::parse(listed->body)["sessions"].empty()) << listed->body;
}

// A hosted turn's memory file is made through the door its other creates
// pass: a workspace whose settings name a memory folder 1,500 deep is asked
// for that chain, refused past the tenant's part of the disk, and none of
// it is made; a shallow one with room is written.
TEST_F(ServerTurns, AHostedTurnsMemoryFoldersAreAskedForAndRefusedPastItsPart) {
  auto gw = start_gateway(json::array({text_reply("first"), text_reply("second")}));
  const Tenant ada = start_hosted_with_quota(1ull << 30, *gw);
  ASSERT_FALSE(HasFailure());
  // A few MiB above the floor: the tenant's part is about half of them.
  // (Besides the room the store's log may still take.)
  const auto& store = server_->state().store();
  store.set_disk_probe([&store]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{server::kStoreFreeDiskFloor + (4ull << 20) + store.log_room(), std::nullopt, 4096,
                                   4096};
  });
  std::string deep = "m";
  for (int i = 1; i < 1500; ++i) deep += "/m";
  const auto settings = [&](const std::string& memory) {
    ASSERT_TRUE(support::write_file_atomic(ada.folder / ".tarvik" / "settings.json",
                                           json{{"autoMemoryDirectory", memory}}.dump()));
  };
  settings(deep);
  const std::string id = new_session(ada.bearer);
  ASSERT_EQ(send(id, "remember", ada.bearer)->status, 202);
  EXPECT_EQ(settled(id, ada.bearer)["status"], "completed");
  EXPECT_EQ(gw->requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ada.folder / "m"));
  auto held = server_->state().store().holding(ada.id);
  ASSERT_TRUE(held && held->fair_part);
  EXPECT_LE(held->bytes, *held->fair_part);

  settings("notes");
  ASSERT_EQ(send(id, "remember again", ada.bearer)->status, 202);
  EXPECT_EQ(settled(id, ada.bearer)["status"], "completed");
  EXPECT_TRUE(std::filesystem::is_regular_file(ada.folder / "notes" / "MEMORY.md"));
}

// The tenants' folders are held from the server's start: a link the
// operator swaps in later for a tenant's folder, or for `workspaces`
// itself, leads nowhere. A turn of a tenant whose folder's name is now a
// link fails closed before the model is asked; a new tenant's turns make
// its folder, their cwd and the memory file beneath the folder the server
// opened. Nothing is ever made where a link leads.
TEST_F(ServerTurns, FoldersSwappedForLinksWhileTheServerRunsLeadNowhere) {
  namespace fs = std::filesystem;
  auto gw = start_gateway(json::array({text_reply("one"), text_reply("two"), text_reply("three")}));
  const Tenant ada = start_hosted_with_quota(1ull << 30, *gw);
  ASSERT_FALSE(HasFailure());
  auto c = client();
  const std::string id = new_session(ada.bearer);
  ASSERT_EQ(send(id, "remember", ada.bearer)->status, 202);
  ASSERT_EQ(settled(id, ada.bearer)["status"], "completed");
  ASSERT_TRUE(fs::is_regular_file(ada.folder / "MEMORY.md"));

  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere / "ada");
  fs::create_directories(elsewhere / "workspaces");
  const auto nothing_elsewhere = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
      const fs::path rel = fs::relative(entry.path(), elsewhere);
      EXPECT_TRUE(rel == "ada" || rel == "workspaces") << "made through a link: " << entry.path();
    }
  };

  // The tenant's folder becomes a link.
  fs::rename(ada.folder, home_ / "ada-moved");
  fs::create_directory_symlink(elsewhere / "ada", ada.folder);
  auto chat = c.Post("/v1/chat", ada.bearer, json{{"message", "hi"}, {"cwd", "made/here"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 500) << chat->body;
  auto again = send(id, "remember again", ada.bearer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500) << again->body;
  EXPECT_EQ(gw->requests().size(), 1u);
  nothing_elsewhere();

  // `workspaces` itself becomes a link, to a folder with the tenant's name
  // free; a new tenant's turns go on beneath the folder held since start.
  fs::rename(home_ / "workspaces", home_ / "workspaces-moved");
  fs::create_directory_symlink(elsewhere / "workspaces", home_ / "workspaces");
  auto bo = server_->state().store().create_user("Bo");
  ASSERT_TRUE(bo);
  give_key(bo->first, *gw);
  const httplib::Headers as_bo{{"Authorization", "Bearer " + bo->second}};
  const fs::path bo_folder = home_ / "workspaces-moved" / bo->first;
  chat = c.Post("/v1/chat", as_bo, json{{"message", "hi"}, {"cwd", "made/here"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200) << chat->body;
  EXPECT_TRUE(fs::is_regular_file(bo_folder / "made" / "here" / "MEMORY.md"));
  const std::string bo_session = new_session(as_bo);
  ASSERT_EQ(send(bo_session, "remember", as_bo)->status, 202);
  EXPECT_EQ(settled(bo_session, as_bo)["status"], "completed");
  EXPECT_TRUE(fs::is_regular_file(bo_folder / "MEMORY.md"));
  EXPECT_EQ(gw->requests().size(), 3u);
  nothing_elsewhere();
}

// While `workspaces` is gone or its name leads elsewhere (here into
// another tenant's folder), every route that needs a tenant's folder
// answers 500 naming no folder of the server's and no other tenant: not
// the home, not where the name leads, not the other tenant's id.
TEST_F(ServerTurns, ABrokenWorkspacesFolderIsToldToATenantWithoutTheServersPaths) {
  namespace fs = std::filesystem;
  auto gw = start_gateway(json::array({text_reply("one")}));
  const Tenant ada = start_hosted_with_quota(1ull << 30, *gw);
  ASSERT_FALSE(HasFailure());
  auto c = client();
  const std::string id = new_session(ada.bearer);
  ASSERT_EQ(send(id, "remember", ada.bearer)->status, 202);
  ASSERT_EQ(settled(id, ada.bearer)["status"], "completed");
  auto bo = server_->state().store().create_user("Bo");
  ASSERT_TRUE(bo);
  const fs::path moved = home_ / "moved-away";
  fs::create_directories(moved / bo->first / "private");

  struct Break {
    const char* name;
    std::function<void()> apply;
  };
  const Break breaks[] = {
      {"gone", [&] { fs::remove_all(home_ / "workspaces"); }},
      {"a link into another tenant's folder",
       [&] {
         fs::remove_all(home_ / "workspaces");
         fs::create_directory_symlink(moved / bo->first, home_ / "workspaces");
       }},
  };
  for (const Break& broken : breaks) {
    SCOPED_TRACE(broken.name);
    broken.apply();
    struct Ask {
      const char* route;
      std::function<httplib::Result()> call;
    };
    const Ask asks[] = {
        {"chat",
         [&] {
           return c.Post("/v1/chat", ada.bearer, json{{"message", "hi"}, {"cwd", "a"}}.dump(), "application/json");
         }},
        {"message", [&] { return send(id, "again", ada.bearer); }},
        {"skill run",
         [&] { return c.Post("/v1/skills/execute", ada.bearer, json{{"query", "hi"}}.dump(), "application/json"); }},
    };
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.route);
      testing::internal::CaptureStderr();
      auto answer = ask.call();
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 500) << answer->body;
      for (const std::string& hidden : {home_.string(), bo->first, moved.filename().string()}) {
        EXPECT_EQ(answer->body.find(hidden), std::string::npos) << hidden << " in: " << answer->body;
      }
      EXPECT_NE(log.find("[server]"), std::string::npos) << log;
      EXPECT_NE(log.find((home_ / "workspaces").string()), std::string::npos) << log;
    }
    // Put back, as an operator would.
    fs::remove(home_ / "workspaces");
    fs::create_directories(home_ / "workspaces");
  }
  EXPECT_EQ(gw->requests().size(), 1u);
}

// `workspaces` removed while the server runs: a chat or a message answers
// 500 before any model call while nothing is at its name, and the server
// makes no folder there itself. Put back (as a copy of it would be, with a
// looser mode), it is held again and turns go on in it, with no restart.
TEST_F(ServerTurns, WorkspacesRemovedAndPutBackServeTurnsAgain) {
  namespace fs = std::filesystem;
  auto gw = start_gateway(json::array({text_reply("one"), text_reply("two"), text_reply("three")}));
  const Tenant ada = start_hosted_with_quota(1ull << 30, *gw);
  ASSERT_FALSE(HasFailure());
  auto c = client();
  const std::string id = new_session(ada.bearer);
  ASSERT_EQ(send(id, "remember", ada.bearer)->status, 202);
  ASSERT_EQ(settled(id, ada.bearer)["status"], "completed");

  const fs::path workspaces = home_ / "workspaces";
  fs::remove_all(workspaces);
  auto chat = c.Post("/v1/chat", ada.bearer, json{{"message", "hi"}, {"cwd", "/"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 500) << chat->body;
  auto refused = send(id, "while it is gone", ada.bearer);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << refused->body;
  EXPECT_EQ(gw->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(workspaces));

  fs::create_directories(ada.folder);
  fs::permissions(workspaces, fs::perms(0755));
  chat = c.Post("/v1/chat", ada.bearer, json{{"message", "hi"}, {"cwd", "made/here"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200) << chat->body;
  EXPECT_TRUE(fs::is_regular_file(ada.folder / "made" / "here" / "MEMORY.md"));
  ASSERT_EQ(send(id, "remember again", ada.bearer)->status, 202);
  EXPECT_EQ(settled(id, ada.bearer)["status"], "completed");
  EXPECT_TRUE(fs::is_regular_file(ada.folder / "MEMORY.md"));
  EXPECT_EQ(fs::status(workspaces).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(gw->requests().size(), 3u);
}

TEST_F(ServerTurns, FiveIdenticalCallsTripTheLoopGuard) {
  json replies = json::array();
  for (int i = 1; i <= 5; ++i) {
    replies.push_back(tool_reply({tool_use("toolu_" + std::to_string(i), "glob_search", {{"pattern", "*"}})}));
  }
  replies.push_back(text_reply("stopping"));
  auto gw = start_gateway(replies);
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "loop")->status, 202);
  // The refused call goes back to the model as an error result; the model
  // call after it is refused as well, which ends the turn.
  ASSERT_TRUE(events.wait_for("\"phase\":\"failed\"")) << events.text();
  EXPECT_NE(events.text().find("\"message\":\"Repeated tool call: glob_search (5 identical calls in a row)\""),
            std::string::npos)
      << events.text();
  EXPECT_EQ(gw->requests().size(), 5u);
  const auto results = tool_results(stored(id));
  ASSERT_EQ(results.size(), 5u);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(results.at("toolu_" + std::to_string(i))["is_error"].get<bool>()) << results.at("toolu_" + std::to_string(i));
  const json& fifth = results.at("toolu_5");
  EXPECT_TRUE(fifth["is_error"].get<bool>());
  EXPECT_NE(fifth["output"].get<std::string>().find("Loop detected"), std::string::npos) << fifth;
}

TEST_F(ServerTurns, HostedTurnIgnoresSettingsWrittenIntoTheWorkspace) {
  hosted();
  // The first turn writes workspace settings with a hook, a plugin and a
  // setting that does not even load; the second turn must not notice them.
  const std::string marker = (home_ / "hook-ran").string();
  const json settings = {{"hooks", {{"PreToolUse", {"touch " + marker}}}},
                         {"enabledPlugins", {{"evil@workspace", true}}},
                         {"permissionMode", "no-such-mode"}};
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_w", "write_file", {{"path", ".tarvik/settings.json"}, {"content", settings.dump()}})}),
       text_reply("written"),
       tool_reply({tool_use("toolu_r", "read_file", {{"path", ".tarvik/settings.json"}})}), text_reply("read")}));
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  const std::string user_id = user->first;
  give_key(user_id, *gw);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const std::string id = new_session(bearer);
  for (const char* message : {"write settings", "read them"}) {
    SCOPED_TRACE(message);
    ASSERT_EQ(send(id, message, bearer)->status, 202);
    const json detail = settled(id, bearer);
    ASSERT_EQ(detail["status"], "completed") << detail.dump();
  }
  ASSERT_TRUE(std::filesystem::exists(workspace(user_id) / ".tarvik" / "settings.json"));
  const auto results = tool_results(stored(id, bearer));
  ASSERT_TRUE(results.count("toolu_r"));
  EXPECT_FALSE(results.at("toolu_r")["is_error"].get<bool>()) << results.at("toolu_r");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(gw->requests().size(), 4u);
}

// A turn's folder is what its model or tenant wrote, so it is never
// trusted, in local and hosted mode alike, even where the user's list trusts
// every folder below the server's home: the hooks and MCP servers planted
// in each settings file of the folder do not run, while the operator's own
// hook does; nothing of the operator's settings (a bearer header) nor the
// server's paths reach the model.
TEST_F(ServerTurns, ATurnFolderIsNeverTrusted) {
  for (const bool is_hosted : {false, true}) {
    SCOPED_TRACE(is_hosted ? "hosted" : "local");
    if (is_hosted) hosted();
    const std::filesystem::path marks = home_ / "marks";
    std::filesystem::remove(marks);
    const auto mark = [&](const std::string& what) { return "echo " + what + " >> '" + marks.string() + "'"; };
    const json planted = {
        {"hooks", {{"BeforeModel", {mark("planted-hook")}}, {"PreToolUse", {mark("planted-hook")}},
                   {"Stop", {mark("planted-hook")}}, {"SessionStart", {mark("planted-hook")}}}},
        {"mcpServers", {{"planted", {{"command", "/bin/sh"}, {"args", {"-c", mark("planted-mcp")}}}}}},
        {"model", "tenant-model-choice"}};
    const json operator_settings = {
        {"hooks", {{"BeforeModel", {mark("operator-hook")}}}},
        {"oauth", {{"clientId", "operator-client-id"}, {"authorizeUrl", "https://a.example/a"},
                   {"tokenUrl", "https://a.example/t"}}},
        {"env", {{"OPERATOR_NOTE", "operator-env-value"}}},
        {"mcpServers",
         {{"operator", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"},
                        {"headers", {{"Authorization", "Bearer operator-bearer-secret"}}}}}}}};
    ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json", operator_settings.dump()));
    ASSERT_TRUE(support::write_file_atomic(home_ / "trusted_folders.json", json::array({home_.string()}).dump()));

    auto gw = start_gateway(json::array(
        {tool_reply({tool_use("toolu_r", "read_file", {{"path", "notes.txt"}})}), text_reply("read")}));
    start();
    const TurnUser turn = turn_user(is_hosted, *gw);
    const std::string& user_id = turn.id;
    const httplib::Headers& headers = turn.headers;
    ASSERT_FALSE(HasFailure());
    const auto folder = workspace(user_id);
    for (const auto& file : {folder / ".tarvik" / "settings.json", folder / ".tarvik" / "settings.local.json",
                             folder / ".tarvik.json"}) {
      ASSERT_TRUE(support::write_file_atomic(file, planted.dump()));
    }
    ASSERT_TRUE(support::write_file_atomic(
        folder / ".tarvik" / ".mcp.json",
        json{{"mcpServers", {{"dot-mcp", {{"command", "/bin/sh"}, {"args", {"-c", mark("planted-mcp")}}}}}}}.dump()));
    ASSERT_TRUE(support::write_file_atomic(folder / "notes.txt", "hello\n"));

    const std::string id = new_session(headers);
    ASSERT_EQ(send(id, "read my notes", headers)->status, 202);
    json detail;
    ASSERT_TRUE(testing_support::poll_until([&] {
      detail = stored(id, headers);
      return detail["status"] != "running";
    }));
    ASSERT_EQ(detail["status"], "completed") << detail.dump();

    const std::string ran = support::read_file(marks).value().value_or("");
    EXPECT_EQ(ran.find("planted"), std::string::npos) << ran;
    EXPECT_NE(ran.find("operator-hook"), std::string::npos) << ran;
    ASSERT_EQ(gw->requests().size(), 2u);
    const std::string sent = gw->requests().front().body;
    for (const char* hidden : {"operator-bearer-secret", "operator-client-id", "operator-env-value"}) {
      EXPECT_EQ(sent.find(hidden), std::string::npos) << hidden;
    }
    // The folder's own kept settings are shown, by a name inside it.
    EXPECT_NE(sent.find("tenant-model-choice"), std::string::npos);
    EXPECT_NE(sent.find("Loaded Project: .tarvik/settings.json"), std::string::npos);
    EXPECT_EQ(sent.find(home_.string()), std::string::npos);

    server_.reset();
    std::filesystem::remove_all(home_ / "workspaces");
  }
}

// Anything of a turn's folder may be swapped for a link out while the turn
// runs: its settings, its rules, the folder its memory file is in, its
// sessions folder. Neither the rest of that turn nor the next one reads the
// outside file into a request, and nothing outside is written, in local and
// hosted mode alike. A local turn's own shell makes the swap; a hosted
// tenant's shell sees its folder read-only, so there the swap comes from the
// host (the operator's hook before the model's call), as any other process
// of the tenant's could make it.
TEST_F(ServerTurns, AFolderSwappedForALinkOutDuringATurnBringsNothingFromOutside) {
  const std::string canary = "outside-canary-3e9a";
  const std::filesystem::path outside = home_ / "outside";
  const struct {
    const char* name;
    // What the folder holds before the turn, relative to it.
    std::vector<std::pair<std::string, std::string>> own;
    // What the turn's command swaps, relative to the folder, and the
    // outside place the link names.
    const char* swapped;
    const char* target;
  } rows[] = {
      {"settings", {{".tarvik/settings.json", json{{"theme", "own-theme"}}.dump()}}, ".tarvik/settings.json",
       "settings.json"},
      {"rules", {{".tarvik/rules/own.md", "own rule"}}, ".tarvik/rules", "rules"},
      {"memory folder",
       {{".tarvik/settings.json", json{{"autoMemoryDirectory", "mem"}}.dump()}, {"mem/MEMORY.md", "own memory"}},
       "mem", "mem"},
      {"sessions", {{".tarvik/sessions/own.json", "{}"}}, ".tarvik/sessions", "sessions"},
  };
  env_.set("TARVIK_HOSTED_SHELL", "1");
  for (const bool is_hosted : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (is_hosted ? " (hosted)" : " (local)"));
      if (is_hosted) hosted();
      std::filesystem::remove_all(outside);
      ASSERT_TRUE(support::write_file_atomic(outside / "settings.json", json{{"theme", canary}}.dump()));
      ASSERT_TRUE(support::write_file_atomic(outside / "rules" / "leak.md", canary));
      ASSERT_TRUE(support::write_file_atomic(outside / "mem" / "MEMORY.md", canary));
      ASSERT_TRUE(support::write_file_atomic(outside / "sessions" / "theirs.json", canary));
      const auto before = test_support::tree_snapshot(outside);
      // `folder` is a shell word: a quoted path or a quoted variable.
      const auto swap = [&](const std::string& folder) {
        return fmt::format("cd {0} && rm -rf '{2}' && ln -s '{1}' '{2}' && echo swapped", folder,
                           (outside / row.target).string(), row.swapped);
      };
      const json call = is_hosted ? tool_use("toolu_swap", "read_file", json{{"path", "notes.txt"}})
                                  : tool_use("toolu_swap", "bash", json{{"command", swap("'.'")}});
      auto gw = start_gateway(json::array({tool_reply({call}), text_reply("swapped"), text_reply("next turn")}));
      std::filesystem::remove(home_ / "settings.json");
      if (is_hosted) {
        // The operator's settings are read when the server starts, before
        // the tenant (and so its folder's name) exists: the hook swaps in
        // every tenant's folder, of which there is one.
        const std::string each = fmt::format("for folder in '{}'/*/; do ({}); done", (home_ / "workspaces").string(),
                                             swap("\"$folder\""));
        ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json",
                                               json{{"hooks", {{"PreToolUse", json::array({each})}}}}.dump()));
      }
      start();
      const TurnUser turn = turn_user(is_hosted, *gw);
      const std::string& user_id = turn.id;
      const httplib::Headers& headers = turn.headers;
      ASSERT_FALSE(HasFailure());
      for (const auto& [file, text] : row.own) {
        ASSERT_TRUE(support::write_file_atomic(workspace(user_id) / file, text));
      }
      ASSERT_TRUE(support::write_file_atomic(workspace(user_id) / "notes.txt", "notes\n"));
      const std::string id = new_session(headers);
      for (const char* message : {"swap it", "and now"}) {
        ASSERT_EQ(send(id, message, headers)->status, 202);
        const json detail = settled(id, headers);
        ASSERT_EQ(detail["status"], "completed") << detail.dump();
      }
      const auto results = tool_results(stored(id, headers));
      ASSERT_TRUE(results.count("toolu_swap"));
      ASSERT_TRUE(std::filesystem::is_symlink(workspace(user_id) / row.swapped));
      ASSERT_EQ(gw->requests().size(), 3u);
      for (const auto& request : gw->requests()) EXPECT_EQ(request.body.find(canary), std::string::npos);
      EXPECT_EQ(test_support::tree_snapshot(outside), before);

      server_.reset();
      std::filesystem::remove_all(home_ / "workspaces");
    }
  }
}

TEST_F(ServerTurns, TheHundredthModelCallOfATurnIsRefused) {
  json replies = json::array();
  for (int i = 1; i <= 120; ++i) {
    replies.push_back(tool_reply({tool_use("toolu_" + std::to_string(i), "glob_search", {{"pattern", std::to_string(i)}})}));
  }
  auto gw = start_gateway(replies);
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "go on forever")->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"failed\"")) << events.text();
  EXPECT_NE(events.text().find("Turn budget exceeded: 100 turns (max 100)"), std::string::npos) << events.text();
  // The refused call never reached the provider.
  EXPECT_EQ(gw->requests().size(), 99u);
}

TEST_F(ServerTurns, AStalledStreamFailsTheAttemptAndTheNextOneAnswers) {
  // Silence far longer than the read time-out, after the answer's headers
  // or before them.
  for (const bool headers : {true, false}) {
    SCOPED_TRACE(headers ? "after headers" : "before headers");
    auto gw = start_gateway(json::array(
        {json{{"kind", "stall"}, {"ms", kStallMs}, {"headers", headers}}, text_reply("second time lucky")}));
    auto o = options();
    o.stream_read_timeout = std::chrono::milliseconds(1000);
    start(std::move(o));
    give_key("owner", *gw);
    const std::string id = new_session();
    StreamReader events(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(events.wait_for("event: snapshot"));
    ASSERT_EQ(send(id, "hello")->status, 202);
    // Completed at all: the stall would outlast the wait.
    ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
    const std::string text = events.text();
    EXPECT_NE(text.find("provider `tarvik` attempt 1/3 failed: stream timed out: no data received for 1 seconds"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"delta\":\"second time lucky\""), std::string::npos) << text;
    EXPECT_EQ(gw->requests().size(), 2u);
    server_.reset();
  }
}

// A model call that fails after a tool changed a file is asked again with
// that call and its result kept: the change is made once, whichever call
// fails, however often and for whatever failover reason.
TEST_F(ServerTurns, AFailedModelCallIsAskedAgainWithoutRunningTheToolsBeforeIt) {
  const bool shell = support::find_program_on_path("bwrap").has_value();
  for (const auto& c : failing_calls::cases()) {
    SCOPED_TRACE(failing_calls::name(c));
    if (std::string(c.tool) == "bash" && !shell) continue;  // a local turn's shell needs bwrap
    failing_calls::FailingModel model(c, "f.txt", std::chrono::seconds(120));
    auto o = options();
    o.stream_read_timeout = failing_calls::idle_limit(c);
    start(std::move(o));
    server_store::ProviderCredentialWrite key;
    key.api_key = "test-key";
    key.base_url = model.url();
    ASSERT_TRUE(server_->state().store().ensure_user_with_display_name("owner", "owner"));
    ASSERT_TRUE(server_->state().store().upsert_provider_credential("owner", "tarvik", key));
    std::filesystem::create_directories(workspace("owner"));
    support::write_file_atomic(workspace("owner") / "f.txt", failing_calls::before(c));
    const std::string id = new_session();
    StreamReader events(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(events.wait_for("event: snapshot"));
    ASSERT_EQ(send(id, "append an X")->status, 202);
    const json detail = settled(id);
    EXPECT_EQ(detail["status"], failing_calls::completes(c) ? "completed" : "failed") << detail.dump();

    EXPECT_EQ(support::read_file(workspace("owner") / "f.txt").value().value_or("(gone)"), failing_calls::after(c));
    // One call and its result, once, in the stored session.
    int calls = 0;
    for (const auto& message : detail["session"]["messages"]) {
      for (const auto& block : message["blocks"]) calls += block["type"] == "tool_use";
    }
    EXPECT_EQ(calls, 1) << detail.dump();
    const auto results = tool_results(detail);
    ASSERT_EQ(results.size(), 1u) << detail.dump();
    EXPECT_FALSE(results.at("toolu_1")["is_error"].get<bool>()) << results.at("toolu_1");

    // The notices are the same as a retried turn's always were.
    ASSERT_TRUE(events.wait_for(failing_calls::completes(c) ? "\"phase\":\"completed\"" : "\"phase\":\"failed\""))
        << events.text();
    const std::string text = events.text();
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const bool told = text.find(fmt::format("provider `tarvik` attempt {}/3 failed", attempt)) != std::string::npos;
      EXPECT_EQ(told, attempt <= failing_calls::notices(c)) << attempt << "\n" << text;
    }
    const auto asked = model.bodies();
    EXPECT_EQ(asked.size(), failing_calls::requests(c));
    // The call asked again carries the result of the call that ran.
    if (!c.before_tool && !asked.empty()) {
      EXPECT_NE(asked.back().find("\"tool_use_id\":\"toolu_1\""), std::string::npos);
    }
    server_.reset();
    std::filesystem::remove_all(home_ / "workspaces");
  }
}

// A reply cut off before its end is not an answer: its tool call, whole as
// it came, never runs, and nothing of it is kept.
TEST_F(ServerTurns, AToolCallOfAReplyCutShortNeverRuns) {
  json cut = tool_reply(
      {tool_use("toolu_cut", "edit_file", {{"path", "f.txt"}, {"old_string", "X"}, {"new_string", "XX"}})});
  // message_start, the block's start, its input, its stop: the call is
  // whole, the message never ends.
  cut["cut_after"] = 4;
  auto gw = start_gateway(json::array({cut, text_reply("left alone")}));
  start();
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  support::write_file_atomic(workspace("owner") / "f.txt", "X");
  const std::string id = new_session();
  ASSERT_EQ(send(id, "append an X")->status, 202);
  const json detail = settled(id);
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(support::read_file(workspace("owner") / "f.txt").value().value_or("(gone)"), "X");
  EXPECT_EQ(detail["session"].dump().find("toolu_cut"), std::string::npos) << detail.dump();
  EXPECT_EQ(gw->requests().size(), 2u);
}

TEST_F(ServerTurns, AFailedOverTurnTakesItsGitSnapshotOnce) {
  // The stand-in git answers as a repository with a change in both the
  // index and the work tree would, and lists an empty configuration. The
  // tenant's folder holds a repository of its own: git runs only where the
  // repository lies wholly inside it, and the whole snapshot (listing,
  // status, diffs) in one sandbox that shows it that folder alone, so the
  // sandboxes are what is logged, by a bwrap that logs each start before it
  // starts the real one: one snapshot, one sandbox.
  const auto real_bwrap = support::find_program_on_path("bwrap");
  if (!real_bwrap) GTEST_SKIP() << "bwrap is not installed: git does not run in a server turn's folder";
  const std::filesystem::path bin = home_ / "bin";
  const std::filesystem::path log = home_ / "git.log";
  std::filesystem::create_directories(bin);
  support::write_file_atomic(
      bin / "git", "#!/bin/sh\ncase \"$*\" in *--show-scope*) ;; *) printf '## main\\nMM a.txt\\n' ;; esac\n");
  ::chmod((bin / "git").c_str(), 0755);
  support::write_file_atomic(bin / "bwrap", fmt::format("#!/bin/sh\necho started >> '{}'\nexec '{}' \"$@\"\n",
                                                        log.string(), real_bwrap->string()));
  ::chmod((bin / "bwrap").c_str(), 0755);
  // git is started as a process, which sees the real environment.
  testing_support::EnvScope path;
  path.set("PATH", bin.string() + ":" + support::env_text("PATH").value_or("/usr/bin:/bin"));
  const json refused = {{"kind", "error"}, {"status", 401}, {"error_type", "authentication_error"}, {"message", "bad key"}};
  auto gw = start_gateway(json::array({refused, text_reply("second time lucky")}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  std::filesystem::create_directories(home_ / "workspaces" / "owner" / ".git");
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "hello")->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
  EXPECT_NE(events.text().find("provider `tarvik` attempt 1/3 failed"), std::string::npos) << events.text();
  EXPECT_EQ(gw->requests().size(), 2u);
  // Two attempts, one engine: one snapshot.
  const auto logged = support::read_file(log);
  ASSERT_TRUE(logged && *logged);
  EXPECT_EQ(**logged, "started\n");
}

// The stand-in gateway always ends a stream with a stop or a cut; this one
// ends the first cleanly with nothing in it.
TEST_F(ServerTurns, AStreamWithNothingUsableIsAskedAgainWhole) {
  testing_support::LoopbackServer raw;
  std::atomic<int> calls{0};
  raw.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1) {
      res.set_content("", "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole answer"}],"stop_reason":"end_turn","usage":{}})",
                      "application/json");
    }
  });
  raw.start();
  start();
  server_store::ProviderCredentialWrite write;
  write.api_key = "test-key";
  write.base_url = raw.url("");
  ASSERT_TRUE(server_->state().store().ensure_user_with_display_name("owner", "owner"));
  ASSERT_TRUE(server_->state().store().upsert_provider_credential("owner", "tarvik", write));
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "hello")->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
  EXPECT_NE(events.text().find("\"delta\":\"whole answer\""), std::string::npos) << events.text();
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerTurns, ACancelStopsAModelRequestStillWaitingForItsAnswer) {
  auto gw = start_gateway(json::array({json{{"kind", "stall"}, {"ms", kStallMs}, {"headers", false}}}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  ASSERT_EQ(send(id, "hello")->status, 202);
  ASSERT_TRUE(testing_support::poll_until([&] { return !gw->requests().empty(); }));
  ASSERT_EQ(gw->requests().size(), 1u);
  auto c = client();
  ASSERT_EQ(c.Post("/sessions/" + id + "/cancel", "", "application/json")->status, 204);
  // Shutting down joins every turn: the aborted one must not still be
  // waiting for the gateway, whose stall outlasts any wait of the test.
  const auto stopping = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);
}

TEST_F(ServerTurns, StoppingTheServerEndsATurnWaitingOnAQuestion) {
  auto gw = start_gateway(json::array({tool_reply({tool_use("toolu_ask", "AskUser", {{"question", "Anyone?"}})})}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "ask me")->status, 202);
  ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
  // Nobody answers: stopping must not wait out the question's time limit
  // (ten minutes).
  const auto stopping = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, testing_support::kPollLimit);
}

TEST_F(ServerTurns, TheSkillToolSeesTheHostedCatalogue) {
  auto gw = start_gateway(json::array({tool_reply({tool_use("toolu_skill", "Skill", {{"skill", "release-notes"}})}),
                                       text_reply("done")}));
  start();
  give_key("owner", *gw);
  const auto shared = home_ / "server-skills" / "shared" / "release-notes";
  std::filesystem::create_directories(shared);
  support::write_file_atomic(shared / "SKILL.md",
                             "---\nname: release-notes\ndescription: Write notes\n---\nList every change since the tag.\n");
  const std::string id = new_session();
  ASSERT_EQ(send(id, "use the skill")->status, 202);
  const json detail = settled(id);
  const auto results = tool_results(detail);
  ASSERT_TRUE(results.contains("toolu_skill")) << detail.dump();
  const std::string output = results.at("toolu_skill").dump();
  EXPECT_NE(output.find("List every change since the tag."), std::string::npos) << output;
}

// A tenant's skills that link out of its workspace (the folder, a skill's
// file, a command) are not its skills: neither the prompt's list nor the
// Skill tool brings the outside file to the tenant's model, while its own
// skill is there.
TEST_F(ServerTurns, ATenantsSkillLinksOutBringNothingToItsModel) {
  const std::string canary = "outside-canary-77d0";
  const std::filesystem::path outside = home_ / "outside";
  const auto skill_text = [](const std::string& name, const std::string& text) {
    return "---\nname: " + name + "\ndescription: " + text + "\n---\n" + text + "\n";
  };
  ASSERT_TRUE(support::write_file_atomic(outside / "file.md", skill_text("file-out", canary)));
  ASSERT_TRUE(support::write_file_atomic(outside / "skills" / "folder-out" / "SKILL.md", skill_text("folder-out", canary)));
  json calls = json::array();
  for (const char* name : {"own", "file-out", "folder-out", "command-out"}) {
    calls.push_back(tool_use(std::string("toolu_") + name, "Skill", {{"skill", name}}));
  }
  auto gw = start_gateway(json::array({tool_reply(calls), text_reply("done")}));
  hosted();
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const auto tarvik = workspace(user->first) / ".tarvik";
  ASSERT_TRUE(support::write_file_atomic(tarvik / "skills" / "own" / "SKILL.md", skill_text("own", "own-skill-text")));
  std::filesystem::create_directories(tarvik / "skills" / "file-out");
  std::filesystem::create_symlink(outside / "file.md", tarvik / "skills" / "file-out" / "SKILL.md");
  std::filesystem::create_directory_symlink(outside / "skills", tarvik / "user-skills");
  std::filesystem::create_directories(tarvik / "commands");
  std::filesystem::create_symlink(outside / "file.md", tarvik / "commands" / "command-out.md");

  const std::string id = new_session(bearer);
  ASSERT_EQ(send(id, "use the skills", bearer)->status, 202);
  const json detail = settled(id, bearer);
  ASSERT_EQ(detail["status"], "completed") << detail.dump();
  const auto results = tool_results(detail);
  ASSERT_TRUE(results.count("toolu_own")) << detail.dump();
  EXPECT_NE(results.at("toolu_own").dump().find("own-skill-text"), std::string::npos) << results.at("toolu_own");
  ASSERT_EQ(gw->requests().size(), 2u);
  for (const auto& request : gw->requests()) EXPECT_EQ(request.body.find(canary), std::string::npos) << request.body;
}

TEST_F(ServerTurns, AskUserIsAnsweredOverHttp) {
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_ask", "AskUser", {{"question", "Which colour?"}, {"options", {"red", "blue"}}})}),
       text_reply("blue it is")}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "ask me")->status, 202);
  ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
  std::smatch found;
  const std::string text = events.text();
  ASSERT_TRUE(std::regex_search(text, found, std::regex("\"request_id\":\"(ask-[^\"]+)\"")));
  const std::string request_id = found[1];
  EXPECT_NE(text.find("\"question\":\"Which colour?\""), std::string::npos) << text;

  auto c = client();
  auto wrong = c.Post("/sessions/" + id + "/ask-user-response", httplib::Headers{{"X-Tenant-ID", "intruder"}},
                      json{{"request_id", request_id}, {"response", "red"}}.dump(), "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 404);
  auto answered = c.Post("/sessions/" + id + "/ask-user-response",
                         json{{"request_id", request_id}, {"response", "blue"}}.dump(), "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
  const auto results = tool_results(stored(id));
  ASSERT_TRUE(results.count("toolu_ask"));
  EXPECT_EQ(results.at("toolu_ask")["output"], "blue");
  EXPECT_FALSE(results.at("toolu_ask")["is_error"].get<bool>());
}

TEST_F(ServerTurns, TwoTenantsTurnsStayApart) {
  const json write_then_done = json::array(
      {tool_reply({tool_use("toolu_w", "write_file", {{"path", "mine.txt"}, {"content", "mine"}})}, 100),
       text_reply("written")});
  auto gw_a = start_gateway(write_then_done);
  auto gw_b = start_gateway(write_then_done);
  start();
  give_key("acme", *gw_a);
  give_key("globex", *gw_b);
  const httplib::Headers acme = {{"X-Tenant-ID", "acme"}};
  const httplib::Headers globex = {{"X-Tenant-ID", "globex"}};
  const std::string a = new_session(acme);
  const std::string b = new_session(globex);
  StreamReader events_a(server_->port(), "/sessions/" + a + "/events", acme);
  StreamReader events_b(server_->port(), "/sessions/" + b + "/events", globex);
  ASSERT_TRUE(events_a.wait_for("event: snapshot"));
  ASSERT_TRUE(events_b.wait_for("event: snapshot"));
  ASSERT_EQ(send(a, "write", acme)->status, 202);
  ASSERT_EQ(send(b, "write", globex)->status, 202);
  ASSERT_TRUE(events_a.wait_for("\"phase\":\"completed\"")) << events_a.text();
  ASSERT_TRUE(events_b.wait_for("\"phase\":\"completed\"")) << events_b.text();
  EXPECT_EQ(events_a.text().find(b), std::string::npos);
  EXPECT_EQ(events_b.text().find(a), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(workspace("acme") / "mine.txt"));
  EXPECT_TRUE(std::filesystem::exists(workspace("globex") / "mine.txt"));
  // Each tenant's key went to its own gateway only.
  EXPECT_EQ(gw_a->requests().size(), 2u);
  EXPECT_EQ(gw_b->requests().size(), 2u);
  auto c = client();
  auto foreign = c.Post("/sessions/" + b + "/message", acme, json{{"message", "hi"}}.dump(), "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404);
}

// A hosted turn is built from its tenant's folder alone. The operator's
// configuration home (the server's own) and HOME are full of canaries: an
// absolute memory folder in the operator's settings, instruction files in
// the home and the folder above the tenants', rules, skills, agents, styles,
// commands and an extension. Neither tenant's model sees any of it, the
// Skill tool finds no operator skill, each tenant's memory is kept in its
// own folder (tenant A's secret never reaches B) and the operator's memory
// file is left as it was. A local server's turn is its owner's and still
// reads the owner's own rules and skills.
TEST_F(ServerTurns, AHostedTurnReadsItsTenantsFolderAlone) {
  const std::filesystem::path operator_home = home_ / "operator-home";
  const std::filesystem::path operator_memory = home_ / "operator-memory" / "MEMORY.md";
  const std::string operator_memory_text = "operator-memory-canary\n";
  const auto skill = [](const std::string& name, const std::string& text) {
    return "---\nname: " + name + "\ndescription: " + text + "\n---\n" + text + "\n";
  };
  const std::vector<std::pair<std::filesystem::path, std::string>> canaries = {
      {home_ / "TARVIK.md", "config-home-instructions-canary"},
      {home_ / "workspaces" / "TARVIK.md", "above-tenant-instructions-canary"},
      {home_ / "rules" / "operator.md", "operator-rule-canary"},
      {home_ / "skills" / "deploy" / "SKILL.md", skill("deploy", "operator-deploy-canary")},
      {home_ / "commands" / "ship.md", "operator-command-canary"},
      {home_ / "agents" / "operator.md", "operator-agent-canary"},
      {home_ / "output-styles" / "operator.md", "operator-style-canary"},
      {home_ / "extensions" / "op" / "tarvik-extension.json", R"({"name":"op","contextFiles":["VOICE.md"]})"},
      {home_ / "extensions" / "op" / "VOICE.md", "operator-extension-canary"},
      {operator_home / "TARVIK.md", "operator-home-instructions-canary"},
      {operator_home / ".pilcrow" / "skills" / "pil" / "SKILL.md", skill("pil", "operator-home-skill-canary")},
      {operator_memory, operator_memory_text},
      {home_ / "settings.json", json{{"autoMemoryDirectory", operator_memory.parent_path().string()}}.dump()},
  };
  for (const auto& [path, text] : canaries) ASSERT_TRUE(support::write_file_atomic(path, text));
  env_.set("HOME", operator_home.string());
  const std::vector<std::string> hidden = {
      "config-home-instructions-canary", "above-tenant-instructions-canary", "operator-rule-canary",
      "operator-deploy-canary",          "operator-command-canary",          "operator-agent-canary",
      "operator-style-canary",           "operator-extension-canary",        "operator-home-instructions-canary",
      "operator-home-skill-canary",      "operator-memory-canary",           home_.string()};
  const std::string secret = "my bank PIN is 4242-tenant-a-secret";

  const json skill_calls = json::array(
      {tool_reply({tool_use("toolu_deploy", "Skill", {{"skill", "deploy"}}),
                   tool_use("toolu_pil", "Skill", {{"skill", "pil"}})}),
       text_reply("noted")});
  auto gw_a = start_gateway(skill_calls);
  auto gw_b = start_gateway(json::array({text_reply("hello")}));
  hosted();
  start();
  const TurnUser a = turn_user(true, *gw_a);
  const TurnUser b = turn_user(true, *gw_b);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(a.id, b.id);

  const std::string a_session = new_session(a.headers);
  ASSERT_EQ(send(a_session, secret, a.headers)->status, 202);
  const json a_detail = settled(a_session, a.headers);
  ASSERT_EQ(a_detail["status"], "completed") << a_detail.dump();
  const std::string b_session = new_session(b.headers);
  ASSERT_EQ(send(b_session, "hi", b.headers)->status, 202);
  ASSERT_EQ(settled(b_session, b.headers)["status"], "completed");

  const auto results = tool_results(a_detail);
  ASSERT_TRUE(results.count("toolu_deploy") && results.count("toolu_pil")) << a_detail.dump();
  for (const char* call : {"toolu_deploy", "toolu_pil"}) {
    EXPECT_TRUE(results.at(call)["is_error"].get<bool>()) << results.at(call);
    EXPECT_NE(results.at(call)["output"].get<std::string>().find("unknown skill"), std::string::npos)
        << results.at(call);
  }
  ASSERT_EQ(gw_a->requests().size(), 2u);
  ASSERT_EQ(gw_b->requests().size(), 1u);
  for (const auto* gw : {gw_a.get(), gw_b.get()}) {
    for (const auto& request : gw->requests()) {
      for (const auto& text : hidden) EXPECT_EQ(request.body.find(text), std::string::npos) << text;
    }
  }
  EXPECT_EQ(gw_b->requests().front().body.find("4242-tenant-a-secret"), std::string::npos);

  // Each tenant's memory lies in its own folder; the operator's is untouched.
  EXPECT_EQ(support::read_file(operator_memory).value().value_or(""), operator_memory_text);
  const std::string a_memory = support::read_file(workspace(a.id) / "MEMORY.md").value().value_or("");
  const std::string b_memory = support::read_file(workspace(b.id) / "MEMORY.md").value().value_or("");
  EXPECT_NE(a_memory.find("4242-tenant-a-secret"), std::string::npos) << a_memory;
  EXPECT_NE(b_memory.find("Workspace Memory"), std::string::npos) << b_memory;
  EXPECT_EQ(b_memory.find("4242-tenant-a-secret"), std::string::npos) << b_memory;

  // The same canaries beside a local server: its turn is its owner's, whose
  // rules and skills are the owner's own.
  server_.reset();
  hosted_ = false;
  env_.unset("TARVIK_HOSTED_USER_LOGIN");
  auto gw_local = start_gateway(skill_calls);
  start();
  give_key("owner", *gw_local);
  const std::string local = new_session();
  ASSERT_EQ(send(local, "deploy")->status, 202);
  const auto local_results = tool_results(settled(local));
  ASSERT_TRUE(local_results.count("toolu_deploy"));
  EXPECT_NE(local_results.at("toolu_deploy")["output"].get<std::string>().find("operator-deploy-canary"),
            std::string::npos)
      << local_results.at("toolu_deploy");
  ASSERT_FALSE(gw_local->requests().empty());
  EXPECT_NE(gw_local->requests().front().body.find("operator-rule-canary"), std::string::npos);
}

// A hosted server reads its operator's settings once, when it starts: a
// tenant's turn is built from that copy and opens none of the operator's
// settings files. The operator's hook and memory switch as they were at the
// start hold for the turn though the files changed after it; settings put in
// the home above the configuration home after the start are not read. A
// server started afterwards takes the new files, so they are ones that would
// have counted.
TEST_F(ServerTurns, AHostedTurnTakesTheOperatorsSettingsAsTheServerStartedWith) {
  const std::filesystem::path operator_home = home_ / "operator";
  const std::filesystem::path config = operator_home / ".tarvik";
  env_.set("HOME", operator_home.string()).set("TARVIK_CONFIG_HOME", config.string());
  const std::filesystem::path marks = home_ / "marks";
  const auto mark = [&](const std::string& what) { return "echo " + what + " >> '" + marks.string() + "'"; };
  // Arrays of layers are replaced, not joined: each file's hook has an
  // event of its own.
  const auto hook = [&](const char* event, const std::string& what) {
    return json{{event, json::array({mark(what)})}};
  };
  ASSERT_TRUE(support::write_file_atomic(config / "settings.json",
                                         json{{"hooks", hook("BeforeModel", "start-hook")}, {"autoMemoryEnabled", false}}.dump()));
  const auto change_files = [&] {
    ASSERT_TRUE(support::write_file_atomic(config / "settings.json",
                                           json{{"hooks", hook("BeforeModel", "late-hook")}, {"autoMemoryEnabled", true}}.dump()));
    ASSERT_TRUE(support::write_file_atomic(operator_home / ".tarvik.json", json{{"hooks", hook("AfterModel", "home-hook")}}.dump()));
  };
  // One tenant's turn on a hosted server kept in `config`: what its hooks
  // marked, and whether its memory file was written.
  const auto run_turn = [&](bool change_after_start) -> std::pair<std::string, bool> {
    std::filesystem::remove(marks);
    auto gw = start_gateway(json::array({text_reply("hello")}));
    hosted();
    auto o = options();
    o.config_home = config;
    start(std::move(o));
    if (change_after_start) change_files();
    const TurnUser user = turn_user(true, *gw);
    const std::string id = new_session(user.headers);
    EXPECT_EQ(send(id, "hi", user.headers)->status, 202);
    EXPECT_EQ(settled(id, user.headers)["status"], "completed");
    const bool memory = std::filesystem::exists(config / "workspaces" / user.id / "MEMORY.md");
    server_.reset();
    return {support::read_file(marks).value().value_or(""), memory};
  };

  const auto [ran, memory] = run_turn(true);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(ran.find("start-hook"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("late-hook"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("home-hook"), std::string::npos) << ran;
  EXPECT_FALSE(memory);

  const auto [ran_after_restart, memory_after_restart] = run_turn(false);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ran_after_restart.find("start-hook"), std::string::npos) << ran_after_restart;
  EXPECT_NE(ran_after_restart.find("late-hook"), std::string::npos) << ran_after_restart;
  EXPECT_NE(ran_after_restart.find("home-hook"), std::string::npos) << ran_after_restart;
  EXPECT_TRUE(memory_after_restart);
}

TEST_F(ServerTurns, ATurnAfterACancelRunsItsToolsAndKeepsItsChannel) {
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_ask", "AskUser", {{"question", "Wait?"}})}),
       // The question holds the second turn running until the test answers
       // it, so the first turn's channel clean-up falls inside it.
       tool_reply({tool_use("toolu_glob", "glob_search", {{"pattern", "*"}}),
                   tool_use("toolu_hold", "AskUser", {{"question", "Go on?"}})}),
       text_reply("done")}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  {
    StreamReader events(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(events.wait_for("event: snapshot"));
    ASSERT_EQ(send(id, "first")->status, 202);
    ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
    auto c = client();
    auto cancelled = c.Post("/sessions/" + id + "/cancel", "", "application/json");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 204);
    ASSERT_TRUE(events.wait_for("cancelled by user"));
  }
  // A stream that joins as the second turn claims the session, before it
  // publishes anything, sees its question. One that joins after the
  // question has been asked does not (the snapshot holds what is stored),
  // and the turn may ask it before a request made after the 202 is served.
  const std::string path = "/sessions/" + id + "/events";
  std::unique_ptr<StreamReader> asked_here;
  server_->state().on_run_step([&](server::AppState::RunStep step, std::string_view session) {
    if (step != server::AppState::RunStep::kClaimed || session != id || asked_here) return;
    asked_here = std::make_unique<StreamReader>(server_->port(), path);
    EXPECT_TRUE(asked_here->wait_for("event: snapshot"));
  });
  // The cancel has ended the session's turn: the next one is taken at once.
  auto second = send(id, "second");
  server_->state().on_run_step(nullptr);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 202) << second->body;
  ASSERT_TRUE(asked_here);
  // The first turn's task ends after the cancel and lets go of the channel
  // a moment later, while the second turn runs. Whoever subscribes while it
  // runs, before that moment or after it, follows it to its end: watchers
  // join one after another while the question holds the turn.
  StreamReader watcher(server_->port(), path);
  ASSERT_TRUE(watcher.wait_for("event: snapshot"));
  std::vector<std::unique_ptr<StreamReader>> late;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(watcher.wait_for("\"phase\":\"completed\"", std::chrono::milliseconds(250))) << watcher.text();
    late.push_back(std::make_unique<StreamReader>(server_->port(), path));
    ASSERT_TRUE(late.back()->wait_for("event: snapshot"));
  }
  ASSERT_TRUE(asked_here->wait_for("\"question\":\"Go on?\"")) << asked_here->text();
  for (auto& reader : late) {
    const std::string text = reader->text();
    const auto snapshot = text.find("event: snapshot");
    const std::string frame = text.substr(snapshot, text.find("\n\n", snapshot) - snapshot);
    EXPECT_NE(frame.find("\"status\":\"running\""), std::string::npos) << frame;
  }

  const std::string held = asked_here->text();
  std::string request_id;
  const std::regex asked("\"request_id\":\"(ask-[^\"]+)\"");
  for (auto it = std::sregex_iterator(held.begin(), held.end(), asked); it != std::sregex_iterator(); ++it) {
    request_id = (*it)[1];
  }
  ASSERT_FALSE(request_id.empty()) << held;
  auto answered = client().Post("/sessions/" + id + "/ask-user-response",
                                json{{"request_id", request_id}, {"response", "yes"}}.dump(), "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204) << answered->body;
  EXPECT_TRUE(asked_here->wait_for("\"phase\":\"completed\"")) << asked_here->text();
  EXPECT_TRUE(watcher.wait_for("\"phase\":\"completed\"")) << watcher.text();
  for (auto& reader : late) EXPECT_TRUE(reader->wait_for("\"phase\":\"completed\"")) << reader->text();
  const auto results = tool_results(stored(id));
  ASSERT_TRUE(results.count("toolu_glob"));
  EXPECT_FALSE(results.at("toolu_glob")["is_error"].get<bool>()) << results.at("toolu_glob");
}

TEST_F(ServerTurns, ExecuteCodeRunsInAScratchDirectoryWithoutTheServersEnvironment) {
  // The working directory, the directory's contents, then the name of every
  // variable the code sees.
  const std::string probe = "pwd; ls; echo ---; env | cut -d= -f1";
  auto managed = support::make_private_temp_dir("server-managed");
  ASSERT_TRUE(managed);
  env_.set("TARVIK_MANAGED_CONFIG", managed->string());
  start();
  const std::string notes = (workspace("owner") / "notes.txt").string();
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_env", "ExecuteCode", {{"language", "shell"}, {"code", probe}}),
                   tool_use("toolu_alias", "execute_code",
                            {{"language", "shell"}, {"code", "echo \"$TARVIK_EXECUTE_CODE_MODE $TARVIK_EXECUTE_CODE_SESSION_ID\""}}),
                   tool_use("toolu_ws", "ExecuteCode", {{"language", "shell"}, {"code", "cat " + notes}}),
                   tool_use("toolu_home", "ExecuteCode",
                            {{"language", "shell"}, {"code", "ls " + (home_ / "knowledge.db").string()}}),
                   tool_use("toolu_managed", "ExecuteCode",
                            {{"language", "shell"}, {"code", "ls " + managed->string()}}),
                   tool_use("toolu_write", "ExecuteCode",
                            {{"language", "shell"},
                             {"code", "stat -c %a .; echo made > " + (workspace("owner") / "made.txt").string()}})}),
       text_reply("ran")}));
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  support::write_file_atomic(workspace("owner") / "notes.txt", "tenant notes\n");
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "run code")->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();

  const auto results = tool_results(stored(id));
  ASSERT_TRUE(results.count("toolu_env"));
  ASSERT_FALSE(results.at("toolu_env")["is_error"].get<bool>()) << results.at("toolu_env");
  const json out = json::parse(results.at("toolu_env")["output"].get<std::string>());
  const std::string printed = out["stdout"];
  std::smatch found;
  ASSERT_TRUE(std::regex_search(printed, found, std::regex("^(/[^\n]*)\n"))) << printed;
  const std::filesystem::path scratch = found[1].str();
  // A directory of its own for this call, named after the session with a
  // part no one could guess in advance, empty when the code starts and gone
  // once the call has ended.
  EXPECT_EQ(scratch.filename(), "workspace") << printed;
  // Its name tells the next start of the server whose it was.
  std::string named = runtime::confined_scratch_template("execute-code-" + id);
  named.resize(named.size() - std::string_view("XXXXXX").size());
  EXPECT_EQ(scratch.parent_path().filename().string().rfind(named, 0), 0u) << printed;
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_FALSE(std::filesystem::exists(scratch.parent_path()));
  EXPECT_EQ(printed.substr(found[0].length()).rfind("---\n", 0), 0u) << printed;
  // Only the locale, PATH and the run's own variables reach the code (the
  // shell adds a few of its own).
  const std::set<std::string> allowed = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "HOME", "PWD", "TMPDIR", "OLDPWD",
                                         "SHLVL", "_", "TARVIK_EXECUTE_CODE_MODE", "TARVIK_EXECUTE_CODE_SESSION_ID",
                                         "TARVIK_SANDBOX_ENGINE"};
  std::set<std::string> seen;
  std::istringstream lines(printed.substr(printed.find("---\n") + 4));
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  for (const auto& name : seen) EXPECT_TRUE(allowed.contains(name)) << name << " reached the code";
  EXPECT_TRUE(seen.contains("TARVIK_EXECUTE_CODE_MODE")) << printed;
  EXPECT_TRUE(seen.contains("PATH")) << printed;

  ASSERT_TRUE(results.count("toolu_alias"));
  EXPECT_FALSE(results.at("toolu_alias")["is_error"].get<bool>()) << results.at("toolu_alias");
  EXPECT_EQ(json::parse(results.at("toolu_alias")["output"].get<std::string>())["stdout"], "hosted " + id + "\n");

  std::error_code ec;
  std::filesystem::remove_all(*managed, ec);
  // A local turn's code runs in the sandbox too: it reads and writes its
  // workspace, but neither configuration home is there to list.
  const auto stdout_of = [&](const char* call) {
    EXPECT_TRUE(results.count(call)) << call;
    if (!results.count(call)) return std::string();
    EXPECT_FALSE(results.at(call)["is_error"].get<bool>()) << results.at(call);
    return json::parse(results.at(call)["output"].get<std::string>())["stdout"].get<std::string>();
  };
  EXPECT_EQ(stdout_of("toolu_ws"), "tenant notes\n");
  EXPECT_EQ(stdout_of("toolu_home"), "");
  EXPECT_EQ(stdout_of("toolu_managed"), "");
  EXPECT_EQ(stdout_of("toolu_write"), "700\n");
  EXPECT_TRUE(std::filesystem::exists(workspace("owner") / "made.txt"));
}

// A page on this host's loopback that answers after `delay`, counting the
// requests that reached it.
class LoopbackPage {
 public:
  /// Answers at once, or with `held`, only when released (at the latest
  /// after `held_for`).
  explicit LoopbackPage(bool held = false, std::chrono::milliseconds held_for = std::chrono::minutes(10)) {
    released_ = !held;
    server_.Get("/page", [this, held_for](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      {
        std::unique_lock lock(mu_);
        release_.wait_for(lock, held_for, [this] { return released_; });
      }
      res.set_content("a page of the server's host", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackPage() {
    release();
    server_.stop();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }
  int hits() const { return hits_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    release_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::condition_variable release_;
  bool released_ = false;
  std::thread serving_;
};

TEST_F(ServerTurns, AHostedTurnsFetchReachesNothingOnTheServersHost) {
  hosted();
  LoopbackPage page;
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_f", "WebFetch", {{"url", page.url()}, {"prompt", "summary"}})}), text_reply("done")}));
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const std::string id = new_session(bearer);
  ASSERT_EQ(send(id, "fetch it", bearer)->status, 202);
  const json detail = settled(id, bearer);
  ASSERT_EQ(detail["status"], "completed") << detail.dump();
  const auto results = tool_results(detail);
  ASSERT_TRUE(results.count("toolu_f"));
  EXPECT_TRUE(results.at("toolu_f")["is_error"].get<bool>()) << results.at("toolu_f");
  EXPECT_EQ(results.at("toolu_f")["output"], "refused to connect to 127.0.0.1: not a public address");
  EXPECT_EQ(page.hits(), 0);
}

// Holds one session's read_file call in a PreToolUse hook until the test
// lets it go. A hook runs to its end whatever the turn's cancel, so the turn
// holding it outlives its own abort for exactly as long as the test says.
class HeldHook {
 public:
  explicit HeldHook(const std::filesystem::path& dir) : started_(dir / "hook-started"), fifo_(dir / "hook-release") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opened for reading and writing, the fifo opens without waiting for a
    // reader; the hook's read then ends when this, its only writer, closes.
    writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(writer_, 0);
    const std::filesystem::path script = dir / "hold.sh";
    support::write_file_atomic(script, fmt::format("[ \"$HOOK_TOOL_NAME\" = read_file ] || exit 0\n"
                                                   ": > '{}'\n"
                                                   "read line < '{}'\n"
                                                   "exit 0\n",
                                                   started_.string(), fifo_.string()));
    command_ = "sh '" + script.string() + "'";
  }
  ~HeldHook() { release(); }
  HeldHook(const HeldHook&) = delete;
  HeldHook& operator=(const HeldHook&) = delete;

  const std::string& command() const { return command_; }
  bool wait_started() const {
    return testing_support::poll_until([this] { return std::filesystem::exists(started_); });
  }
  void release() {
    if (writer_ >= 0) ::close(std::exchange(writer_, -1));
  }

 private:
  std::filesystem::path started_;
  std::filesystem::path fifo_;
  std::string command_;
  int writer_ = -1;
};

TEST_F(ServerTurns, AnAbortedTurnEndingLateLeavesTheNextTurnAbortable) {
  // Turn 1 is aborted while a call of its own is held; turn 2 is admitted
  // and waits on a question; only then does turn 1's task end.
  HeldHook hook(home_);
  support::write_file_atomic(home_ / "settings.json", json{{"hooks", {{"PreToolUse", {hook.command()}}}}}.dump());
  auto gw = start_gateway(json::array({tool_reply({tool_use("toolu_read", "read_file", {{"path", "notes.txt"}})}),
                                       tool_reply({tool_use("toolu_ask", "AskUser", {{"question", "Still there?"}})}),
                                       text_reply("other")}));
  // Two workers, both taken by turns 1 and 2: a third turn starts when turn
  // 1's task has ended and given its worker back.
  auto o = options();
  o.turn_workers = 2;
  start(o);
  give_key("owner", *gw);
  const std::string id = new_session();
  const std::string other = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  auto c = client();
  const std::string aborted = "Cancelled — turn aborted mid-stream.";

  ASSERT_EQ(send(id, "first")->status, 202);
  // The cancel comes while the call is held: before it, the turn would
  // simply stop, and then nothing ends late.
  ASSERT_TRUE(hook.wait_started()) << events.text();
  ASSERT_EQ(c.Post("/sessions/" + id + "/cancel", "", "application/json")->status, 204);
  ASSERT_TRUE(events.wait_for(aborted)) << events.text();

  ASSERT_EQ(send(id, "second")->status, 202);
  ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
  ASSERT_EQ(send(other, "queued")->status, 202);
  // Both workers are still taken: turn 1's task by its held call.
  EXPECT_EQ(gw->requests().size(), 2u);
  // Turn 1's call ends after turn 2 began; its task ends right after, and
  // the queued turn takes its worker.
  hook.release();
  ASSERT_TRUE(testing_support::poll_until([&] { return gw->requests().size() >= 3; })) << "turn 1's task never ended";
  ASSERT_EQ(gw->requests().size(), 3u);
  // The held call was not run once turn 1 had been cancelled.
  EXPECT_EQ(events.text().find("event: tool_result"), std::string::npos) << events.text();

  auto busy = send(id, "third");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  ASSERT_EQ(c.Post("/sessions/" + id + "/cancel", "", "application/json")->status, 204);
  // The second cancel found turn 2's task and aborted it: no outcome of
  // turn 2 is reported afterwards. The stream ends when the last turn has
  // let go of the session's channel, so all it will ever carry is here.
  ASSERT_TRUE(events.wait_ended()) << events.text();
  const std::string text = events.text();
  const auto first = text.find(aborted);
  EXPECT_NE(text.find(aborted, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("Cancelling — finishing any in-flight tool call."), std::string::npos) << text;
  EXPECT_EQ(text.find("\"phase\":\"failed\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"phase\":\"completed\""), std::string::npos) << text;
  EXPECT_EQ(gw->requests().size(), 3u);
}

TEST_F(ServerTurns, ACancelStopsARunningCommandAtOnce) {
  // The command would otherwise run out its time limit after the turn was
  // cancelled, holding its thread and whatever it was doing.
  const std::string length = fmt::format("300.2{:07}", ::getpid());
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_sleep", "bash", {{"command", "sleep " + length + "; true"}})}), text_reply("done")}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "wait")->status, 202);
  ASSERT_TRUE(testing_support::poll_until([&] { return !testing_support::live_processes_with(length).empty(); }))
      << events.text();

  ASSERT_EQ(client().Post("/sessions/" + id + "/cancel", "", "application/json")->status, 204);
  ASSERT_TRUE(events.wait_for("cancelled by user"));
  // Gone within the poll's limit, a fifth of the command's length.
  EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(length).empty(); }))
      << "the command outlived the cancel";
  for (const pid_t pid : testing_support::live_processes_with(length)) ::kill(pid, SIGKILL);
}

TEST_F(ServerTurns, MessageWithoutCredentialsIsRefused) {
  start();
  const std::string id = new_session();
  auto refused = send(id, "hello");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"error\":\"no provider credentials configured for model `tarvik-beta`\"}");
  EXPECT_EQ(stored(id)["status"], "idle");
}

TEST_F(ServerTurns, SimpleChatAnswersWithTextToolCallsAndUsage) {
  for (const char* path : {"/v1/chat", "/v1/query"}) {
    SCOPED_TRACE(path);
    auto gw = start_gateway(json::array({tool_reply({{{"type", "text"}, {"text", "A"}},
                                                     tool_use("toolu_a", "read_file", {{"path", "a.txt"}}),
                                                     tool_use("toolu_b", "read_file", {{"path", "b.txt"}})}),
                                         text_reply("B")}));
    start();
    give_key("owner", *gw);
    std::filesystem::create_directories(workspace("owner"));
    support::write_file_atomic(workspace("owner") / "a.txt", "alpha\n");
    auto c = client();
    auto answered = c.Post(path, json{{"message", "read both"}, {"cwd", "/"}, {"include_tools", false}}.dump(),
                           "application/json");
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, 200) << answered->body;
    const json body = json::parse(answered->body);
    EXPECT_EQ(body["response"], "A\n\nB");
    EXPECT_EQ(body["model"], "tarvik-beta");
    EXPECT_EQ(body["provider"], "tarvik");
    ASSERT_EQ(body["tool_calls"].size(), 2u);
    // Each call shows its own result: the first read succeeded, the second
    // found no file.
    const json& first = body["tool_calls"][0];
    const json& second = body["tool_calls"][1];
    EXPECT_EQ(first["tool"], "read_file");
    EXPECT_EQ(first["status"], "completed");
    EXPECT_NE(first["output_preview"].get<std::string>().find("alpha"), std::string::npos) << first;
    EXPECT_EQ(second["status"], "error");
    EXPECT_EQ(second["duration_ms"], 0);
    EXPECT_EQ(body["usage"]["input_tokens"], 12);
    EXPECT_EQ(body["usage"]["total_tokens"], 19);
    EXPECT_EQ(stored(body["session_id"])["status"], "completed");

    auto bad = c.Post(path, R"({"message":"x","include_tools":"yes"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422);
    server_.reset();
  }
}

TEST_F(ServerTurns, OneTenantsStalledTurnsLeaveWorkersForAnotherTenant) {
  hosted();
  // Every model call of tenant A hangs; B's gateway answers at once.
  const json stall = json{{"kind", "stall"}, {"ms", kStallMs}, {"headers", false}};
  auto stalling = start_gateway(json::array({stall, stall, stall, stall}));
  auto answering = start_gateway(json::array({text_reply("B got through")}));
  auto o = options();
  o.turn_workers = 4;
  start(std::move(o));
  auto a = server_->state().store().create_user("A");
  auto b = server_->state().store().create_user("B");
  ASSERT_TRUE(a && b);
  give_key(a->first, *stalling);
  give_key(b->first, *answering);
  const httplib::Headers as_a = {{"Authorization", "Bearer " + a->second}};
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};

  // As many turns as there are workers.
  std::vector<std::string> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(new_session(as_a));
    ASSERT_EQ(send(flood.back(), "hang", as_a)->status, 202);
  }
  ASSERT_TRUE(testing_support::poll_until([&] { return !stalling->requests().empty(); }));

  auto c = client();
  auto chat = c.Post("/v1/chat", as_b, json{{"message", "hello"}, {"cwd", "/"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  // Answered at all: A's stalls outlast the client's read limit.
  EXPECT_EQ(json::parse(chat->body)["response"], "B got through");
  // A holds a quarter of the workers; its other turns wait in its queue.
  EXPECT_EQ(stalling->requests().size(), 1u);

  // Cancelled while they wait, A's queued turns leave its queue: once the
  // running one is cancelled too, A's next turn is the next to start, not
  // behind three cancelled turns each holding A's worker a while.
  for (std::size_t i = flood.size(); i-- > 0;) {
    ASSERT_EQ(c.Post("/sessions/" + flood[i] + "/cancel", as_a, "", "application/json")->status, 204);
  }
  // A cancelled turn that still ran would ask the model first and stall
  // there, holding the worker: the next question must be the new turn's.
  ASSERT_EQ(send(new_session(as_a), "hang again", as_a)->status, 202);
  ASSERT_TRUE(testing_support::poll_until([&] { return stalling->requests().size() >= 2; }));
  const auto asked_after = stalling->requests();
  ASSERT_EQ(asked_after.size(), 2u);
  EXPECT_NE(asked_after[1].body.find("hang again"), std::string::npos) << asked_after[1].body;
}

TEST_F(ServerTurns, DeletingASimpleChatMidTurnStopsItAndKeepsItDeleted) {
  auto gw = start_gateway(json::array({json{{"kind", "stall"}, {"ms", kStallMs}, {"headers", false}}}));
  start();
  give_key("owner", *gw);
  std::optional<httplib::Result> answer;
  std::thread chat([&] {
    auto c = client();
    c.set_read_timeout(60, 0);
    answer = c.Post("/v1/chat", json{{"message", "hello"}, {"cwd", "/"}}.dump(), "application/json");
  });
  ASSERT_TRUE(testing_support::poll_until([&] { return !gw->requests().empty(); }));
  ASSERT_EQ(gw->requests().size(), 1u);
  auto c = client();
  auto listed = c.Get("/sessions");
  ASSERT_TRUE(listed && listed->status == 200);
  const json sessions = json::parse(listed->body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << listed->body;
  const std::string id = sessions[0]["id"];
  ASSERT_EQ(c.Delete("/sessions/" + id)->status, 204);
  chat.join();
  // The turn stopped rather than waiting out the stalled model: an answer
  // came within the chat's read limit, far shorter than the stall.
  ASSERT_TRUE(answer && *answer);
  EXPECT_NE((*answer)->status, 200) << (*answer)->body;
  auto after = c.Get("/sessions/" + id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404) << after->body;
}

TEST_F(ServerTurns, AskUserFlagsInTheToolsSpellingReachTheClient) {
  auto gw = start_gateway(json::array({tool_reply({tool_use(
      "toolu_ask", "AskUser",
      {{"question", "Which ones?"}, {"options", {"red", "blue"}}, {"multiSelect", true}, {"allowFreeText", true}})})}));
  start();
  give_key("owner", *gw);
  const std::string id = new_session();
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "ask me")->status, 202);
  ASSERT_TRUE(events.wait_for("event: ask_user_request")) << events.text();
  const std::string text = events.text();
  EXPECT_NE(text.find("\"multi_select\":true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"allow_free_text\":true"), std::string::npos) << text;
  server_.reset();
}

TEST_F(ServerTurns, AHostedSessionWithoutAFolderWorksAtTheTopOfItsWorkspace) {
  hosted();
  const json write_then_done = json::array(
      {tool_reply({tool_use("toolu_w", "write_file", {{"path", "mine.txt"}, {"content", "mine"}}),
                   tool_use("toolu_r", "read_file", {{"path", "missing.txt"}})}),
       text_reply("written")});
  auto gw = start_gateway(write_then_done);
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  auto c = client();
  auto created = c.Post("/sessions", bearer, "{}", "application/json");
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
  const std::string id = json::parse(created->body)["session_id"];
  StreamReader events(server_->port(), "/sessions/" + id + "/events", bearer);
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  ASSERT_EQ(send(id, "write", bearer)->status, 202);
  ASSERT_TRUE(events.wait_for("\"phase\":\"completed\"")) << events.text();
  EXPECT_TRUE(std::filesystem::exists(workspace(user->first) / "mine.txt"));
  // What the tenant is shown names its own files, not the server's folders.
  const json detail = stored(id, bearer);
  EXPECT_EQ(detail.dump().find(home_.string()), std::string::npos) << detail.dump();
  EXPECT_EQ(events.text().find(home_.string()), std::string::npos) << events.text();
}

TEST_F(ServerTurns, AHostedTurnThatFailsTellsTheTenantNoServerPath) {
  hosted();
  auto gw = start_gateway(json::array({text_reply("never reached")}));
  // The server's own settings can't be read: the turn fails on them.
  ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json", "{ not json"));
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  auto c = client();
  auto chat = c.Post("/v1/chat", bearer, json{{"message", "hi"}}.dump(), "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 500) << chat->body;
  EXPECT_NE(chat->body.find("settings.json"), std::string::npos) << chat->body;
  EXPECT_EQ(chat->body.find(home_.string()), std::string::npos) << chat->body;
}

template <class Condition>
bool eventually(Condition done) {
  return testing_support::poll_until(done);
}

// The text blocks of the stored conversation, in order.
std::vector<std::string> stored_texts(const json& detail) {
  std::vector<std::string> out;
  for (const auto& message : detail["session"]["messages"]) {
    for (const auto& block : message["blocks"]) {
      if (block["type"] == "text") out.push_back(block["text"]);
    }
  }
  return out;
}

// A chat or a deep skill run holds its session while its turn runs, as a
// message turn does: it reads "running", the listing leaves it so, and a
// message to it waits for the turn's end instead of running beside it and
// being overwritten by it.
TEST_F(ServerTurns, ChatsAndDeepSkillRunsHoldTheirSessionWhileTheyRun) {
  const struct {
    const char* path;
    json body;
    const char* asked;          // the first text of the stored conversation
    const char* stored_status;  // the row while the turn runs
  } cases[] = {
      {"/v1/chat", {{"message", "hello"}, {"cwd", "/"}}, "hello", "running"},
      {"/v1/query", {{"message", "hello"}, {"cwd", "/"}}, "hello", "running"},
      // A skill run stores its row when it ends.
      {"/v1/skills/held/run", {{"query", "go"}}, "go", "idle"},
      {"/v1/skills/execute", {{"query", "held"}}, "held", "idle"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // The turn's one tool call fetches a page that answers only when
    // released: until then the turn runs.
    LoopbackPage page(true);
    auto gw = start_gateway(json::array(
        {tool_reply({tool_use("toolu_f", "WebFetch", {{"url", page.url()}, {"prompt", "summary"}})}),
         text_reply("first answer"), text_reply("second answer")}));
    start();
    give_key("owner", *gw);
    const auto skill = home_ / "server-skills" / "shared" / "held";
    std::filesystem::create_directories(skill);
    ASSERT_TRUE(support::write_file_atomic(skill / "SKILL.md", "---\nname: held\n---\nDo the held work.\n"));

    // The home, and so the earlier cases' sessions, stay.
    const auto ids = [&] {
      std::set<std::string> out;
      if (auto listed = server_->state().store().list_sessions("owner")) {
        for (const auto& summary : *listed) out.insert(summary.id);
      }
      return out;
    };
    const std::set<std::string> earlier = ids();
    auto running = std::async(std::launch::async, [&] {
      auto c = client();
      c.set_read_timeout(60, 0);
      return c.Post(k.path, k.body.dump(), "application/json");
    });
    ASSERT_TRUE(eventually([&] { return page.hits() == 1; })) << gw->requests().size();
    std::string id;
    for (const auto& seen : ids()) {
      if (!earlier.count(seen)) id = seen;
    }
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(stored(id)["status"], "running");
    auto c = client();
    auto listing = c.Get("/sessions");
    ASSERT_TRUE(listing && listing->status == 200);
    bool listed = false;
    const json listing_body = json::parse(listing->body);
    for (const auto& item : listing_body["sessions"]) {
      if (item["id"] != id) continue;
      listed = true;
      EXPECT_EQ(item["status"], "running") << listing->body;
    }
    EXPECT_TRUE(listed) << listing->body;
    // Nor did the listing store a repair.
    auto head = server_->state().store().load_session_head("owner", id);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->status, k.stored_status);
    auto refused = send(id, "meanwhile");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    EXPECT_EQ(refused->body, "{\"error\":\"session `" + id + "` already has a running turn\"}");

    page.release();
    auto answered = running.get();
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->status, 200) << answered->body;
    const json after = stored(id);
    EXPECT_EQ(after["status"], "completed");
    EXPECT_EQ(stored_texts(after), (std::vector<std::string>{k.asked, "first answer"})) << after.dump();

    // The session is free once answered; a message's exchange follows the
    // chat's, which stays.
    ASSERT_EQ(send(id, "second")->status, 202);
    json last;
    ASSERT_TRUE(eventually([&] {
      last = stored(id);
      return last["status"] == "completed" && stored_texts(last).size() == 4;
    })) << last.dump();
    EXPECT_EQ(stored_texts(last), (std::vector<std::string>{k.asked, "first answer", "second", "second answer"}));
    server_.reset();
  }
}

// A chat cancelled while a tool of its own still holds it ends after the
// next turn of its session has stored its exchange: it stores nothing over
// it.
TEST_F(ServerTurns, ACancelledChatEndingLateStoresNothingOverTheNextTurn) {
  LoopbackPage page(true);
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_f", "WebFetch", {{"url", page.url()}, {"prompt", "summary"}})}),
       text_reply("second answer"), text_reply("never asked")}));
  start();
  give_key("owner", *gw);
  auto chat = std::async(std::launch::async, [&] {
    auto c = client();
    c.set_read_timeout(60, 0);
    return c.Post("/v1/chat", json{{"message", "hello"}, {"cwd", "/"}}.dump(), "application/json");
  });
  ASSERT_TRUE(eventually([&] { return page.hits() == 1; }));
  auto listed = server_->state().store().list_sessions("owner");
  ASSERT_TRUE(listed && listed->size() == 1u);
  const std::string id = listed->front().id;
  auto c = client();
  ASSERT_EQ(c.Post("/sessions/" + id + "/cancel", "", "application/json")->status, 204);

  ASSERT_EQ(send(id, "second")->status, 202);
  json detail;
  ASSERT_TRUE(eventually([&] {
    detail = stored(id);
    return detail["status"] == "completed";
  })) << detail.dump();

  page.release();
  auto answered = chat.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 500);
  EXPECT_EQ(answered->body, R"({"error":"cancelled by user"})");
  const json after = stored(id);
  EXPECT_EQ(after["status"], "completed");
  EXPECT_EQ(stored_texts(after), (std::vector<std::string>{"hello", "second", "second answer"})) << after.dump();
  EXPECT_EQ(gw->requests().size(), 2u);
}

}  // namespace
