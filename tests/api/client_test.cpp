/*
 * Checks which credential and base URL a provider client settles on, and when handles share a
 * connection. Variables are set through the fixture's isolated home, a client is built, and tests
 * that send do so against a fake gateway on loopback. A reply has to be queued before each send,
 * because the gateway answers an unscripted request with status 599. Results are read either from
 * the client itself or from the requests the gateway recorded.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include "fake_gateway.hpp"

namespace api {
namespace {

using api_test::FakeGateway;
using api_test::IsolatedHome;
using api_test::reply_with;

// The tests only need send_message to succeed, so this answer has no content; what they examine is
// the request, not the reply.
const std::string kAnswer = R"({"id":"m","type":"message","role":"assistant","content":[],"model":"tarvik-beta",)"
                            R"("stop_reason":null,"stop_sequence":null,"usage":{}})";

MessageRequest request() { return MessageRequest{"tarvik-beta", 8, {}, std::nullopt, std::nullopt, std::nullopt}; }

// std::get throws if the client holds another alternative, so a wrong kind fails the test instead
// of being misread.
const TarvikApiClient& gateway_client(const ProviderClient& client) { return std::get<TarvikApiClient>(client.kind()); }

class ClientTest : public ::testing::Test {
 protected:
  IsolatedHome home_;
  // GoogleTest builds a new fixture for each test, so the reply queue and the request record start
  // out empty every time.
  FakeGateway gateway_;
};

TEST_F(ClientTest, ExplicitCredentialsAreSentAsGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::optional<std::string> bearer;
    AuthSource expected;
    std::string sent_key;  // "<absent>" when the gateway saw none
    std::string sent_bearer;
  };
  const Case cases[] = {
      // The test server drops empty header values, so only the choice shows.
      {"empty key still counts", "", std::nullopt, {AuthSource::ApiKey{""}}, "<absent>", "<absent>"},
      {"token only", std::nullopt, "t", {AuthSource::BearerToken{"t"}}, "<absent>", "Bearer t"},
      {"both", "k", "t", {AuthSource::ApiKeyAndBearer{"k", "t"}}, "k", "Bearer t"},
  };
  // Decoys that must lose to the explicit values. If this base URL were used, the request would
  // not reach the gateway and the send below would fail.
  home_.env.set("TARVIK_API_KEY", "from-env").set("TARVIK_BASE_URL", "https://elsewhere.example/api");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.queue(reply_with(200, kAnswer));
    auto client = ProviderClient::from_model_with_credentials(
        "m", {.api_key = c.api_key, .bearer_token = c.bearer, .base_url = gateway_.url("/api")});
    ASSERT_TRUE(client);
    EXPECT_EQ(gateway_client(*client).auth(), c.expected);
    ASSERT_TRUE(client->send_message(request()));
    // received() returns a copy of the record, so the last entry is copied out before that
    // temporary vector is destroyed.
    const auto sent = gateway_.received().back();
    EXPECT_EQ(sent.header("x-api-key"), c.sent_key);
    EXPECT_EQ(sent.header("authorization"), c.sent_bearer);
  }
}

TEST_F(ClientTest, ExplicitCredentialsIgnoreTheEnvironment) {
  home_.env.set("TARVIK_BASE_URL", gateway_.url("/api")).set("TARVIK_API_KEY", "from-env");
  // With no base_url given, the built-in default applies even though the environment names one.
  auto client = ProviderClient::from_model_with_credentials("m", {.bearer_token = "t"});
  ASSERT_TRUE(client);
  EXPECT_EQ(gateway_client(*client).base_url(), kDefaultBaseUrl);
  EXPECT_EQ(gateway_client(*client).auth(), AuthSource{AuthSource::BearerToken{"t"}});

  // Options alone are not a credential, and the key in the environment is not picked up to fill
  // the gap.
  auto none = ProviderClient::from_model_with_credentials("m", {.options = ProviderOptions{{"k", "v"}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(),
            R"(MissingCredentials { provider: "Tarvik", env_vars: ["TARVIK_AUTH_TOKEN", "TARVIK_API_KEY"] })");
}

TEST_F(ClientTest, GivenCredentialDoesNotFallBackToTheEnvironment) {
  home_.env.set("TARVIK_BASE_URL", gateway_.url("/api")).set("TARVIK_API_KEY", "from-env");
  // AuthSource::None is a given choice, unlike std::nullopt: the client is built without a
  // credential and the environment's key and base URL are both ignored.
  auto none = ProviderClient::from_model_with_default_auth("m", AuthSource{AuthSource::None{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(gateway_client(*none).auth(), AuthSource{AuthSource::None{}});
  EXPECT_EQ(gateway_client(*none).base_url(), kDefaultBaseUrl);

  // Without a credential it is the environment's client.
  auto from_env = ProviderClient::from_model_with_default_auth("m", std::nullopt);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(gateway_client(*from_env).auth(), AuthSource{AuthSource::ApiKey{"from-env"}});
  EXPECT_EQ(gateway_client(*from_env).base_url(), gateway_.url("/api"));
}

TEST_F(ClientTest, EnvironmentBuildersFailWithTheCredentialError) {
  // Nothing is set on home_ here, so all three builders have to end in this same text.
  const std::string missing =
      "No Tarvik credentials configured.\n\nTo fix this, run:\n\n\x1b[1m  tarvik login\x1b[0m\n\n"
      "and select Tarvik, or export TARVIK_AUTH_TOKEN or TARVIK_API_KEY in your shell.";
  EXPECT_EQ(ProviderClient::from_model("m").error().message(), missing);
  EXPECT_EQ(ProviderClient::from_provider_kind(ProviderKind::Tarvik, ProviderOptions{{"model", "x"}}).error().message(),
            missing);
  EXPECT_EQ(ProviderClient::from_model_with_default_auth("m", std::nullopt).error().message(), missing);
}

TEST_F(ClientTest, HandlesForDifferentModelsAreInterchangeable) {
  home_.env.set("TARVIK_BASE_URL", gateway_.url("/api")).set("TARVIK_AUTH_TOKEN", "t");
  const auto first = ProviderClient::from_model("tarvik-beta").value();
  const auto second = ProviderClient::from_provider_kind(ProviderKind::Tarvik).value();
  const ProviderClient copy = first;
  for (const ProviderClient* client : {&first, &second, &copy}) {
    gateway_.queue(reply_with(200, kAnswer));
    ASSERT_TRUE(client->send_message(request()));
    EXPECT_EQ(gateway_.received().back().header("authorization"), "Bearer t");
    // The base URL ends in /api, so the client itself adds /v1/messages.
    EXPECT_EQ(gateway_.received().back().path, "/api/v1/messages");
  }
}

// The client's port identifies its TCP connection, so equal remote ports mean a connection was
// reused. With the order first, copy, first, another, requests 0 to 2 must share a port and
// request 3 must come from a different one.
TEST_F(ClientTest, CopiesOfAHandleShareOneConnection) {
  home_.env.set("TARVIK_BASE_URL", gateway_.url("/api")).set("TARVIK_AUTH_TOKEN", "t");
  const auto first = ProviderClient::from_model("tarvik-beta").value();
  const ProviderClient copy = first;
  const ProviderClient another = ProviderClient::from_model("tarvik-beta").value();
  for (const ProviderClient* client : {&first, &copy, &first, &another}) {
    gateway_.queue(reply_with(200, kAnswer));
    ASSERT_TRUE(client->send_message(request()));
  }
  const auto received = gateway_.received();
  // Stops on a wrong count, because the checks below index up to entry 3.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1].remote_port, received[0].remote_port);
  EXPECT_EQ(received[2].remote_port, received[0].remote_port);
  // A handle built anew has a pool of its own.
  EXPECT_NE(received[3].remote_port, received[0].remote_port);
}

}  // namespace
}  // namespace api
