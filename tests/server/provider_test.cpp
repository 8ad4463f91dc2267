// Provider credentials over real HTTP; keys are tried against the stand-in
// gateway's model list.

#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "server/provider_routes.hpp"
#include "server_fixture.hpp"

namespace {

using json = nlohmann::json;
using server_test::ServerFixture;

// Drives the provider credential routes through a real server and client: a key is saved, listed,
// deleted or tried, and each answer's status and JSON are checked. Tests call `start()`
// themselves, after any change to the options or the switch to hosted mode. The gateway runs only
// where a key must reach a model list, and its address then goes in as the credential's
// `base_url`. The last test needs no server and feeds list bodies straight to the parser.
class ProviderCredentials : public ServerFixture {
 protected:
  // The script has no replies because these tests ask the gateway only for its model list, never
  // for a turn.
  void start_gateway() {
    auto script = gateway::parse_script(R"({"replies": []})");
    ASSERT_TRUE(script);
    ASSERT_TRUE(gateway_.start(std::move(*script)));
  }
  // Without headers the caller is the owner. The check is EXPECT_ because gtest's fatal assertions
  // can't be used in a function that returns a value.
  json listed(const httplib::Headers& headers = {}) {
    auto c = client();
    auto got = c.Get("/me/providers", headers);
    EXPECT_TRUE(got && got->status == 200);
    return json::parse(got->body)["providers"];
  }
  gateway::Gateway gateway_;
};

TEST_F(ProviderCredentials, SetListAndDeleteUnderTheGatewayId) {
  start();
  auto c = client();
  // The path decodes to " QX ", yet the entry is listed as `tarvik`: blanks and case are ignored
  // and `qx` is another name for the same provider.
  auto set = c.Put("/me/providers/%20QX%20", json{{"api_key", "k-1"}, {"base_url", "http://example.test"}}.dump(),
                   "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 204) << set->body;
  const json providers = listed();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["provider"], "tarvik");
  EXPECT_EQ(providers[0]["has_api_key"], true);
  EXPECT_EQ(providers[0]["source"], "user");

  // The body has no key either, so this error shows that the provider's name is judged first.
  auto other = c.Put("/me/providers/openai", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 400);
  EXPECT_EQ(other->body, R"({"error":"unsupported provider `openai`"})");

  auto deleted = c.Delete("/me/providers/tarvik");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // The alias finds the same, now empty, slot, and the error gives the listed id, not the one
  // asked for.
  auto again = c.Delete("/me/providers/qx");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, R"({"error":"provider credential `tarvik` not found"})");
}

TEST_F(ProviderCredentials, KeysAreTriedAgainstTheModelList) {
  start_gateway();
  start();
  auto c = client();
  const struct {
    const char* name;
    json body;
    bool valid;
    std::string error;
  } cases[] = {
      {"reachable", {{"api_key", " k-2 "}, {"base_url", gateway_.base_url() + "/"}}, true, ""},
      {"no key", {{"api_key", "  "}}, false, "api_key is required"},
      {"unreachable", {{"api_key", "k"}, {"base_url", "http://127.0.0.1:9"}}, false, "network: "},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto got = c.Post("/me/providers/tarvik/validate", t.body.dump(), "application/json");
    ASSERT_TRUE(got);
    // A key that fails is still a 200; the verdict is in `valid` and `error`.
    ASSERT_EQ(got->status, 200);
    const json body = json::parse(got->body);
    EXPECT_EQ(body["valid"], t.valid) << got->body;
    if (t.valid) {
      EXPECT_FALSE(body["models"].empty());
      EXPECT_TRUE(body["error"].is_null());
    } else {
      // A match at position 0 means "starts with", since the text after "network: " depends on the
      // failure.
      EXPECT_EQ(body["error"].get<std::string>().rfind(t.error, 0), 0u) << got->body;
    }
  }
  // The key went as a bearer credential, trimmed.
  const auto requests = gateway_.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the first case's, as the other two never reach the gateway. This must be
  // read before the stored key below sends another.
  EXPECT_EQ(requests.back().header("authorization"), "Bearer k-2");

  // Validating `k-2` succeeded above but saved nothing, so there is still no credential here.
  auto none = c.Get("/me/providers/tarvik/models");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(none->body)["error"], "no credential saved for `tarvik`");
  ASSERT_EQ(c.Put("/me/providers/tarvik", json{{"api_key", "k-3"}, {"base_url", gateway_.base_url()}}.dump(),
                  "application/json")
                ->status,
            204);
  auto stored = c.Get("/me/providers/tarvik/models");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(stored->body)["valid"], true) << stored->body;
}

TEST_F(ProviderCredentials, OnlyTheOwnersKeyIsMarkedAsFromTheEnvironment) {
  auto o = options();
  o.env_api_key = "env-key";
  start(std::move(o));
  auto c = client();
  const httplib::Headers acme = {{"X-Tenant-ID", "acme"}};
  ASSERT_EQ(c.Put("/me/providers/tarvik", acme, json{{"api_key", "a"}}.dump(), "application/json")->status, 204);
  // That set took the mark away; a fresh start brings it back for the owner.
  server_.reset();
  // `o` was moved into the first start, so the options are built afresh.
  o = options();
  o.env_api_key = "env-key";
  start(std::move(o));
  EXPECT_EQ(listed()[0]["source"], "env");
  // The tenant's key outlived the restart, and the environment's key did not change its mark.
  EXPECT_EQ(listed(acme)[0]["source"], "user");
}

TEST_F(ProviderCredentials, HostedModeRefusesKeyManagement) {
  hosted();
  start();
  auto c = client();
  const struct {
    const char* method;
    const char* path;
    const char* error;
  } cases[] = {
      {"PUT", "/me/providers/tarvik", "provider key management is disabled in hosted user-login mode"},
      {"DELETE", "/me/providers/tarvik", "provider key management is disabled in hosted user-login mode"},
      {"POST", "/me/providers/tarvik/validate", "provider key validation is disabled in hosted user-login mode"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.path);
    httplib::Request request;
    request.method = t.method;
    request.path = t.path;
    request.body = "{}";
    request.set_header("Content-Type", "application/json");
    auto got = c.send(request);
    ASSERT_TRUE(got);
    // No bearer token is sent, so 403 instead of 401 shows the refusal comes whether or not the
    // caller has a key.
    EXPECT_EQ(got->status, 403);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(got->body, (json{{"error", t.error}}.dump()));
  }
}

// Under `data` only `id` counts, so the entry with just a name is dropped. Under `models` an `id`
// wins over a `name`, and a repeated "models/" prefix is stripped in full: "models/models/g" gives
// "g". Unknown shapes and invalid JSON give an empty list, not an exception.
TEST(ParseModels, ReadsEitherListForm) {
  const struct {
    const char* body;
    std::vector<std::string> models;
  } cases[] = {
      {R"({"data":[{"id":"a"},{"name":"x"},{"id":"b"}]})", {"a", "b"}},
      {R"({"models":[{"name":"models/models/g"},{"id":"h","name":"z"},{}]})", {"g", "h"}},
      {R"({"other":[]})", {}},
      {"not json", {}},
  };
  for (const auto& t : cases) EXPECT_EQ(server::parse_models(t.body), t.models) << t.body;
}

}  // namespace
