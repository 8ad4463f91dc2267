/*
 * Exercises the renewal of a saved login against a scripted token endpoint, and the choice of
 * credential at startup that builds on it. A typical test saves a token set, queues the endpoint's
 * answer and calls the resolver, then compares the returned set, the credentials file and the
 * requests received. The same fixture state serves both groups, the second adding a loader that
 * counts how often the configuration is asked for. The scope that marks a thread as running a loop
 * is tested here too, because blocking calls are refused while it lives.
 */
#include "api/oauth_refresh.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_gateway.hpp"
#include "config/config.hpp"
#include "config/oauth.hpp"
#include "support/clock.hpp"
#include "support/url.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;
using api_test::FakeGateway;
using api_test::IsolatedHome;
using api_test::reply_with;
using Form = std::map<std::string, std::string>;

// Expiry times are seconds since the epoch, and an hour ahead stays valid for as long as a test
// runs.
std::uint64_t in_an_hour() { return static_cast<std::uint64_t>(support::now_seconds()) + 3600; }

// Form decoding as a token endpoint does it: "+" and "%20" are both spaces.
Form parse_form(const std::string& body) {
  Form form;
  std::size_t start = 0;
  // The "<=" allows a last turn with start at the very end, so an empty body or a trailing "&"
  // gives an entry with an empty name. For "a=1&b=" (6 bytes) start goes 0, 4, 7 and the loop
  // ends.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    // This must come before percent decoding: a literal plus arrives as "%2B", and replacing
    // afterwards would turn it into a space too.
    for (char& c : pair) {
      if (c == '+') c = ' ';
    }
    const std::size_t eq = pair.find('=');
    // Only the first "=" splits the pair. Without one, eq is npos, so the whole pair is the name
    // and the value is empty. A repeated name keeps its last value.
    form[support::percent_decode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : support::percent_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return form;
}

// Gives each test its own credentials file and token endpoint. The endpoint is plain http on the
// loopback address, which the resolver accepts, while it refuses plain http to another host.
class RefreshTest : public ::testing::Test {
 protected:
  // The space in client_id exercises the form encoding. The scope differs from the saved ones, so
  // a request that took its scopes from the configuration would be noticed.
  runtime::OAuthConfig config() const {
    runtime::OAuthConfig config;
    config.client_id = "cli ent";
    config.token_url = gateway_.url("/oauth/token");
    config.scopes = {"from-config"};
    return config;
  }
  // Expiry 1 is long past, and "old-r" makes the set renewable. One scope holds a space itself, so
  // the two are sent joined as "read write all".
  static OAuthTokenSet expired_set() { return {"old-a", "old-r", 1, {"read", "write all"}}; }
  // Returns void because a failing ASSERT_ leaves the function with a plain return.
  static void save(const OAuthTokenSet& tokens) {
    ASSERT_TRUE(
        runtime::save_oauth_credentials({tokens.access_token, tokens.refresh_token, tokens.expires_at, tokens.scopes}));
  }
  static std::optional<OAuthTokenSet> saved() { return load_saved_oauth_token().value(); }
  // Gives the raw text rather than the parsed set, so a test can tell whether a failed renewal
  // rewrote the file. An absent value reads as empty text.
  std::string credentials_text() const { return support::read_file(home_.credentials()).value().value_or(""); }

  IsolatedHome home_;
  FakeGateway gateway_;
};

TEST_F(RefreshTest, PostsTheSortedFormAndSavesTheMergedSet) {
  save(expired_set());
  const std::uint64_t expiry = in_an_hour();
  gateway_.queue(reply_with(200, R"({"access_token":"new-a","refresh_token":"new-r","expires_at":)" +
                                     std::to_string(expiry) + R"(,"scopes":["read"],"token_type":"Bearer"})"));
  home_.env.set("TARVIK_API_KEY", "gateway-key");  // must not reach the token endpoint

  auto renewed = resolve_saved_oauth_token_set(config(), expired_set());
  ASSERT_TRUE(renewed) << renewed.error().debug();
  const OAuthTokenSet expected{"new-a", "new-r", expiry, {"read"}};
  // The scopes come from the answer, not from a union with the saved ones: "write all" is gone
  // because the answer lists only "read".
  EXPECT_EQ(*renewed, expected);
  EXPECT_EQ(saved(), expected);

  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/oauth/token");
  EXPECT_EQ(received[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(received[0].has_header("x-api-key"));
  EXPECT_FALSE(received[0].has_header("authorization"));
  EXPECT_EQ(parse_form(received[0].body), (Form{{"client_id", "cli ent"},
                                                {"grant_type", "refresh_token"},
                                                {"refresh_token", "old-r"},
                                                {"scope", "read write all"}}));
  // Decoding into a map loses the order of the fields, so the order is checked on the raw body.
  EXPECT_LT(received[0].body.find("client_id="), received[0].body.find("grant_type="));
  EXPECT_LT(received[0].body.find("grant_type="), received[0].body.find("refresh_token="));
  EXPECT_LT(received[0].body.find("refresh_token="), received[0].body.find("scope="));
}

TEST_F(RefreshTest, MergeKeepsTheSavedRefreshTokenWhenTheAnswerHasNone) {
  struct Case {
    const char* answer;
    OAuthTokenSet expected;
  };
  // Only the refresh token is carried over, whether the answer leaves it out or sends null. A
  // missing expiry becomes nullopt rather than the saved 1, and missing scopes become an empty
  // list.
  const Case cases[] = {
      {R"({"access_token":"a1","expires_at":9999999999,"scopes":["s"]})", {"a1", "old-r", 9999999999, {"s"}}},
      {R"({"access_token":"a2","refresh_token":null,"scopes":["s"]})", {"a2", "old-r", std::nullopt, {"s"}}},
      {R"({"access_token":"a3","refresh_token":"r3"})", {"a3", "r3", std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Saved again on each turn because the case before left its renewed set in the store.
    save(expired_set());
    gateway_.queue(reply_with(200, c.answer));
    EXPECT_EQ(resolve_saved_oauth_token_set(config(), expired_set()), c.expected);
    EXPECT_EQ(saved(), c.expected);
  }
}

TEST_F(RefreshTest, EmptySavedScopesAreSentAndTheConfigurationsAreNot) {
  OAuthTokenSet tokens = expired_set();
  tokens.scopes.clear();
  save(tokens);
  gateway_.queue(reply_with(200, R"({"access_token":"a"})"));
  ASSERT_TRUE(resolve_saved_oauth_token_set(config(), tokens));
  const Form form = parse_form(gateway_.received().at(0).body);
  // The count tells a scope field with an empty value from one left out. The configuration's
  // "from-config" must not fill the gap.
  ASSERT_EQ(form.count("scope"), 1u);
  EXPECT_EQ(form.at("scope"), "");
}

TEST_F(RefreshTest, FailedRefreshLeavesTheSavedSetByteForByte) {
  struct Case {
    const char* name;
    api_test::Reply reply;
    std::string error;
  };
  // Status 200 is not enough: an answer without access_token gives the network error text. For the
  // error status, the text is put together from the status, the type and the message in the body.
  const Case cases[] = {
      {"answer without access token", reply_with(200, R"({"refresh_token":"r"})"),
       "Network error. Check your connection and try again."},
      {"error status", reply_with(400, R"({"error":{"type":"invalid_grant","message":"refresh token revoked"}})"),
       "400 Bad Request (invalid_grant): refresh token revoked"},
  };
  save(expired_set());
  // Taken once after the save. Both cases can share it because neither may touch the file.
  const std::string before = credentials_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.queue(c.reply);
    auto renewed = resolve_saved_oauth_token_set(config(), expired_set());
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().message(), c.error);
    EXPECT_EQ(credentials_text(), before);
  }
}

TEST_F(RefreshTest, FailedSaveIsAnIoErrorAndLosesNothingOnDisk) {
  // The endpoint's answer is a good one, so the failure comes from the credentials file, whose
  // text is not valid JSON. That text must stay as found instead of being replaced by a new file
  // with the new token.
  ASSERT_TRUE(support::write_file_atomic(home_.credentials(), "{broken", {.create_parents = true}));
  gateway_.queue(reply_with(200, R"({"access_token":"a"})"));
  auto renewed = resolve_saved_oauth_token_set(config(), expired_set());
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(std::holds_alternative<ApiError::Io>(renewed.error().kind)) << renewed.error().debug();
  EXPECT_EQ(credentials_text(), "{broken");
}

TEST_F(RefreshTest, NoRequestWhenNothingCanOrNeedBeRenewed) {
  // Nothing is saved in this test, so what comes back is the set passed in. A set without an
  // expiry counts as valid even when it has no refresh token.
  const OAuthTokenSet valid{"a", "r", in_an_hour(), {}};
  EXPECT_EQ(resolve_saved_oauth_token_set(config(), valid), valid);
  const OAuthTokenSet forever{"a", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(resolve_saved_oauth_token_set(config(), forever), forever);

  auto no_refresh_token = resolve_saved_oauth_token_set(config(), {"a", std::nullopt, 1, {}});
  ASSERT_FALSE(no_refresh_token);
  EXPECT_TRUE(std::holds_alternative<ApiError::ExpiredOAuthToken>(no_refresh_token.error().kind));

  runtime::OAuthConfig plain_http = config();
  plain_http.token_url = "http://auth.example/token";  // the refresh token would travel readable
  EXPECT_EQ(resolve_saved_oauth_token_set(plain_http, expired_set()).error().message(),
            "auth error: refusing to send credentials over plain http to auth.example; use an https URL");

  {
    // The set is renewable and the configuration is good, so the refusal comes from the scope
    // alone. Waiting here could block the very thread that the loop needs.
    CurrentThreadLoopScope loop;
    auto refused = resolve_saved_oauth_token_set(config(), expired_set());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "auth error: cannot synchronously wait for an Tarvik API call from a current-thread runtime");
  }
  // One check covers all the calls above, the refused ones included.
  EXPECT_TRUE(gateway_.received().empty());
}

TEST(CurrentThreadLoopScope, BelongsToOneThreadAndNests) {
  EXPECT_FALSE(in_current_thread_loop());
  {
    CurrentThreadLoopScope outer;
    {
      // Leaving the inner scope must not clear the mark set by the outer one, which the check
      // after this block confirms.
      CurrentThreadLoopScope inner;
      EXPECT_TRUE(in_current_thread_loop());
    }
    EXPECT_TRUE(in_current_thread_loop());
    // Starts as true so that a false result must have been written by the other thread. The join
    // comes before the read, so the two accesses do not race.
    bool elsewhere = true;
    std::thread([&] { elsewhere = in_current_thread_loop(); }).join();
    EXPECT_FALSE(elsewhere);
    // The callable itself would succeed, so the error shows that the scope stops the call. Once
    // the scope has ended, the same call gives 1.
    EXPECT_EQ(client_runtime_block_on([]() -> tl::expected<int, ApiError> { return 1; }).error().message(),
              "auth error: cannot synchronously wait for an Tarvik API call from a current-thread runtime");
  }
  EXPECT_FALSE(in_current_thread_loop());
  EXPECT_EQ(client_runtime_block_on([]() -> tl::expected<int, ApiError> { return 1; }), 1);
}

TEST_F(RefreshTest, ConcurrentRenewalsOfOneSetPostOnce) {
  // Both threads start from this one expired set. The 100 ms delay in the first answer gives the
  // second thread time to arrive while the renewal is still running, and it must then end up with
  // the renewed set instead of posting old-r again.
  save(expired_set());
  // A rotating endpoint: the first use of old-r answers, a second would be refused.
  gateway_.queue([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(100ms);
    res.set_content(R"({"access_token":"new-a","refresh_token":"new-r","expires_at":9999999999})", "application/json");
  });
  // If the second thread did post, this refusal would become its result and the comparison below
  // would fail.
  gateway_.queue(reply_with(400, R"({"error":{"type":"invalid_grant","message":"refresh token reused"}})"));

  // Each thread writes only its own element, and both are joined before the results are read. The
  // default sets differ from the expected one, so an element left unwritten would fail the test.
  tl::expected<OAuthTokenSet, ApiError> results[2] = {OAuthTokenSet{}, OAuthTokenSet{}};
  std::thread first([&] { results[0] = resolve_saved_oauth_token_set(config(), expired_set()); });
  std::thread second([&] { results[1] = resolve_saved_oauth_token_set(config(), expired_set()); });
  first.join();
  second.join();

  const OAuthTokenSet expected{"new-a", "new-r", 9999999999, {}};
  for (const auto& result : results) EXPECT_EQ(result, expected);
  EXPECT_EQ(saved(), expected);
  EXPECT_EQ(gateway_.received().size(), 1u);
}

// Adds a counted configuration loader, which shows that the configuration is asked for only when a
// saved set is expired and has a refresh token.
class StartupAuthTest : public RefreshTest {
 protected:
  // The callable holds its own copy of the answer but counts through the fixture, so it must not
  // outlive the test.
  OAuthConfigLoader loader(tl::expected<std::optional<runtime::OAuthConfig>, ApiError> answer) {
    return [this, answer] {
      ++loader_calls_;
      return answer;
    };
  }
  int loader_calls_ = 0;
};

TEST_F(StartupAuthTest, EnvironmentCredentialNeedsNeitherStoreNorConfiguration) {
  // The store is unreadable and the loader is counted, so reaching for either one would show.
  ASSERT_TRUE(support::write_file_atomic(home_.credentials(), "not json", {.create_parents = true}));
  home_.env.set("TARVIK_API_KEY", "k").set("TARVIK_AUTH_TOKEN", "t");
  EXPECT_EQ(resolve_startup_auth_source(loader(config())), AuthSource{AuthSource::ApiKey{"k"}});
  // An empty key counts as not set, and the choice moves on to the bearer token.
  home_.env.set("TARVIK_API_KEY", "");
  EXPECT_EQ(resolve_startup_auth_source(loader(config())), AuthSource{AuthSource::BearerToken{"t"}});
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed. Such a value is an error and
  // does not fall through to the saved login.
  home_.env.set("TARVIK_AUTH_TOKEN", "\xC3");
  EXPECT_TRUE(
      std::holds_alternative<ApiError::InvalidApiKeyEnv>(resolve_startup_auth_source(loader(config())).error().kind));
  EXPECT_EQ(loader_calls_, 0);
}

TEST_F(StartupAuthTest, SavedLoginCases) {
  struct Case {
    const char* name;
    std::optional<OAuthTokenSet> saved;
    tl::expected<std::optional<runtime::OAuthConfig>, ApiError> config;
    std::string outcome;  // the bearer token, or the error text
    int loader_calls;
  };
  const std::string missing =
      "No Tarvik credentials configured.\n\nTo fix this, run:\n\n\x1b[1m  tarvik login\x1b[0m\n\n"
      "and select Tarvik, or export TARVIK_AUTH_TOKEN or TARVIK_API_KEY in your shell.";
  const Case cases[] = {
      {"nothing saved", std::nullopt, config(), missing, 0},
      {"valid", OAuthTokenSet{"valid-a", "r", in_an_hour(), {}}, config(), "valid-a", 0},
      {"expired, no refresh token", OAuthTokenSet{"a", std::nullopt, 1, {}}, config(),
       "saved OAuth token is expired and no refresh token is available", 0},
      {"expired, no configuration", expired_set(), std::nullopt,
       "auth error: saved OAuth token is expired; runtime OAuth config is missing", 1},
      {"expired, loader fails", expired_set(), tl::make_unexpected(ApiError{ApiError::Auth{"config broken"}}),
       "auth error: config broken", 1},
      {"expired, renewed", expired_set(), config(), "renewed-a", 1},
  };
  // One answer serves the whole table because only the last case may reach the endpoint. An
  // earlier request would use it up and leave the last case with a 599.
  gateway_.queue(reply_with(200, R"({"access_token":"renewed-a"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is emptied and the counter reset so that no case sees what the one before left
    // behind.
    ASSERT_TRUE(runtime::clear_oauth_credentials());
    if (c.saved) save(*c.saved);
    loader_calls_ = 0;
    auto auth = resolve_startup_auth_source(loader(c.config));
    // Token and error text share one column. An API key here would make std::get throw, so the
    // kind of credential is checked as well.
    EXPECT_EQ(auth ? std::get<AuthSource::BearerToken>(auth->kind).token : auth.error().message(), c.outcome);
    EXPECT_EQ(loader_calls_, c.loader_calls);
  }
  // The last case is the one that renews, so its new token must still be in the store after the
  // loop.
  EXPECT_EQ(saved()->access_token, "renewed-a");
  EXPECT_EQ(gateway_.received().size(), 1u);
}

}  // namespace
}  // namespace api
