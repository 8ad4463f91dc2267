#include "server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/session.hpp"
#include "server/sessions.hpp"
#include "server/skill_catalog.hpp"
#include "server/file_room.hpp"
#include "server/turn.hpp"
#include "server/turn_folder.hpp"
#include "server/writing_routes.hpp"
#include "poll.hpp"
#include "server_fixture.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"
#include "tools/catalogue.hpp"

namespace server_test {
namespace {

using json = nlohmann::json;

TEST_F(ServerFixture, BannerNamesTheBoundPortAndHealthAnswers) {
  const auto before_start = std::chrono::steady_clock::now();
  start();
  const std::string banner = log();
  EXPECT_NE(banner.find("\x1b[1;32mTarvik API server v2.0.44 running at http://127.0.0.1:" +
                        std::to_string(server_->port()) + "\x1b[0m\n"),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("  \x1b[1mMode:\x1b[0m Local developer (no auth required)\n"), std::string::npos);
  EXPECT_EQ(banner.find("Providers loaded from env"), std::string::npos);

  auto health = client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The uptime counts whole seconds since the server started, which a
  // loaded machine can make more than zero by now; it can never exceed the
  // time since just before the start.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before_start).count();
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(health->body, fields,
                               std::regex(R"(\{"status":"ok","uptime_seconds":(\d+),"version":"2\.0\.44"\})")))
      << health->body;
  EXPECT_LE(std::stoll(fields[1].str()), elapsed) << health->body;
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(health->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerFixture, AnswersUnroutedPathsAndMethodsThemselves) {
  start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/no/such/path", 404, R"({"error":"not found"})", ""},
      {"POST", "/health/more", 404, R"({"error":"not found"})", ""},
      {"DELETE", "/health", 405, "", "GET,HEAD"},
      {"GET", "/v1/skills/match", 405, "", "POST"},
      {"PUT", "/sessions", 405, "", "GET,HEAD,POST"},
      {"OPTIONS", "/sessions", 200, "", ""},
      {"HEAD", "/health", 200, "", ""},
  };
  auto c = client();
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.method) + " " + test.path);
    httplib::Request request;
    request.method = test.method;
    request.path = test.path;
    auto response = c.send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status);
    EXPECT_EQ(response->body, test.body);
    EXPECT_EQ(response->get_header_value("Allow"), test.allow);
  }
  httplib::Request preflight;
  preflight.method = "OPTIONS";
  preflight.path = "/sessions";
  auto response = c.send(preflight);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
}

TEST_F(ServerFixture, RefusesBodiesThatAreNotTheRecord) {
  start();
  auto c = client();
  auto created = c.Post("/sessions");
  ASSERT_TRUE(created);
  const std::string message_path = "/sessions/" + json::parse(created->body)["session_id"].get<std::string>() + "/message";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {"not JSON", message_path, "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"number past a double", message_path, R"({"message":1e999})", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"missing field", message_path, "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `message`"},
      {"key twice", message_path, R"({"message":"a","message":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `message`"},
      {"wrong type", "/sessions", R"({"model": 5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`"},
      {"not a JSON type", message_path, R"({"message":"hi"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"over the limit", message_path, std::string(3 * 1024 * 1024, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto response = c.Post(test.path, test.body, test.content_type);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status);
    EXPECT_EQ(response->body.rfind(test.prefix, 0), 0u) << response->body;
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// What `curl -X POST` sends: no Content-Length, so no body.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return "";
  // Only a fault waits this long (a server that waits for a body gives up
  // on it after its body time-out).
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  (void)::write(fd, request.data(), request.size());
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos && out.find("}") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

TEST_F(ServerFixture, APostWithoutLengthHasNoBody) {
  start();
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = raw_exchange(server_->port(), "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  // Well under the body time-out a server waiting for a body would wait
  // out, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, server::kBodyProgressTimeout / 2);
}

TEST_F(ServerFixture, SessionsBelongToTheirTenant) {
  start();
  auto c = client();
  auto created = c.Post("/sessions");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const json body = json::parse(created->body);
  const std::string id = body["session_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("session-[0-9]+-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(body["conversation_id"].get<std::string>(), std::regex("conversation-[0-9]+-[0-9a-f]{12}")));
  EXPECT_EQ(body["model"], "tarvik-beta");
  EXPECT_EQ(body["provider"], "tarvik");

  auto listed = c.Get("/sessions");
  ASSERT_TRUE(listed);
  const json sessions = json::parse(listed->body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["status"], "idle");
  EXPECT_EQ(sessions[0]["message_count"], 0);

  auto detail = c.Get("/sessions/" + id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, 200);
  EXPECT_NE(detail->body.find(R"("session":{"version":1,"messages":[]})"), std::string::npos) << detail->body;

  const httplib::Headers acme = {{"X-Tenant-ID", "  acme  "}};
  auto foreign = c.Get("/sessions/" + id, acme);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(foreign->body, "{\"error\":\"session `" + id + "` not found\"}");
  EXPECT_EQ(json::parse(c.Get("/sessions", acme)->body)["sessions"].size(), 0u);
  EXPECT_EQ(c.Delete("/sessions/" + id, acme)->status, 404);

  EXPECT_EQ(c.Delete("/sessions/" + id)->status, 204);
  EXPECT_EQ(c.Delete("/sessions/" + id)->status, 404);
}

// Asks for `path` and reads nothing: with a receive window of a few KiB,
// the server holds what the kernel can't take of a large answer.
int unread_request(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int window = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerFixture, ReadsOfOneSessionShareOneBuiltAnswerUntilItChanges) {
  start();
  auto c = client();
  auto created = c.Post("/sessions");
  ASSERT_TRUE(created);
  const std::string id = json::parse(created->body)["session_id"];
  const auto& state = server_->state();
  // More than the kernel buffers of a connection hold.
  const auto add_message = [&](std::size_t bytes) {
    auto record = server::load_session(state.store(), "owner", id);
    ASSERT_TRUE(record && *record);
    (*record)->session.messages.push_back(runtime::ConversationMessage::user_text(std::string(bytes, 'a')));
    ASSERT_TRUE(server::store_session(state.store(), **record));
  };
  add_message(6'000'000);
  const std::string path = "/sessions/" + id;
  const std::uint64_t builds = state.shared_builds();

  // Clients that don't read their answers: one copy between them.
  std::vector<int> unread;
  for (int i = 0; i < 8; ++i) {
    unread.push_back(unread_request(server_->port(), path));
    ASSERT_GE(unread.back(), 0);
    pollfd answered{unread.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 10'000), 1);  // its answer has started
  }
  EXPECT_EQ(state.shared_builds(), builds + 1);
  // Clients that read get it whole, the same.
  auto first = c.Get(path);
  auto second = c.Get(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(first->body, second->body);
  const json detail = json::parse(first->body);
  EXPECT_EQ(detail["id"], id);
  EXPECT_EQ(detail["user_id"], "owner");
  EXPECT_EQ(detail["status"], "idle");
  ASSERT_EQ(detail["session"]["messages"].size(), 1u);
  EXPECT_GT(detail["session"].dump().size(), 6'000'000u);
  EXPECT_EQ(state.shared_builds(), builds + 1);

  // A change to what is stored: the next read is built anew.
  add_message(10);
  auto changed = c.Get(path);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(changed->body)["session"]["messages"].size(), 2u);
  EXPECT_EQ(state.shared_builds(), builds + 2);
  for (const int fd : unread) ::close(fd);
}

TEST_F(ServerFixture, TenantIdsThatCouldNameAnotherFolderAreRefused) {
  start();
  auto c = client();
  struct Case {
    std::string tenant;
    int status;
    std::string user;
  };
  const Case cases[] = {
      {" acme ", 200, "acme"},
      {"   ", 200, "owner"},
      {"../x", 400, ""},
      {"..", 400, ""},
      {"a\\b", 400, ""},
      {"a/b", 400, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.tenant);
    auto response = c.Get("/me", {{"X-Tenant-ID", test.tenant}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status) << response->body;
    if (test.status == 200) {
      EXPECT_EQ(response->body, R"({"user_id":")" + test.user + R"(","display_name":")" + test.user +
                                    R"(","created_at":0})");
    }
  }
  // Nothing was made for a refused tenant.
  auto user = server_->state().store().authenticate("tenant:../x");
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
}

TEST_F(ServerFixture, LocalModeRefusesPagesOfOtherSites) {
  start();
  auto c = client();
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Origin", "http://localhost:5173"}}, 200},
      {{{"Origin", "http://127.0.0.1:3080"}}, 200},
      {{{"Origin", "https://[::1]"}}, 200},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://localhost.evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      // A page whose name was rebound to 127.0.0.1 still names itself.
      {{{"Host", "rebound.example:3080"}}, 403},
      {{{"Host", "localhost:3080"}}, 200},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.headers.begin()->second);
    auto response = c.Get("/sessions", test.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status) << response->body;
  }
}

TEST_F(ServerFixture, HostedModeNeedsAnIssuedKey) {
  hosted();
  start();
  EXPECT_NE(log().find("Hosted auth (Tarvik login required)"), std::string::npos);
  auto c = client();
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{}, 401, R"({"error":"missing bearer token"})"},
      {{{"X-Tenant-ID", "acme"}}, 401, R"({"error":"missing bearer token"})"},
      {{{"Authorization", "Bearer\tqx_usr_x"}}, 401, R"({"error":"missing bearer token"})"},
      {{{"Authorization", "Bearer qx_usr_unknown"}}, 401, R"({"error":"invalid bearer token"})"},
  };
  for (const auto& test : cases) {
    auto response = c.Get("/sessions", test.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.status);
    EXPECT_EQ(response->body, test.body);
  }
  EXPECT_EQ(c.Get("/health")->status, 200);
  auto refused = c.Post("/users/register");
  EXPECT_EQ(refused->status, 403);

  auto issued = server_->state().store().create_user("Ada");
  ASSERT_TRUE(issued);
  const httplib::Headers bearer = {{"Authorization", "bEaReR   " + issued->second + "  "}};
  auto me = c.Get("/me", bearer);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["user_id"], issued->first);
  EXPECT_EQ(c.Post("/sessions", bearer, "", "")->status, 201);
}

TEST_F(ServerFixture, RegisteredKeysAreShownOnceAndWork) {
  start();
  auto c = client();
  auto registered = c.Post("/users/register", R"({"display_name":" Ada "})", "application/json");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 201);
  const json body = json::parse(registered->body);
  const std::string key = body["api_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("qx_usr_[0-9a-f]{48}")));
  auto me = c.Get("/me", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(json::parse(me->body)["user_id"], body["user_id"]);
  EXPECT_EQ(json::parse(me->body)["display_name"], " Ada ");
  // Only the hash is kept.
  const auto db = support::read_file(home_ / "knowledge.db");
  ASSERT_TRUE(db && *db);
  EXPECT_EQ((*db)->find(key), std::string::npos);
}

TEST_F(ServerFixture, HostedOriginListIsEchoedAndAWildcardStopsStartUp) {
  hosted();
  auto o = options();
  o.hosted = true;
  o.allowed_origins = "http://a, *";
  auto refused = server::Server::start(o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().fatal);
  EXPECT_NE(refused.error().message.find("\"*\""), std::string::npos);

  o.allowed_origins = "http://a,  http://b ,,";
  start(o);
  auto c = client();
  EXPECT_EQ(c.Get("/health", {{"Origin", "http://b"}})->get_header_value("Access-Control-Allow-Origin"), "http://b");
  EXPECT_FALSE(c.Get("/health", {{"Origin", "http://c"}})->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServerFixture, ABusyPortIsAStartUpError) {
  start();
  auto o = options();
  o.port = server_->port();
  auto second = server::Server::start(o);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().fatal);
  EXPECT_EQ(second.error().message,
            "failed to bind to 127.0.0.1:" + std::to_string(server_->port()) + ": Address already in use");
}

TEST_F(ServerFixture, EnvironmentKeyIsStoredForTheOwner) {
  auto o = options();
  o.env_api_key = "sk-env";
  start(o);
  EXPECT_NE(log().find("  \x1b[1;32mProviders loaded from env:\x1b[0m\n    \u2713 tarvik\n"), std::string::npos);
  auto credential = server_->state().store().load_provider_credential("owner", "tarvik");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->api_key, "sk-env");
  EXPECT_TRUE(server_->state().is_env_provider("tarvik"));
}

TEST_F(ServerFixture, ARestartWithTheEnvironmentKeyKeepsTheGatewayTheOwnerStored) {
  const struct {
    const char* name;
    std::optional<std::string> env_base_url;
    std::optional<std::string> expected;
  } cases[] = {
      {"stored gateway kept", std::nullopt, "https://gw.owner.example/api"},
      {"environment gateway wins", "https://gw.env.example/api", "https://gw.env.example/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = server_store::ServerStore::open(home_ / "knowledge.db");
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->ensure_user("owner"));
      server_store::ProviderCredentialWrite stored;
      stored.api_key = "sk-stored";
      stored.base_url = "https://gw.owner.example/api";
      ASSERT_TRUE(store->upsert_provider_credential("owner", "tarvik", stored));
    }
    auto o = options();
    o.env_api_key = "sk-env";
    o.env_base_url = c.env_base_url;
    start(o);
    auto credential = server_->state().store().load_provider_credential("owner", "tarvik");
    ASSERT_TRUE(credential && *credential);
    EXPECT_EQ((*credential)->api_key, "sk-env");
    EXPECT_EQ((*credential)->base_url, c.expected);
    server_.reset();
  }
}

TEST_F(ServerFixture, StartUpMarksTurnsLeftRunningByACrash) {
  {
    auto store = server_store::ServerStore::open(home_ / "knowledge.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->ensure_user("owner"));
    const struct {
      const char* id;
      bool user_last;
    } rows[] = {{"session-user-last", true}, {"session-assistant-last", false}};
    for (const auto& r : rows) {
      server_store::SessionRow row;
      row.id = r.id;
      row.user_id = "owner";
      row.conversation_id = std::string("conversation-") + r.id;
      row.model = "tarvik-beta";
      row.cwd = "/";
      row.status = "running";
      row.created_at = row.updated_at = 1;
      row.message_count = 1;
      runtime::Session session;
      session.version = 1;
      runtime::ConversationMessage message;
      message.role = r.user_last ? runtime::MessageRole::User : runtime::MessageRole::Assistant;
      message.blocks.emplace_back(runtime::TextBlock{"hi"});
      session.messages.push_back(std::move(message));
      row.session_json = runtime::session_record_text(session);
      ASSERT_TRUE(store->store_session(row));
    }
  }
  start();
  // Read from the store itself: a read route would repair the rows anyway.
  const auto status_of = [&](const char* id) {
    auto row = server_->state().store().load_session("owner", id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->status : std::string();
  };
  EXPECT_EQ(status_of("session-user-last"), "interrupted");
  EXPECT_EQ(status_of("session-assistant-last"), "failed");
}

TEST_F(ServerFixture, TheServersFoldersArePrivateHoweverTheyCameToBe) {
  namespace fs = std::filesystem;
  // Made by someone else first, with the usual open modes.
  const fs::path folders[] = {home_, home_ / "workspaces", home_ / "workspaces" / "acme",
                              home_ / "server-skills", home_ / "server-skills" / "users",
                              home_ / "server-skills" / "users" / "acme", home_ / "server-skills" / "shared"};
  for (const auto& folder : folders) {
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  start();
  for (const auto& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  struct stat db {};
  ASSERT_EQ(::stat((home_ / "knowledge.db").c_str(), &db), 0);
  EXPECT_EQ(db.st_mode & 07777, 0600u);
}

TEST_F(ServerFixture, AFreshConfigurationHomeIsPrivateFromTheStart) {
  namespace fs = std::filesystem;
  const fs::path fresh = home_ / "a" / "b" / ".tarvik";
  auto o = options();
  o.config_home = fresh;
  start(o);
  for (const auto& folder : {home_ / "a", home_ / "a" / "b", fresh}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// Past its quota a hosted tenant's writes that would add get 507 with the
// reason, whichever route makes them, while it reads and deletes; its
// workspace files count with its sessions, and other tenants are not held.
TEST_F(ServerFixture, AHostedTenantPastItsQuotaGets507ForWritesButReadsAndDeletes) {
  namespace fs = std::filesystem;
  hosted();
  auto o = options();
  o.store_limits.tenant_quota = 40'000;
  o.store_limits.workspace_refresh = std::chrono::milliseconds(0);
  start(std::move(o));
  // A disk of 4 KiB blocks and inodes, with room to spare for every part.
  server_->state().store().set_disk_probe([]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{1ull << 40, std::nullopt, 4096, 4096};
  });
  auto a = server_->state().store().create_user("A");
  auto b = server_->state().store().create_user("B");
  ASSERT_TRUE(a && b);
  server_store::ProviderCredentialWrite key;
  key.api_key = "never-used";
  key.base_url = "http://127.0.0.1:9";
  ASSERT_TRUE(server_->state().store().upsert_provider_credential(a->first, "tarvik", key));
  const httplib::Headers as_a = {{"Authorization", "Bearer " + a->second}};
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};
  const std::string large = json{{"system", std::string(15'000, 's')}}.dump();
  auto c = client();
  const auto create = [&](const httplib::Headers& as) { return c.Post("/sessions", as, large, "application/json"); };
  const auto is_full = [](const httplib::Result& r) {
    return r && r->status == 507 &&
           json::parse(r->body)["error"].get<std::string>().rfind("this tenant's store is full", 0) == 0;
  };

  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto made = create(as_a);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    ids.push_back(json::parse(made->body)["session_id"]);
  }
  auto refused = create(as_a);
  EXPECT_TRUE(is_full(refused)) << (refused ? refused->body : "no answer");
  auto other = create(as_b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 201) << other->body;

  // Its workspace's files fill the rest: a message would add, so it is
  // refused before its turn is queued.
  const fs::path workspace = home_ / "workspaces" / a->first;
  fs::create_directories(workspace);
  ASSERT_TRUE(support::write_file_atomic(workspace / "notes.txt", std::string(20'000, 'w')));
  // Written beside the server: seen once its folders are measured again,
  // which its next write asks for (refused when a measure its sessions
  // asked for has seen the file already).
  (void)server_->state().store().room_for(a->first, server_store::DiskUse{1, 0});
  ASSERT_TRUE(testing_support::poll_until([&] {
    auto held = server_->state().store().holding(a->first);
    return held && held->outside.bytes >= 20'000;
  }));
  auto message = c.Post("/sessions/" + ids[0] + "/message", as_a, R"({"message":"hi"})", "application/json");
  EXPECT_TRUE(is_full(message)) << (message ? message->body : "no answer");

  auto listed = c.Get("/sessions", as_a);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(json::parse(listed->body)["sessions"].size(), 2u) << listed->body;
  auto read = c.Get("/sessions/" + ids[0], as_a);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(json::parse(read->body)["status"], "idle") << read->body;
  for (const auto& id : ids) {
    auto deleted = c.Delete("/sessions/" + id, as_a);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204) << deleted->body;
  }
  // The deletes made room (the workspace's files, as the disk holds
  // them, still fill most of it).
  auto again = c.Post("/sessions", as_a, "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201) << again->body;
}

// Every route the server answers with a method that may write says how its
// writes are held to the tenant's quota and the disk's floor, and the
// table names no route that is not there: a writing route added later
// without a class fails here.
TEST_F(ServerFixture, EveryWritingRouteTheRouterHoldsHasAQuotaClass) {
  hosted();
  start();
  const auto routes = server_->routes();
  std::set<std::pair<std::string, std::string>> registered;
  int writing = 0;
  for (const auto& route : routes) {
    registered.emplace(route.method, route.pattern);
    if (!server::is_writing_method(route.method)) continue;
    ++writing;
    EXPECT_NE(server::find_writing_route(route.method, route.pattern), nullptr)
        << route.method << " " << route.pattern << " writes without a quota class";
  }
  EXPECT_GT(writing, 0);
  // The walk sees every group's routes, parameters by their names.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/skills/{name}"}, {"POST", "/sessions/{id}/message"}, {"DELETE", "/sessions/{id}"}}) {
    EXPECT_TRUE(registered.count({method, pattern})) << method << " " << pattern;
  }
  for (const auto& row : server::writing_routes()) {
    EXPECT_TRUE(registered.count({std::string(row.method), std::string(row.pattern)}))
        << row.method << " " << row.pattern << " is no route";
  }
  for (const auto& [method, writes] : std::vector<std::pair<const char*, bool>>{
           {"POST", true}, {"PUT", true}, {"PATCH", true}, {"DELETE", false}, {"GET", false}, {"HEAD", false}}) {
    EXPECT_EQ(server::is_writing_method(method), writes) << method;
  }
}

// The writers outside the store ask their room through the table: a row
// that stores files or a record asks the floor (and a tenant's quota and
// part), so on a full disk it is refused for room; a row that stores
// nothing, or whose rows the store asks for itself, has no room to ask and
// is refused as a fault, whatever the disk; so is a route or tool with no
// row.
TEST_F(ServerFixture, WritersAskTheirRoomThroughTheTableOfWritingRoutes) {
  start();
  const auto& store = server_->state().store();
  store.set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
  const server_store::DiskUse use{4096, 1};
  for (const auto& row : server::writing_routes()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.pattern));
    auto asked = server::ask_route_room(store, row.method, row.pattern, "owner", use);
    ASSERT_FALSE(asked);
    const bool asks = row.quota == server::QuotaClass::kTurn || row.quota == server::QuotaClass::kSkillFiles ||
                      row.quota == server::QuotaClass::kBoundedRecord;
    EXPECT_EQ(asked.error().kind == server_store::ErrorKind::kNoRoom, asks) << asked.error().message;
  }
  auto unlisted = server::ask_route_room(store, "PUT", "/nowhere", "owner", use);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message, "PUT /nowhere writes without a quota class");
  for (const auto& tool : server::writing_tools()) {
    SCOPED_TRACE(std::string(tool.name));
    auto asked = server::ask_tool_room(store, tool.name, "owner", use);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind == server_store::ErrorKind::kNoRoom, tool.checked_before) << asked.error().message;
  }
  // With room, a row that asks is let in.
  store.set_free_disk_probe(nullptr);
  EXPECT_TRUE(server::ask_route_room(store, "PUT", "/v1/skills/{name}", "owner", use));
  EXPECT_TRUE(server::ask_tool_room(store, "write_file", "owner", use));
}

// Every path below `root` but the store's own files.
std::set<std::string> tree_of(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("knowledge.db", 0) == 0) continue;
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// The writers' table, row by row: every writer that creates in a tenant's
// folders asks its room by its row (on a full disk: refused for room), and
// each row's own writer, driven on a full disk, creates nothing at all. A
// writer with no row has no room to ask; a row without its driver here
// fails, so a writer added to the table is tried too.
TEST_F(ServerFixture, EveryTenantWriterAsksThroughTheWritersTableAndCreatesNothingRefused) {
  start();
  const auto& store = server_->state().store();
  const std::filesystem::path workspace = home_ / "workspaces" / "owner";
  std::filesystem::create_directories(workspace);
  ASSERT_TRUE(support::write_file_atomic(workspace / "e.txt", "a"));
  store.set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
  const server_store::DiskUse use{4096, 1};

  using Driver = std::function<std::optional<std::string>()>;  // the refusal's text
  const std::map<std::string, Driver> drivers = {
      {"turn folder",
       [&]() -> std::optional<std::string> {
         auto made = server::make_turn_folder(&store, server::workspaces_root(home_), "owner", "a/b/c");
         if (made) return std::nullopt;
         return made.error().message;
       }},
      // As a hosted turn runs the tool: refused, it never runs.
      {"write_file",
       [&] {
         return server::run_file_write(store, "owner", "write_file", json{{"path", "new/f.txt"}, {"content", "x"}},
                                       workspace, [] {
                                         ADD_FAILURE() << "write_file ran";
                                         return true;
                                       });
       }},
      {"edit_file",
       [&] {
         return server::run_file_write(
             store, "owner", "edit_file",
             json{{"path", "e.txt"}, {"old_string", "a"}, {"new_string", std::string(9000, 'b')}}, workspace, [] {
               ADD_FAILURE() << "edit_file ran";
               return true;
             });
       }},
      {"memory",
       [&] {
         return server::create_file_through_door(store, "owner", "memory", workspace, workspace / "mem/MEMORY.md", 100,
                                                 [&]() -> std::optional<std::string> {
                                                   ADD_FAILURE() << "the memory file was written";
                                                   return std::nullopt;
                                                 });
       }},
      {"skill upload",
       [&]() -> std::optional<std::string> {
         auto c = client();
         auto put = c.Put("/v1/skills/x", httplib::Headers{},
                          httplib::MultipartFormDataItems{
                              {"skill_md", "---\nname: x\ndescription: d\n---\nDo it.\n", "SKILL.md", ""}});
         if (!put) return std::string("no answer");
         if (put->status != 507) return std::nullopt;
         return json::parse(put->body)["error"].get<std::string>();
       }},
  };
  const auto before = tree_of(home_);
  for (const auto& row : server::tenant_writers()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(row.ask == server::QuotaClass::kTurn || row.ask == server::QuotaClass::kSkillFiles);
    auto asked = server::ask_writer_room(store, row.name, "owner", use);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind, server_store::ErrorKind::kNoRoom) << asked.error().message;
    auto driver = drivers.find(std::string(row.name));
    ASSERT_NE(driver, drivers.end()) << "no driver for this writer";
    EXPECT_EQ(driver->second().value_or("let in").rfind("the server's disk is nearly full", 0), 0u);
    EXPECT_EQ(tree_of(home_), before);
  }
  EXPECT_EQ(drivers.size(), server::tenant_writers().size());
  auto unlisted = server::ask_writer_room(store, "shell", "owner", use);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message, "shell writes without a quota class");
}

// A server killed during an upload leaves the upload's staging folder,
// charged to no tenant: the next start removes it, and leaves alone one an
// upload still holds (another server's on the same home).
TEST_F(ServerFixture, AStartRemovesTheStagingFoldersNoUploadHolds) {
  const std::filesystem::path staging = server::server_skills_dir(home_) / ".staging";
  ASSERT_TRUE(support::write_file_atomic(staging / "upload-left" / "new" / "x" / "SKILL.md", "left behind"));
  std::filesystem::create_directories(staging / "upload-held");
  const int held = ::open((staging / "upload-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  start();
  EXPECT_FALSE(std::filesystem::exists(staging / "upload-left"));
  EXPECT_TRUE(std::filesystem::exists(staging / "upload-held"));
  ::close(held);
}

// Every tool a hosted turn may run that can write (any but a read-only one)
// has its row among the writing tools, with shell and sandboxed code
// enabled: a tool added to the hosted set later cannot write unlisted.
TEST(WritingTools, EveryHostedToolThatCanWriteIsListed) {
  runtime::EnvOverride env;
  env.set("TARVIK_HOSTED_SHELL", "1").set("TARVIK_HOSTED_EXECUTE_CODE", "1");
  int writers = 0;
  for (const auto& name : server::hosted_safe_allowed_tools(true)) {
    const auto* tool = tools::find_builtin_tool(name);
    if (tool == nullptr || tool->required_permission == runtime::PermissionMode::ReadOnly) continue;
    ++writers;
    const auto listed = server::writing_tools();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& row) { return row.name == name; }))
        << name << " can write and is not among the writing tools";
  }
  EXPECT_GE(writers, 4);  // the file tools, the shell, sandboxed code
}

// Below the disk's floor every client's writes get 507 before the store
// fails, and deletes still free room.
TEST_F(ServerFixture, BelowTheDiskFloorWritesGet507AndDeletesStillWork) {
  start();
  auto c = client();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto made = c.Post("/sessions", "{}", "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    ids.push_back(json::parse(made->body)["session_id"]);
  }
  server_->state().store().set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
  for (const char* tenant : {"owner", "another"}) {
    SCOPED_TRACE(tenant);
    auto refused = c.Post("/sessions", httplib::Headers{{"X-Tenant-ID", tenant}}, "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 507) << refused->body;
    EXPECT_NE(json::parse(refused->body)["error"].get<std::string>().find("disk is nearly full"), std::string::npos)
        << refused->body;
  }
  auto listed = c.Get("/sessions");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  auto cancelled = c.Post("/sessions/" + ids[0] + "/cancel", "", "application/json");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 204);
  for (const auto& id : ids) {
    auto deleted = c.Delete("/sessions/" + id);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204) << deleted->body;
  }
  server_->state().store().set_free_disk_probe(nullptr);
  auto made = c.Post("/sessions", "{}", "application/json");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201) << made->body;
}

// A tenant's first request on a disk at its floor, where SQLite itself has
// no room for the tenant's row (a trigger stands in for the full disk): a
// write is refused for room with 507, a read or a delete answers as for any
// tenant with nothing stored, and the tenant known already reads on.
TEST_F(ServerFixture, ANewTenantOnAFullDiskGets507ForWritesAndReadsStillWork) {
  start();
  auto c = client();
  auto made = c.Post("/sessions", httplib::Headers{{"X-Tenant-ID", "bob"}}, "{}", "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  {
    auto database = support::sqlite::Database::open((home_ / server::kStoreFileName).string());
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->exec("CREATE TRIGGER disk_full BEFORE INSERT ON server_users "
                               "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"));
  }
  server_->state().store().set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });

  struct Row {
    const char* tenant;
    const char* method;
    const char* path;
    int status;
    const char* body_holds;
  };
  const Row rows[] = {
      {"carol", "POST", "/sessions", 507, "the server's disk is nearly full"},  // the new tenant's row is a write
      {"dave", "GET", "/sessions", 200, "{\"sessions\":[]}"},                    // nothing stored: an empty list
      {"erin", "DELETE", "/sessions/none", 404, ""},                            // nothing to delete
      {"bob", "GET", "/sessions", 200, "{\"sessions\":[{\"id\":"},              // a known tenant reads on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " as " + row.tenant);
    const httplib::Headers as{{"X-Tenant-ID", row.tenant}};
    const std::string method = row.method;
    auto answer = method == "POST" ? c.Post(row.path, as, "{}", "application/json")
                  : method == "GET" ? c.Get(row.path, as)
                                    : c.Delete(row.path, as);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status) << answer->body;
    EXPECT_NE(answer->body.find(row.body_holds), std::string::npos) << answer->body;
  }
}

}  // namespace
}  // namespace server_test
