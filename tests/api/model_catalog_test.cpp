/*
 * Checks how a model list turns into sorted, unique, filtered ids, first on parsed documents alone
 * and then through a real HTTP fetch. The fixture points the base URL at a scripted loopback
 * gateway, so a test queues its reply before it fetches and then reads back what the gateway
 * recorded. The failure cases tell an empty list from an error: an error status gives the former,
 * while an unreadable body, a timeout or an expired saved login gives the latter.
 */
#include "api/model_catalog.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.hpp"
#include "config/oauth.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;
using api_test::Clock;
using api_test::FakeGateway;
using api_test::IsolatedHome;
using api_test::reply_with;
using Ids = std::vector<std::string>;

TEST(CatalogModelIds, ListAndIdRules) {
  struct Case {
    const char* name;
    const char* document;
    Ids expected;
  };
  // In the mixed list, id 7 is not a string, so the name is taken instead, while the number 3 and
  // the empty object give no id at all. Byte order puts "B" (0x42) before "_" (0x5F) before "a"
  // (0x61).
  const Case cases[] = {
      {"data entries sorted without duplicates", R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"}]})", {"a", "b"}},
      {"models when data is not an array", R"({"data":{"id":"x"},"models":["m2","m1"]})", {"m1", "m2"}},
      {"bare array", R"(["z","y","z"])", {"y", "z"}},
      {"id, else name, else the entry",
       R"({"data":[{"id":7,"name":"named"},3,"plain",{"id":"i","name":"n"},{}]})",
       {"i", "named", "plain"}},
      {"no list", R"({"object":"list","data":null})", {}},
      {"scalar document", R"("tarvik-beta")", {}},
      {"filter words in any ASCII case, kept ids keep their case",
       R"(["x-EMBED","Text-Embedding-3","omni-moderation","whisper-1","DALL-E-3","gpt-4o-mini-tts","latts",)"
       R"("babbage-002","text-davinci-003","Tarvik-Beta","claude"])",
       {"Tarvik-Beta", "claude"}},
      {"byte order", R"(["b","B","a","_"])", {"B", "_", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_model_ids(nlohmann::json::parse(c.document)), c.expected);
  }
}

class CatalogTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash, and the path must still come out as /api/ai/models without a
  // doubled one.
  void SetUp() override { home_.env.set("TARVIK_BASE_URL", gateway_.url("/api/")).set("TARVIK_API_KEY", "k"); }
  IsolatedHome home_;
  FakeGateway gateway_;
};

TEST_F(CatalogTest, GetsModelsWithOnlyTheCredentialHeaders) {
  gateway_.queue(reply_with(200, R"({"data":[{"id":"b"},{"id":"a"},"a","x-EMBED"]})"));
  EXPECT_EQ(fetch_catalog_model_ids(), (Ids{"a", "b"}));
  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/api/ai/models");
  EXPECT_EQ(received[0].header("x-api-key"), "k");
  EXPECT_FALSE(received[0].has_header("ardent-version"));
  EXPECT_FALSE(received[0].has_header("content-type"));
  EXPECT_FALSE(received[0].has_header("authorization"));
}

TEST_F(CatalogTest, ErrorStatusesGiveAnEmptyListWithoutRetry) {
  // Each body holds a usable list, so an empty result shows that the status alone decides. A retry
  // would raise the count of three.
  for (const int status : {401, 404, 503}) {
    SCOPED_TRACE(status);
    gateway_.queue(reply_with(status, R"({"data":["a"]})"));
    EXPECT_EQ(fetch_catalog_model_ids(), Ids{});
  }
  EXPECT_EQ(gateway_.received().size(), 3u);
}

TEST_F(CatalogTest, BodyThatIsNotJsonIsAnHttpError) {
  gateway_.queue(reply_with(200, "<html>", {}, "text/html"));
  auto ids = fetch_catalog_model_ids();
  ASSERT_FALSE(ids);
  EXPECT_TRUE(std::holds_alternative<ApiError::Http>(ids.error().kind)) << ids.error().debug();
}

TEST_F(CatalogTest, SilentGatewayTimesOut) {
  api_test::SilentListener silent;
  home_.env.set("TARVIK_BASE_URL", silent.url("/api"));
  const auto started = Clock::now();
  auto ids = fetch_catalog_model_ids(300ms);
  const auto elapsed = Clock::now() - started;
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "Request timed out. The server may be busy \u2014 try again.");
  // The lower bound sits just under the 300 ms limit to leave room for timer slack, yet it still
  // proves that the call waited.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(CatalogTest, ExpiredSavedLoginFailsBeforeAnyRequest) {
  // With the key from SetUp gone, the saved login is the only credential. Its expiry of 1 is long
  // past, and the fetch does not renew it although it has a refresh token.
  home_.env.unset("TARVIK_API_KEY");
  ASSERT_TRUE(runtime::save_oauth_credentials({"a", "r", 1, {}}));
  auto ids = fetch_catalog_model_ids();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "auth error: saved OAuth token is expired; load runtime OAuth config to refresh it");
  EXPECT_TRUE(gateway_.received().empty());
}

}  // namespace
}  // namespace api
