/*
 * Pins down how credentials are found and used: environment variables are consulted first, the
 * saved OAuth token set second, and the result becomes an AuthSource that writes request headers.
 * Tests on the fixture work inside an isolated home, so each one decides which variables and which
 * saved tokens exist. The lookup and the cheaper presence check are asserted side by side, because
 * they agree on most inputs but differ on unreadable and expired tokens. Tests without the fixture
 * cover expiry, header order, token decoding and the refusal to send secrets over plain http.
 */
#include "api/tarvik_credentials.hpp"

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "config/oauth.hpp"
#include "support/clock.hpp"

namespace api {
namespace {

using api_test::IsolatedHome;

// Means the variable is removed, unlike an empty string, which leaves it set but empty. The tables
// below rely on that difference.
const std::optional<std::string> kUnset;

// Expiry times are unsigned 64-bit seconds, so the clock value is cast once here.
std::uint64_t now() { return static_cast<std::uint64_t>(support::now_seconds()); }

// The ASSERT needs a function returning void. When it fails it leaves this helper only, and the
// calling test goes on.
void save(const runtime::OAuthTokenSet& tokens) { ASSERT_TRUE(runtime::save_oauth_credentials(tokens)); }

// GoogleTest builds a new fixture for every test, so variables and saved tokens do not carry over
// between tests. They do carry over between the rows of one table.
class CredentialsTest : public ::testing::Test {
 protected:
  void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
      home_.env.set(name, *value);
    } else {
      // Rows share one home, so a value set by an earlier row has to be removed explicitly.
      home_.env.unset(name);
    }
  }
  IsolatedHome home_;
};

// A non-empty key wins, then a non-empty token. An empty value is passed over rather than used or
// reported, so key "" with token "t" gives the bearer token "t".
TEST_F(CredentialsTest, EnvironmentMatrix) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> token;
    AuthSource expected;
  };
  const Case cases[] = {
      {"key only", "k", kUnset, {AuthSource::ApiKey{"k"}}},
      {"key beats token", "k", "t", {AuthSource::ApiKey{"k"}}},
      {"empty key is absent", "", "t", {AuthSource::BearerToken{"t"}}},
      {"token only", kUnset, "t", {AuthSource::BearerToken{"t"}}},
      {"empty token beside key", "k", "", {AuthSource::ApiKey{"k"}}},
      {"values are not trimmed", " k ", kUnset, {AuthSource::ApiKey{" k "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("TARVIK_API_KEY", c.key);
    set_or_unset("TARVIK_AUTH_TOKEN", c.token);
    auto auth = AuthSource::from_env_or_saved();
    ASSERT_TRUE(auth) << auth.error().debug();
    EXPECT_EQ(*auth, c.expected);
    // Comparing with true checks two things: the call succeeded and its answer is yes. EXPECT_TRUE
    // would accept a successful "no".
    EXPECT_EQ(has_auth_from_env_or_saved(), true);
  }
}

TEST_F(CredentialsTest, TokenThatIsNotUnicodeFailsEvenBesideAKey) {
  // The byte 0xFF cannot occur in UTF-8, so this token cannot be read as text. The full lookup
  // reads both variables and fails, although the key alone would do.
  home_.env.set("TARVIK_API_KEY", "k").set("TARVIK_AUTH_TOKEN", "a\xFF");
  auto auth = AuthSource::from_env_or_saved();
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(),
            "failed to read credential environment variable: environment variable was not valid unicode: "
            "\"a\\xFF\"");
  // The check stops at the key and never reads the token.
  EXPECT_EQ(has_auth_from_env_or_saved(), true);

  // With the key gone the presence check has to read the token, and now reports the same kind of
  // problem instead of answering yes or no.
  home_.env.unset("TARVIK_API_KEY");
  auto present = has_auth_from_env_or_saved();
  ASSERT_FALSE(present);
  EXPECT_TRUE(std::holds_alternative<ApiError::InvalidApiKeyEnv>(present.error().kind));
}

TEST_F(CredentialsTest, NothingConfiguredIsMissingCredentials) {
  auto auth = AuthSource::from_env_or_saved();
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(),
            "No Tarvik credentials configured.\n\nTo fix this, run:\n\n\x1b[1m  tarvik login\x1b[0m\n\n"
            "and select Tarvik, or export TARVIK_AUTH_TOKEN or TARVIK_API_KEY in your shell.");
  // Finding nothing is an ordinary "no" here, while the full lookup above turns it into an error.
  EXPECT_EQ(has_auth_from_env_or_saved(), false);
  EXPECT_EQ(load_saved_oauth_token().value(), std::nullopt);
}

// No variable is set, so each row is answered from the store. An expired set gives one of two
// errors, depending on whether a refresh token is there.
TEST_F(CredentialsTest, SavedTokenSets) {
  struct Case {
    const char* name;
    runtime::OAuthTokenSet saved;
    std::string outcome;  // the bearer token, or the error text
  };
  const Case cases[] = {
      {"never expires", {"a1", std::nullopt, std::nullopt, {}}, "a1"},
      {"valid for a minute", {"a2", "r", now() + 60, {"x"}}, "a2"},
      {"expired without refresh token",
       {"a3", std::nullopt, now() - 1, {}},
       "saved OAuth token is expired and no refresh token is available"},
      {"expired with refresh token",
       {"a4", "r", 1, {}},
       "auth error: saved OAuth token is expired; load runtime OAuth config to refresh it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.saved);
    auto auth = AuthSource::from_env_or_saved();
    const std::string outcome = auth ? std::get<AuthSource::BearerToken>(auth->kind).token : auth.error().message();
    EXPECT_EQ(outcome, c.outcome);
    // The presence check asks only whether a token set is saved, so expired rows also answer yes.
    EXPECT_EQ(has_auth_from_env_or_saved(), true);
    auto loaded = load_saved_oauth_token();
    // Two layers: the load succeeded, and it found a token set.
    ASSERT_TRUE(loaded && *loaded);
    // Loading does not filter by expiry: all four fields come back as saved, even for the expired
    // rows.
    EXPECT_EQ(**loaded,
              (OAuthTokenSet{c.saved.access_token, c.saved.refresh_token, c.saved.expires_at, c.saved.scopes}));
  }
}

TEST_F(CredentialsTest, EnvironmentCredentialNeverReadsTheStore) {
  // A store that cannot be parsed makes any read of it show up as an error, so the successes below
  // prove it was left alone.
  ASSERT_TRUE(support::write_file_atomic(home_.credentials(), "not json", {.create_parents = true}));
  home_.env.set("TARVIK_API_KEY", "k");
  EXPECT_EQ(AuthSource::from_env_or_saved(), AuthSource{AuthSource::ApiKey{"k"}});
  EXPECT_EQ(has_auth_from_env_or_saved(), true);

  home_.env.unset("TARVIK_API_KEY");
  // Without the key both calls reach the broken store. They report it as Io rather than as missing
  // credentials.
  for (const auto& error : {AuthSource::from_env_or_saved().error(), has_auth_from_env_or_saved().error()}) {
    EXPECT_TRUE(std::holds_alternative<ApiError::Io>(error.kind)) << error.debug();
  }
}

TEST(OAuthExpiry, UsableUpToItsLastSecond) {
  struct Case {
    std::optional<std::uint64_t> expires_at;
    std::uint64_t now;
    bool expired;
  };
  // A token is expired once now >= expires_at. The last row shows that an expiry of 0 is a real
  // time and does not mean "no expiry".
  const Case cases[] = {
      {std::nullopt, 4'000'000'000, false},  // no expiry: used however old
      {1000, 999, false},
      {1000, 1000, true},  // the expiry second itself is already too late
      {1000, 1001, true},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(oauth_token_is_expired({"a", std::nullopt, c.expires_at, {}}, c.now), c.expired);
  }
  // Without a second argument the current time is used. The clock cannot be before the second just
  // read, so this token is expired; the five seconds below leave room for a slow run.
  EXPECT_TRUE(oauth_token_is_expired({"a", std::nullopt, now(), {}}));
  EXPECT_FALSE(oauth_token_is_expired({"a", std::nullopt, now() + 5, {}}));
}

// The rules differ from those for credentials: an empty value is taken as it is, and a value that
// is not Unicode is skipped without an error.
TEST_F(CredentialsTest, BaseUrl) {
  struct Case {
    const char* name;
    std::optional<std::string> tarvik;
    std::optional<std::string> ardent;
    std::string expected;
  };
  const Case cases[] = {
      {"default", kUnset, kUnset, "https://api.tarvik.dev/api"},
      {"tarvik variable", "http://127.0.0.1:9/api", "https://a", "http://127.0.0.1:9/api"},
      {"empty value still wins", "", "https://a", ""},
      {"ardent variable", kUnset, "https://a", "https://a"},
      {"non-unicode counts as unset", "http://\xFF", "https://a", "https://a"},
      {"both non-unicode", "\xFF", "\xFE", "https://api.tarvik.dev/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("TARVIK_BASE_URL", c.tarvik);
    set_or_unset("ARDENT_BASE_URL", c.ardent);
    EXPECT_EQ(read_base_url(), c.expected);
  }
}

TEST(AuthSourceApply, HeadersInOrder) {
  struct Case {
    AuthSource auth;
    support::HttpHeaders expected;
  };
  const Case cases[] = {
      {{AuthSource::None{}}, {}},
      {{AuthSource::ApiKey{"k"}}, {{"x-api-key", "k"}}},
      {{AuthSource::BearerToken{"t"}}, {{"authorization", "Bearer t"}}},
      {{AuthSource::ApiKeyAndBearer{"k", "t"}}, {{"x-api-key", "k"}, {"authorization", "Bearer t"}}},
  };
  for (const auto& c : cases) {
    // Appended after what the request already holds.
    support::HttpHeaders headers{{"content-type", "application/json"}};
    c.auth.apply(headers);
    support::HttpHeaders expected{{"content-type", "application/json"}};
    // Vector equality also checks order, so the key header must come before the bearer header. For
    // None the list must stay unchanged.
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(headers, expected);
  }
}

TEST(OAuthTokenSetReader, TokenEndpointAnswers) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<OAuthTokenSet> expected;  // none: fails
  };
  // Unknown keys such as token_type are ignored. Null stands for absent in the optional fields but
  // not in scopes, which may only be left out, and a repeated key fails instead of letting the
  // last one win.
  const Case cases[] = {
      {"full", R"({"access_token":"a","refresh_token":"r","expires_at":7,"scopes":["x","y"],"token_type":"bearer"})",
       OAuthTokenSet{"a", "r", 7, {"x", "y"}}},
      {"only the access token", R"({"access_token":"a"})", OAuthTokenSet{"a", std::nullopt, std::nullopt, {}}},
      {"nulls", R"({"access_token":"a","refresh_token":null,"expires_at":null})",
       OAuthTokenSet{"a", std::nullopt, std::nullopt, {}}},
      {"no access token", R"({"refresh_token":"r"})", std::nullopt},
      {"null scopes", R"({"access_token":"a","scopes":null})", std::nullopt},
      {"negative expiry", R"({"access_token":"a","expires_at":-1})", std::nullopt},
      {"key twice", R"({"access_token":"a","access_token":"b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = support::decode_text<OAuthTokenSet>(c.text);
    // A failed decode becomes an empty optional, so one comparison serves both the good and the
    // bad rows.
    EXPECT_EQ(read ? std::optional<OAuthTokenSet>(*read) : std::nullopt, c.expected);
  }
  EXPECT_EQ(support::decode_text<OAuthTokenSet>("{}").error().message,
            "missing field `access_token` at line 1 column 2");
}

TEST(PlainHttpSecrets, OnlyLoopbackMayGoWithoutTls) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.tarvik.dev/api", false},
      {"http://127.0.0.1:8080/api", false},
      {"http://localhost/api", false},
      {"http://[::1]:80/api", false},
      {"http://api.tarvik.dev/api", true},
      {"HTTP://10.0.0.1/api", true},
      {"not a url", false},  // the HTTP client refuses it with its own error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto refusal = refuse_plain_http_secret(c.url);
    EXPECT_EQ(refusal.has_value(), c.refused);
  }
  EXPECT_EQ(refuse_plain_http_secret("http://gw.example/api")->message(),
            "auth error: refusing to send credentials over plain http to gw.example; use an https URL");
}

}  // namespace
}  // namespace api
