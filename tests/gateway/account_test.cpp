/*
 * Checks the gateway's account routes, which answer from a script while it has replies for a route
 * and with built-in answers after that. The tests start a Gateway on the loopback address, send
 * real HTTP requests and compare the replies, the cookies and the recorded requests. The last test
 * needs no server: it checks that a faulty script is refused with a message naming the place.
 */
#include "gateway/account.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/http_client.hpp"

namespace gateway {
namespace {

using nlohmann::json;

// A transport failure is recorded as a test failure and a default response is returned, so callers
// can read its fields without checking first.
support::HttpResponse send(const std::string& method, const std::string& url, support::HttpHeaders headers = {},
                           std::string body = {}) {
  support::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto response = support::send(request);
  EXPECT_TRUE(response) << response.error().message;
  return response.value_or(support::HttpResponse{});
}

// Set-Cookie may appear several times in one response, so the values are gathered from the full
// header list in order, where a lookup by name would give just one.
std::vector<std::string> cookies(const support::HttpResponse& response) {
  std::vector<std::string> out;
  for (const auto& [name, value] : response.headers) {
    if (name == "Set-Cookie" || name == "set-cookie") out.push_back(value);
  }
  return out;
}

TEST(AccountStandIn, ScriptedRepliesComeFirstThenItsOwn) {
  // Replies are queued per route. The first sends "text" as it stands, the second sends "body" as
  // JSON and, having no status, goes out as 200.
  auto script = parse_script(R"({"replies": [], "account": {"POST /v2/auth/refresh": [
      {"status": 429, "text": "slow down", "headers": {"retry-after": "2"}},
      {"body": {"accessToken": "x.y.z"}, "cookies": ["_h2p_xinzq_dutubwc=a", "other=b"]}]}})");
  ASSERT_TRUE(script) << script.error().message;
  Gateway server;
  ASSERT_TRUE(server.start(std::move(*script), 0, "/api"));
  const std::string url = server.base_url() + "/v2/auth/refresh";
  const support::HttpHeaders cookie = {{"cookie", "_h2p_xinzq_dutubwc=c1"}};

  auto first = send("POST", url, cookie, "{}");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.body, "slow down");
  EXPECT_EQ(first.header("retry-after"), "2");
  auto second = send("POST", url, cookie, "{}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(json::parse(second.body), (json{{"accessToken", "x.y.z"}}));
  EXPECT_EQ(cookies(second), (std::vector<std::string>{"_h2p_xinzq_dutubwc=a", "other=b"}));
  // The script is used up: the stand-in's own answer, which wants the cookie.
  auto third = send("POST", url, cookie, "{}");
  EXPECT_EQ(third.status, 200);
  // The 3 in the token and in the cookie agrees with this being the third request; the two
  // scripted replies count as well.
  EXPECT_EQ(json::parse(third.body)["accessToken"], "standin.jwt.r3");
  EXPECT_EQ(cookies(third), std::vector<std::string>{"_h2p_xinzq_dutubwc=refreshed-3; Path=/; HttpOnly; Secure"});
  EXPECT_EQ(send("POST", url, {}, "{}").status, 401);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The recorded path includes the "/api" prefix, and the refused request without a cookie is
  // among the four recorded.
  EXPECT_EQ(requests[0].path, "/api/v2/auth/refresh");
  EXPECT_EQ(requests[0].header("cookie"), "_h2p_xinzq_dutubwc=c1");
}

// An empty script leaves the account routes to their built-in answers. The balance and account
// requests differ in the bearer header: without it /ai/account gives 401, while the model list is
// served to anyone.
TEST(AccountStandIn, OwnAnswers) {
  Gateway server;
  ASSERT_TRUE(server.start(Script{}));
  const std::string base = server.base_url();
  auto start = send("POST", base + "/v2/auth/passwordless/start", {{"content-type", "application/json"}},
                    R"({"email":"ann@example.com"})");
  EXPECT_EQ(json::parse(start.body),
            (json{{"session", "session-1"}, {"codeDelivery", {{"destination", "ann@example.com"}, {"medium", "EMAIL"}}}}));
  const support::HttpHeaders bearer = {{"authorization", "Bearer t"}};
  // The billing service's shape, with the amount also as a plain number.
  const json balance = json::parse(send("GET", base + "/credits/balance", bearer).body);
  EXPECT_EQ(balance["success"], true);
  EXPECT_EQ(balance["balance"]["plan"]["name"], "Stand-in");
  EXPECT_EQ(balance["balance"]["total"]["available"], 12.5);
  EXPECT_EQ(balance["credits"], 12.5);
  EXPECT_EQ(send("GET", base + "/ai/account").status, 401);
  EXPECT_EQ(json::parse(send("GET", base + "/ai/models").body)["data"][0]["id"], "tarvik-beta");
}

// A misspelt route or field is an error rather than being ignored, so a typing mistake in a script
// cannot quietly leave the built-in answer in place.
TEST(AccountStandIn, ScriptsNameKnownRoutesAndFields) {
  struct Case {
    const char* name;
    const char* script;
    std::string error;
  };
  const Case cases[] = {
      {"unknown route", R"({"replies": [], "account": {"GET /nope": []}})", "unknown account route `GET /nope`"},
      {"unknown field", R"({"replies": [], "account": {"GET /keys": [{"stauts": 200}]}})",
       "unknown field `stauts` in account[\"GET /keys\"][0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = parse_script(c.script);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().message, c.error);
  }
  // Built in code instead of parsed, so that check_script is tested by itself on a status out of
  // range.
  Script bad;
  bad.account["GET /keys"].push_back(AccountReply{42, {}, {}, {}, {}});
  ASSERT_FALSE(check_script(bad));
  EXPECT_EQ(check_script(bad).error().message, "account[\"GET /keys\"][0]: status 42 is not an HTTP status");
}

}  // namespace
}  // namespace gateway
