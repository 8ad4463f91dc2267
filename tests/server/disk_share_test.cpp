// The hosted disk shared through the server's routes: tenants that filled
// their parts of it in turn, then a newcomer and a tenant holding one small
// session, each storing a session, an upload and a chat.
#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/limits.hpp"
#include "turn_fixture.hpp"

namespace {

using json = nlohmann::json;

json text_reply(const std::string& text) {
  return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

// A hosted server: managed configuration, no owner tenant.
class HostedTurnFixture : public server_test::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    const auto managed = home_ / "managed";
    std::filesystem::create_directories(managed);
    env_.set("TARVIK_MANAGED_CONFIG", managed.string()).unset("TARVIK_OWNER_TENANT");
  }
};

class DiskShare : public HostedTurnFixture, public ::testing::WithParamInterface<int> {};

// Fillers fill their parts (as workspace files, let in through the ledger
// and taken off the disk's figure) until refused; the last one and the one
// holding most are then refused a session with 507, and a newcomer and a
// tenant that held one small session from the start each store a session,
// a skill and a chat.
TEST_P(DiskShare, AfterTenantsFillTheirPartsInTurnANewcomerAndALightTenantStillWrite) {
  constexpr std::uint64_t kRoom = 300'000'000;
  constexpr std::uint64_t kStep = 64 * 1024;
  const int fillers = GetParam();
  auto gw = start_gateway(json::array({text_reply("one"), text_reply("two")}));
  hosted();
  auto o = options();
  o.store_limits.tenant_quota = 1ull << 30;
  // Counted as they are let in, not when the folders are walked again.
  o.store_limits.workspace_refresh = std::chrono::hours(1);
  start(std::move(o));
  auto free = std::make_shared<std::atomic<std::uint64_t>>(server::kStoreFreeDiskFloor + kRoom);
  auto& store = server_->state().store();
  store.set_disk_probe([free]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{free->load(), std::nullopt, 4096, 4096};
  });
  auto c = client();
  const auto tenant = [&](const char* name) {
    auto made = store.create_user(name);
    EXPECT_TRUE(made);
    give_key(made->first, *gw);
    return std::make_pair(made->first, httplib::Headers{{"Authorization", "Bearer " + made->second}});
  };
  const auto new_session = [&](const httplib::Headers& as) {
    return c.Post("/sessions", as, R"({"cwd":"/"})", "application/json");
  };
  const auto light = tenant("light");
  auto first = new_session(light.second);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 201) << first->body;

  std::vector<std::pair<std::string, httplib::Headers>> filled;
  for (int t = 0; t < fillers; ++t) {
    filled.push_back(tenant(("filler " + std::to_string(t)).c_str()));
    int steps = 0;
    while (store.room_for(filled.back().first, server_store::DiskUse{kStep, 0})) {
      *free -= kStep;
      ++steps;
    }
    ASSERT_GT(steps, 0);
  }
  ASSERT_GT(free->load(), server::kStoreFreeDiskFloor + kRoom / (fillers + 3));
  struct Refusal {
    std::size_t filler;
    const char* says;
  };
  // A session of a few hundred kB: more than what is free past the kept
  // room, whatever free pages the store holds.
  const std::string large = json{{"cwd", "/"}, {"system", std::string(300'000, 's')}}.dump();
  for (const Refusal r : {Refusal{filled.size() - 1, "the server's disk is shared and nearly full"},
                          Refusal{0, "this tenant's part of the server's disk is full"}}) {
    auto refused = c.Post("/sessions", filled[r.filler].second, large, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507) << refused->body;
    EXPECT_EQ(json::parse(refused->body).value("error", "").rfind(r.says, 0), 0u) << refused->body;
  }

  const auto newcomer = tenant("newcomer");
  // The tenant holding little first: the room was kept with it counted.
  for (const auto* who : {&light, &newcomer}) {
    SCOPED_TRACE(who == &light ? "light" : "newcomer");
    auto session = new_session(who->second);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 201) << session->body;
    auto upload = c.Put("/v1/skills/note", who->second,
                        httplib::MultipartFormDataItems{
                            {"skill_md", "---\nname: note\ndescription: a note\n---\nKeep it short.\n", "SKILL.md",
                             "text/markdown"}});
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200) << upload->body;
    auto chat = c.Post("/v1/chat", who->second, json{{"message", "hi"}, {"cwd", "/"}}.dump(), "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200) << chat->body;
  }
  EXPECT_GE(free->load(), server::kStoreFreeDiskFloor);
}

INSTANTIATE_TEST_SUITE_P(Fillers, DiskShare, ::testing::Values(12, 39));

}  // namespace

namespace {

class TenantAtItsPart : public HostedTurnFixture {};

// A tenant fills its part of a small disk with chats whose answers are
// stored, until one is refused. Then every route that runs a model (a chat,
// a query, a message turn, a skill execution or run), however small its
// ask, is answered 507 saying its part is full before any model is called:
// the stand-in gateway records no request, and no session is left of it.
TEST_F(TenantAtItsPart, EveryRouteThatRunsAModelAnswers507BeforeTheModelIsCalled) {
  json replies = json::array();
  for (int i = 0; i < 60; ++i) replies.push_back(text_reply(std::string(20'000, static_cast<char>('a' + i % 26))));
  auto gw = start_gateway(replies);
  hosted();
  auto o = options();
  o.store_limits.tenant_quota = 1ull << 30;
  start(std::move(o));
  auto& store = server_->state().store();
  // A megabyte above the floor, besides the room the store's log may take:
  // the tenant's part is about half of it.
  store.set_disk_probe([&store]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{server::kStoreFreeDiskFloor + 1'000'000 + store.log_room(), std::nullopt, 4096,
                                   4096};
  });
  auto made = store.create_user("Ada");
  ASSERT_TRUE(made);
  give_key(made->first, *gw);
  const httplib::Headers as{{"Authorization", "Bearer " + made->second}};
  auto c = client();
  const auto chat = [&](const char* route, const char* message) {
    return c.Post(route, as, json{{"message", message}, {"cwd", "/"}}.dump(), "application/json");
  };
  const auto sessions = [&] {
    auto listed = c.Get("/sessions", as);
    EXPECT_TRUE(listed);
    return listed ? json::parse(listed->body)["sessions"].size() : 0u;
  };
  int stored = 0;
  for (;; ++stored) {
    auto r = chat("/v1/chat", "fill");
    ASSERT_TRUE(r);
    if (r->status != 200) {
      ASSERT_EQ(r->status, 507) << r->body;
      break;
    }
    ASSERT_LT(stored, 50) << "never at its part";
  }
  ASSERT_GT(stored, 0);
  const std::size_t asked = gw->requests().size();
  const std::size_t kept = sessions();
  auto listed = c.Get("/sessions", as);
  ASSERT_TRUE(listed);
  const std::string session = json::parse(listed->body)["sessions"].at(0).at("id").get<std::string>();
  const struct {
    std::string route;
    json body;
  } runs[] = {
      {"/v1/query", {{"message", "hi"}, {"cwd", "/"}}},
      {"/v1/chat", {{"message", "hi"}, {"cwd", "/"}}},
      {"/sessions/" + session + "/message", {{"message", "hi"}}},
      {"/v1/skills/execute", {{"query", "hi"}, {"mode", "quick"}}},
      {"/v1/skills/execute", {{"query", "hi"}, {"mode", "deep"}}},
      {"/v1/skills/review/run", {{"query", "hi"}}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.route + " " + run.body.dump());
    auto r = c.Post(run.route, as, run.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 507) << r->body;
    // Refused as the run's own writes would be: its part is full, or the
    // rest of the disk is kept for tenants that hold little.
    const std::string error = json::parse(r->body).value("error", "");
    EXPECT_TRUE(error.rfind("this tenant's part of the server's disk is full", 0) == 0 ||
                error.rfind("the server's disk is shared and nearly full", 0) == 0)
        << r->body;
  }
  EXPECT_EQ(gw->requests().size(), asked);
  EXPECT_EQ(sessions(), kept);
}

}  // namespace

namespace {

class TenantNearItsQuota : public HostedTurnFixture {};

// The room a route that runs a model asks before the model is the room its
// whole run takes: with less left in its quota than that, though enough
// for the session, the message and a short answer, each such route answers
// 507 and the stand-in gateway records no request. A large message asks
// for itself on top: refused before the model too, while the same room
// lets a small one through.
TEST_F(TenantNearItsQuota, ARunIsRefusedBeforeItsModelWhenItsQuotaLeavesLessThanTheRunTakes) {
  const struct {
    const char* name;
    std::uint64_t quota;
    std::size_t message;
  } rows[] = {
      {"a small message, less left than a run's outcome takes", server::kModelRunRoom / 2, 2},
      {"a message larger than what is left beside a run's outcome", 600'000, 560'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json replies = json::array();
    for (int i = 0; i < 8; ++i) replies.push_back(text_reply("done"));
    auto gw = start_gateway(replies);
    hosted();
    auto o = options();
    o.store_limits.tenant_quota = row.quota;
    start(std::move(o));
    auto& store = server_->state().store();
    auto made = store.create_user("Ada");
    ASSERT_TRUE(made);
    give_key(made->first, *gw);
    const httplib::Headers as{{"Authorization", "Bearer " + made->second}};
    auto c = client();
    auto created = c.Post("/sessions", as, R"({"cwd":"/"})", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string session = json::parse(created->body)["session_id"];
    const std::string message(row.message, 'm');
    const struct {
      std::string route;
      json body;
    } runs[] = {
        {"/v1/chat", {{"message", message}, {"cwd", "/"}}},
        {"/v1/query", {{"message", message}, {"cwd", "/"}}},
        {"/sessions/" + session + "/message", {{"message", message}}},
        {"/v1/skills/execute", {{"query", message}, {"mode", "deep"}}},
        {"/v1/skills/review/run", {{"query", message}}},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.route);
      auto r = c.Post(run.route, as, run.body.dump(), "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 507) << r->body.substr(0, 300);
      EXPECT_EQ(json::parse(r->body).value("error", "").find(std::string(40, 'm')), std::string::npos);
    }
    EXPECT_EQ(gw->requests().size(), 0u);
    auto listed = c.Get("/sessions", as);
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body)["sessions"].size(), 1u) << listed->body.substr(0, 300);
    if (row.message > 2) {
      // The room that refused the large message lets a small one through.
      auto small = c.Post("/v1/chat", as, json{{"message", "hi"}, {"cwd", "/"}}.dump(), "application/json");
      ASSERT_TRUE(small);
      EXPECT_EQ(small->status, 200) << small->body;
      EXPECT_EQ(gw->requests().size(), 1u);
    }
    // The next row starts on a store of its own.
    server_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      if (entry.path().filename() != "managed") std::filesystem::remove_all(entry.path());
    }
  }
}

}  // namespace

namespace {

class LargeMessageOnASharedDisk : public HostedTurnFixture {};

// On a disk near its floor, a session's writes each ask for the whole row
// and its log: a 600 KB message whose room the disk has once but not for
// the outcome's write after it is refused before the model is called,
// leaving no session, while a short chat on the same disk goes through.
TEST_F(LargeMessageOnASharedDisk, IsRefusedBeforeTheModelWhenTheOutcomeWouldNotFit) {
  for (const std::uint64_t room : {2'000'000ull, 2'600'000ull}) {
    SCOPED_TRACE(room);
    auto gw = start_gateway(json::array({text_reply("ok"), text_reply("ok")}));
    hosted();
    auto o = options();
    o.store_limits.tenant_quota = 1ull << 30;
    start(std::move(o));
    auto& store = server_->state().store();
    store.set_disk_probe([&store, room]() -> std::optional<server_store::DiskSpace> {
      return server_store::DiskSpace{server::kStoreFreeDiskFloor + room + store.log_room(), std::nullopt, 4096, 4096};
    });
    auto made = store.create_user("Ada");
    ASSERT_TRUE(made);
    give_key(made->first, *gw);
    const httplib::Headers as{{"Authorization", "Bearer " + made->second}};
    auto c = client();
    auto r = c.Post("/v1/chat", as, json{{"message", std::string(600'000, 'm')}, {"cwd", "/"}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 507) << r->body;
    EXPECT_EQ(gw->requests().size(), 0u);
    auto listed = c.Get("/sessions", as);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(json::parse(listed->body)["sessions"].empty()) << listed->body.substr(0, 300);
    auto small = c.Post("/v1/chat", as, json{{"message", "hi"}, {"cwd", "/"}}.dump(), "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
    server_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      if (entry.path().filename() != "managed") std::filesystem::remove_all(entry.path());
    }
  }
}

}  // namespace
