#include "server/router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "raw_client.hpp"
#include "server/auth.hpp"
#include "server/outside_calls.hpp"
#include "server_fixture.hpp"
#include "support/json_parse.hpp"

namespace server {
namespace {

Handler answer(std::string text) {
  return [text](const Request&) { return text_response(200, text); };
}

std::string run(const Router& router, const Router::Match& match) {
  (void)router;
  return match.handler ? (*match.handler)(Request{}).body : "";
}

Router sample_router() {
  Router router;
  router.add("PUT", "/me/providers/tarvik/preferred-source", answer("preferred"));
  router.add("PUT", "/me/providers/{provider}", answer("put provider"));
  router.add("POST", "/me/providers/{provider}/validate", answer("validate"));
  router.add("POST", "/v1/skills/match", answer("match"));
  router.add("GET", "/v1/skills/{name}", answer("get skill"));
  router.add("POST", "/v1/skills/{name}/run", answer("run skill"));
  router.add("GET", "/sessions/{id}", answer("get session"));
  router.add("DELETE", "/sessions/{id}", answer("delete session"));
  router.add("GET", "/health", answer("health"), Access::kOpen);
  router.add("GET", "/sessions/{id}/events", answer("events"), Access::kKeyOrQueryToken);
  return router;
}

// The list the route checks walk is every route as it was added, each
// once, with its parameters' names and its access.
TEST(Router, RoutesListsEveryRouteAsAdded) {
  const Router router = sample_router();
  std::vector<std::string> listed;
  for (const auto& route : router.routes()) {
    listed.push_back(route.method + " " + route.pattern + (route.access == Access::kKey ? "" : " (own access)"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "GET /health (own access)",
                        "PUT /me/providers/tarvik/preferred-source",
                        "PUT /me/providers/{provider}",
                        "POST /me/providers/{provider}/validate",
                        "DELETE /sessions/{id}",
                        "GET /sessions/{id}",
                        "GET /sessions/{id}/events (own access)",
                        "POST /v1/skills/match",
                        "GET /v1/skills/{name}",
                        "POST /v1/skills/{name}/run",
                    }));
}

TEST(Router, LiteralSegmentsWinAndBacktrackToParameters) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* path;
    const char* handler;                       // "" when none runs
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"PUT", "/me/providers/tarvik/preferred-source", "preferred", {}},
      // The literal branch has nothing for the rest: the parameter takes it.
      {"PUT", "/me/providers/tarvik", "put provider", {{"provider", "tarvik"}}},
      {"POST", "/me/providers/tarvik/validate", "validate", {{"provider", "tarvik"}}},
      {"POST", "/v1/skills/match/run", "run skill", {{"name", "match"}}},
      {"GET", "/v1/skills/pdf", "get skill", {{"name", "pdf"}}},
      {"HEAD", "/health", "health", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto match = router.match(c.method, c.path);
    ASSERT_EQ(match.kind, Router::Kind::Found);
    EXPECT_EQ(run(router, match), c.handler);
    EXPECT_EQ(match.params, c.params);
  }
}

// A route asks for a key unless it was added saying otherwise.
TEST(Router, EachRouteSaysWhatItAsksOfItsCaller) {
  const Router router = sample_router();
  const struct {
    const char* method;
    const char* path;
    Access access;
  } cases[] = {
      {"PUT", "/me/providers/tarvik", Access::kKey},
      {"HEAD", "/health", Access::kOpen},
      {"GET", "/sessions/s-1/events", Access::kKeyOrQueryToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(router.match(c.method, c.path).access, c.access);
  }
}

TEST(Router, TellsMissingPathsFromMissingMethods) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* path;
    Router::Kind kind;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/nowhere", Router::Kind::NotFound, ""},
      {"POST", "/health/extra", Router::Kind::NotFound, ""},
      {"GET", "/sessions/", Router::Kind::NotFound, ""},
      {"DELETE", "/health", Router::Kind::MethodNotAllowed, "GET,HEAD"},
      // The literal route owns the path, so a skill named "match" can't be read.
      {"GET", "/v1/skills/match", Router::Kind::MethodNotAllowed, "POST"},
      {"POST", "/sessions/abc", Router::Kind::MethodNotAllowed, "DELETE,GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.allow, c.allow);
    EXPECT_EQ(match.handler, nullptr);
  }
}

// -- against a server ------------------------------------------------------

// `depth` arrays, each holding the next.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One whole answer read by its Content-Length; status 0 when none came.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
Answer read_answer(int fd) {
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string seen;
  char buffer[4096];
  for (;;) {
    const auto end = seen.find("\r\n\r\n");
    if (end != std::string::npos) {
      Answer a;
      a.head = seen.substr(0, end);
      a.status = server_test::status_of(seen);
      const auto at = a.head.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
      if (seen.size() >= end + 4 + length) {
        a.body = seen.substr(end + 4, length);
        return a;
      }
    }
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return {};
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string head_of(const std::string& method, const std::string& target, const std::string& extra,
                    std::size_t body_size) {
  return method + " " + target + " HTTP/1.1\r\n" + server_test::kHost + extra +
         "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

class KeyFirst : public server_test::ServerFixture {};

// In hosted mode a keyless request for a route that needs a key is refused
// from its head: the answer comes while its body has not even been sent.
// A key the server did not issue is refused from the head too; an open
// route reads the body and refuses it.
TEST_F(KeyFirst, AKeyedRouteRefusesAKeylessRequestFromItsHead) {
  hosted();
  start();
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string form_type = "Content-Type: multipart/form-data; boundary=x\r\n";
  const std::string unknown_key = "Authorization: Bearer qx_usr_nobody\r\n";
  const std::string deep = nested(1'000'000);
  const std::string missing_key = R"({"error":"missing bearer token"})";
  const std::string invalid_key = R"({"error":"invalid bearer token"})";
  const struct {
    const char* method;
    const char* target;
    std::string headers;
    bool from_head;  // answered before the body is sent
    int status;
    std::string body;  // the answer's body, or its start for open routes
  } cases[] = {
      {"POST", "/sessions", json_type, true, 401, missing_key},
      {"POST", "/sessions/s-1/message", json_type, true, 401, missing_key},
      {"POST", "/sessions/s-1/permission-mode", json_type, true, 401, missing_key},
      {"POST", "/sessions/s-1/ask-user-response", json_type, true, 401, missing_key},
      {"POST", "/v1/chat", json_type, true, 401, missing_key},
      {"POST", "/v1/query", json_type, true, 401, missing_key},
      {"POST", "/v1/skills/match", json_type, true, 401, missing_key},
      {"POST", "/v1/skills/execute", json_type, true, 401, missing_key},
      {"POST", "/v1/skills/pdf/run", json_type, true, 401, missing_key},
      {"PUT", "/v1/skills/pdf", form_type, true, 401, missing_key},
      // Refused to everyone in hosted mode, key or none, before the body is read as JSON.
      {"PUT", "/me/providers/openai", json_type, false, 403,
       R"({"error":"provider key management is disabled in hosted user-login mode"})"},
      {"PUT", "/me/providers/tarvik/preferred-source", json_type, true, 401, missing_key},
      {"POST", "/me/auth/logout", json_type, true, 401, missing_key},
      {"GET", "/sessions/s-1/events", json_type, true, 401, missing_key},
      // A key the server never issued: refused from the head as well.
      {"POST", "/sessions", json_type + unknown_key, true, 401, invalid_key},
      {"POST", "/sessions/s-1/message", json_type + unknown_key, true, 401, invalid_key},
      {"POST", "/v1/skills/execute", json_type + unknown_key, true, 401, invalid_key},
      {"PUT", "/v1/skills/pdf", form_type + unknown_key, true, 401, invalid_key},
      {"PUT", "/me/providers/tarvik/preferred-source", json_type + unknown_key, true, 401, invalid_key},
      {"GET", "/sessions/s-1/events?token=nobody", json_type, true, 401, R"({"error":"invalid query bearer token"})"},
      // Routes that find their caller their own way read the body first.
      {"POST", "/me/auth/otp/start", json_type, false, 400, "Failed to parse the request body as JSON: nesting deeper"},
      {"POST", "/me/auth/otp/verify", json_type, false, 400, "Failed to parse the request body as JSON: nesting deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const int fd = server_test::connect_to(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server_test::send_all(fd, head_of(c.method, c.target, c.headers, deep.size())));
    if (!c.from_head) {
      ASSERT_TRUE(server_test::send_all(fd, deep));
    }
    const Answer answer = read_answer(fd);
    ::close(fd);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.body.rfind(c.body, 0), 0u) << answer.body;
    if (c.from_head) {
      EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
    }
  }
}

// A request's client is what the server verified of it: the tenant of a key
// it issued, wherever it comes from; a key it did not issue names no client
// of its own (every made-up key from one address is that address), and its
// refusal is known from the head.
TEST_F(KeyFirst, AKeyNamesAClientOnlyOnceTheServerIssuedIt) {
  hosted();
  start();
  auto ada = server_->state().store().create_user("Ada");
  ASSERT_TRUE(ada);
  const std::string tenant = outside_client_for_tenant(ada->first);
  const auto request = [](std::string address, std::multimap<std::string, std::string> headers,
                          std::multimap<std::string, std::string> query = {}) {
    Request r;
    r.method = "POST";
    r.path = "/sessions";
    r.client_address = std::move(address);
    r.headers = std::move(headers);
    r.query = std::move(query);
    return r;
  };
  const struct {
    const char* name;
    Request request;
    KeyPlace place;
    std::string client;
    bool refused;
  } cases[] = {
      {"an issued key", request("10.0.0.1", {{"authorization", "Bearer " + ada->second}}), KeyPlace::kHeader, tenant,
       false},
      {"an issued key from another address", request("10.0.0.2", {{"authorization", "Bearer " + ada->second}}),
       KeyPlace::kHeader, tenant, false},
      {"an issued key in a stream's query", request("10.0.0.2", {}, {{"token", ada->second}}), KeyPlace::kQueryFirst,
       tenant, false},
      {"a key in the query of a route that takes none", request("10.0.0.2", {}, {{"token", ada->second}}),
       KeyPlace::kHeader, outside_client_for_address("10.0.0.2"), false},
      {"a made-up key", request("10.0.0.1", {{"authorization", "Bearer qx_usr_made_up_1"}}), KeyPlace::kHeader,
       outside_client_for_address("10.0.0.1"), true},
      {"another made-up key from the same address", request("10.0.0.1", {{"authorization", "Bearer made-up-2"}}),
       KeyPlace::kHeader, outside_client_for_address("10.0.0.1"), true},
      {"a made-up key from an IPv6 /64", request("2001:db8:0:1::7", {{"authorization", "Bearer made-up-3"}}),
       KeyPlace::kHeader, outside_client_for_address("2001:db8:0:1::1"), true},
      {"a made-up query token", request("10.0.0.1", {}, {{"token", "nobody"}}), KeyPlace::kQueryFirst,
       outside_client_for_address("10.0.0.1"), true},
      {"no key", request("10.0.0.1", {}), KeyPlace::kHeader, outside_client_for_address("10.0.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestClient named = request_client(server_->state(), c.request, c.place);
    EXPECT_EQ(named.name, c.client);
    EXPECT_EQ(named.key_refused, c.refused);
  }
}

// A body past the nesting bound is refused with 400, however deep, before
// anything reads it into a value; at the bound it is read.
TEST_F(KeyFirst, ABodyPastTheNestingBoundIsRefused) {
  start();
  static_assert(support::kMaxJsonNesting == 128, "the bodies below nest 128 levels at most");
  const std::string too_deep = "Failed to parse the request body as JSON: nesting deeper than 128 levels";
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // its start
  } cases[] = {
      {"an unknown member at the bound", R"({"x":)" + nested(127) + "}", 201, R"({"session_id":)"},
      {"an unknown member past it", R"({"x":)" + nested(128) + "}", 400, too_deep},
      {"two megabytes of brackets", std::string(2'000'000, '['), 400, too_deep},
      {"brackets inside a string", R"({"system":")" + std::string(1'000'000, '[') + R"("})", 201, R"({"session_id":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client().Post("/sessions", c.body, "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.rfind(c.answer, 0), 0u) << response->body.substr(0, 200);
  }
}

}  // namespace
}  // namespace server
