// The server's own folder against its turns' folders: the operator's hooks
// start in the server's own folder, never in the folder a tenant or its model
// fills, and a local server's own folder is the operator's path, not a
// tenant's `cwd`.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "test_git.hpp"
#include "turn_fixture.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json text_reply(const std::string& text) { return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }

json read_notes_reply() {
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"},
                                        {"id", "toolu_r"},
                                        {"name", "read_file"},
                                        {"input", json{{"path", "notes.txt"}}.dump()}}})}};
}

class ServerOwnFolder : public server_test::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    env_.set("TARVIK_CONFIG_HOME", home_.string())
        .set("HOME", home_.string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CEILING_DIRECTORIES", home_.string());
  }

  // A server whose own folder is `own`, opened as the server opens its
  // own, and named so to its sessions without `cwd`.
  void start_in(const fs::path& own) {
    auto o = options();
    o.default_cwd = own.string();
    auto door = support::Beneath::open(own);
    ASSERT_TRUE(door) << door.error().message;
    o.own_folder = std::make_shared<const support::Beneath>(std::move(*door));
    start(std::move(o));
  }

  struct User {
    std::string id = "owner";
    httplib::Headers headers;
  };
  User user_for(bool is_hosted, const gateway::Gateway& gw) {
    User out;
    if (is_hosted) {
      auto made = server_->state().store().create_user("Ada");
      EXPECT_TRUE(made);
      if (made) out = {made->first, {{"Authorization", "Bearer " + made->second}}};
    }
    give_key(out.id, gw);
    return out;
  }

  httplib::Result post(const std::string& path, const json& body, const httplib::Headers& headers = {}) {
    auto c = client();
    return c.Post(path, headers, body.dump(), "application/json");
  }

  json settled(const std::string& id, const httplib::Headers& headers = {}) {
    json detail;
    EXPECT_TRUE(testing_support::poll_until([&] {
      auto c = client();
      auto got = c.Get("/sessions/" + id, headers);
      if (!got || got->status != 200) return false;
      detail = json::parse(got->body);
      return detail["status"] != "running";
    }));
    return detail;
  }
};

// A tenant (or its model, through `write_file`) makes its folder a
// repository whose configuration names a command for git to run; the
// operator's hook runs `git status` after each tool call. The hook starts in
// the server's own folder, so the tenant's command never runs on the
// server, and it learns the turn's folder from its input.
TEST_F(ServerOwnFolder, OperatorHooksStartInTheServersOwnFolderAndAreToldTheTurnsFolder) {
  for (const bool is_hosted : {false, true}) {
    SCOPED_TRACE(is_hosted ? "hosted" : "local");
    if (is_hosted) hosted();
    const fs::path own = home_ / "own";
    const fs::path records = home_ / "records";
    fs::create_directories(own);
    fs::create_directories(records);
    const fs::path marker = home_ / "tenant-command-ran";
    const std::string hook =
        fmt::format("pwd -P > '{0}/pwd'; cat > '{0}/input'; git status > /dev/null 2>&1; true", records.string());
    ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json",
                                           json{{"hooks", {{"PostToolUse", {hook}}}}}.dump()));

    auto gw = start_gateway(json::array({read_notes_reply(), text_reply("read")}));
    start_in(own);
    const User user = user_for(is_hosted, *gw);
    ASSERT_FALSE(HasFatalFailure());

    const fs::path folder = workspace(user.id) / "proj";
    fs::create_directories(folder);
    ASSERT_TRUE(support::write_file_atomic(folder / "notes.txt", "hello\n"));
    test_git::run(folder, {"init", "-q"});
    test_git::run(folder, {"config", "core.fsmonitor", "touch '" + marker.string() + "'; false"});

    auto created = post("/sessions", json{{"cwd", "proj"}}, user.headers);
    ASSERT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["session_id"];
    auto sent = post("/sessions/" + id + "/message", json{{"message", "read my notes"}}, user.headers);
    ASSERT_TRUE(sent && sent->status == 202);
    const json detail = settled(id, user.headers);
    ASSERT_EQ(detail["status"], "completed") << detail.dump();

    EXPECT_FALSE(fs::exists(marker));
    const std::string pwd = support::read_file(records / "pwd").value().value_or("");
    EXPECT_EQ(pwd, fs::canonical(own).string() + "\n");
    const std::string input = support::read_file(records / "input").value().value_or("{}");
    const json payload = json::parse(input);
    EXPECT_EQ(payload["tool_name"], "read_file") << input;
    EXPECT_EQ(payload["cwd"], fs::canonical(folder).string()) << input;

    server_.reset();
    fs::remove_all(home_ / "workspaces");
    fs::remove_all(records);
    fs::remove(marker);
  }
}

// A local server started in a folder no tenant could name (a name ending in
// a blank, or deeper than a tenant's `cwd` may reach) serves the sessions
// and chats that name no `cwd` there, mirrored name by name; a client that
// names such a folder itself is still held to a tenant's rules.
TEST_F(ServerOwnFolder, ALocalServersOwnFolderIsNotJudgedAsATenantsCwd) {
  fs::path deep = home_;
  for (int i = 0; i < 34; ++i) deep /= "d";
  const struct {
    const char* name;
    fs::path own;
  } rows[] = {{"a name ending in a blank", home_ / "own "}, {"deeper than a tenant may name", deep}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(row.own);
    auto gw = start_gateway(json::array({text_reply("session answer"), text_reply("chat answer")}));
    start_in(row.own);
    give_key("owner", *gw);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path mirror = workspace("owner") / row.own.relative_path();

    auto created = post("/sessions", json::object());
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = json::parse(created->body)["session_id"];
    auto sent = post("/sessions/" + id + "/message", json{{"message", "hello"}});
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 202) << sent->body;
    const json detail = settled(id);
    EXPECT_EQ(detail["status"], "completed") << detail.dump();
    EXPECT_TRUE(fs::is_directory(mirror));

    auto chat = post("/v1/chat", json{{"message", "hello"}});
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200) << chat->body;

    // The same folder named in another spelling is a tenant's text.
    auto named = post("/sessions", json{{"cwd", row.own.string() + "/x"}});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 400) << named->body;

    server_.reset();
    fs::remove_all(home_ / "workspaces");
  }
}

}  // namespace
