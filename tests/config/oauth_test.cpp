/*
 * Checks how OAuth tokens are stored encrypted under the oauth key of credentials.json, read back
 * and cleared, and how they become the form fields of a refresh request. Saving and clearing
 * rewrite the file but keep its other keys, and loading accepts either an encrypted value or plain
 * tokens. Encryption depends on TARVIK_SECRET_KEY, so the store tests share a fixture that
 * controls the environment as well as the directory.
 */
#include "config/oauth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "config/config.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::EnvScope;

class OAuthStoreTest : public ::testing::Test {
 protected:
  // The directory home() is only named, not created, which the tests for a missing file rely on.
  // TARVIK_SECRET_KEY is unset so that a key from the caller's environment has no effect; saving
  // works without it.
  void SetUp() override {
    env_.set("TARVIK_CONFIG_HOME", home().string()).set("HOME", dir_.path().string());
    env_.unset("USERPROFILE").unset("TARVIK_SECRET_KEY");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path creds() const { return home() / "credentials.json"; }
  // A missing file reads as <missing>, which equals no expected content, so the failure explains
  // itself.
  std::string slurp() const { return support::read_file(creds()).value().value_or("<missing>"); }
  void write_creds(const std::string& text) { ASSERT_TRUE(support::write_file_atomic(creds(), text)); }

  support::TempDir dir_ = support::TempDir::create("oauth-test").value();
  EnvScope env_;
};

TEST_F(OAuthStoreTest, SaveThenLoadRoundTrips) {
  write_creds(R"({"apps": {"a": 1}, "providers": {"x": {"env_var": "X", "api_key": "k"}}, "custom": true})");
  // The first expiry is the largest unsigned 64-bit value, which neither a signed integer nor a
  // double holds exactly. The second set lacks the optional parts and is saved over the first, so
  // a leftover field would break the equality.
  const OAuthTokenSet sets[] = {
      {"access-1", "refresh-1", 18446744073709551615u, {"read", "write"}},
      {"access-2", std::nullopt, std::nullopt, {}},
  };
  for (const auto& tokens : sets) {
    SCOPED_TRACE(tokens.access_token);
    ASSERT_TRUE(save_oauth_credentials(tokens));
    EXPECT_EQ(load_oauth_credentials().value(), tokens);

    const json root = json::parse(slurp());
    // With encrypted as the only key, no token field is stored in plain form beside it.
    ASSERT_EQ(root["oauth"].size(), 1u);
    const std::string secret = root["oauth"]["encrypted"].get<std::string>();
    EXPECT_TRUE(secret.starts_with("enc:v1:"));
    EXPECT_EQ(slurp().find(tokens.access_token), std::string::npos);
    EXPECT_EQ(root["apps"], json::parse(R"({"a": 1})"));
    EXPECT_EQ(root["providers"]["x"]["api_key"], "k");
    EXPECT_EQ(root["custom"], true);
  }
}

TEST_F(OAuthStoreTest, StoredTextIsCompactInKeyOrderWithNulls) {
  // The decrypted text is compared as text because key order counts: refreshToken comes before
  // expiresAt, which is not the alphabetical order nlohmann::json writes by default. Absent
  // optionals are written as null, not left out.
  auto value = encrypt_oauth_value({"a\"b", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(decrypt_secret((*value)["encrypted"].get<std::string>()).value(),
            R"({"accessToken":"a\"b","refreshToken":null,"expiresAt":null,"scopes":[]})");
  value = encrypt_oauth_value({"a", "r", 7, {"x", "y"}});
  ASSERT_TRUE(value);
  EXPECT_EQ(decrypt_secret((*value)["encrypted"].get<std::string>()).value(),
            R"({"accessToken":"a","refreshToken":"r","expiresAt":7,"scopes":["x","y"]})");
}

TEST(OAuthValue, PlainForms) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<OAuthTokenSet> tokens;  // none: expect `message`, or no token set when message is empty
    std::string message;
  };
  // In an object, refreshToken and expiresAt may be null, but accessToken and scopes may not. An
  // array is read by position, in the order access token, refresh token, expiry, scopes, and may
  // stop after the first; [] lacks the required one and five elements are too many. An expiry of 0
  // is kept as a value, distinct from none.
  const Case cases[] = {
      {"null", "null", std::nullopt, ""},
      {"access token only", R"({"accessToken": "a"})", OAuthTokenSet{"a", {}, {}, {}}, ""},
      {"nulls and unknown keys", R"({"accessToken": "a", "refreshToken": null, "expiresAt": null, "x": [1]})",
       OAuthTokenSet{"a", {}, {}, {}}, ""},
      {"all fields", R"({"accessToken": "a", "refreshToken": "r", "expiresAt": 0, "scopes": ["s"]})",
       OAuthTokenSet{"a", "r", 0u, {"s"}}, ""},
      {"encrypted not a string: read plain", R"({"encrypted": 5, "accessToken": "a"})",
       OAuthTokenSet{"a", {}, {}, {}}, ""},
      {"array, one element", R"(["a"])", OAuthTokenSet{"a", {}, {}, {}}, ""},
      {"array, all four", R"(["a", "r", 9, ["s", "t"]])", OAuthTokenSet{"a", "r", 9u, {"s", "t"}}, ""},
      {"no access token", R"({"refreshToken": "r"})", std::nullopt, "missing field `accessToken`"},
      {"key case matters", R"({"AccessToken": "a"})", std::nullopt, "missing field `accessToken`"},
      {"null access token", R"({"accessToken": null})", std::nullopt, "invalid type: null, expected a string"},
      {"null scopes", R"({"accessToken": "a", "scopes": null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {"negative expiry", R"({"accessToken": "a", "expiresAt": -1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"fractional expiry", R"({"accessToken": "a", "expiresAt": 1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"string expiry", R"({"accessToken": "a", "expiresAt": "5"})", std::nullopt,
       "invalid type: string \"5\", expected u64"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct StoredOAuthCredentials with 4 elements"},
      {"array too long", R"(["a", null, null, [], 1])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {"boolean", "true", std::nullopt, "invalid type: boolean `true`, expected struct StoredOAuthCredentials"},
      {"string", R"("tok")", std::nullopt, "invalid type: string \"tok\", expected struct StoredOAuthCredentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_oauth_value(json::parse(c.value));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The result is itself optional: a null value is a success that holds no tokens.
      EXPECT_EQ(*r, c.tokens);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(OAuthStoreTest, EncryptedFormIsReadStrictlyFromText) {
  struct Case {
    const char* name;
    const char* plaintext;
    std::string message;
  };
  // These faults show only when the decrypted text is read directly. Parsing it into
  // nlohmann::json first would keep a single refreshToken and hide the duplicate. Columns count
  // from 1, so the second refreshToken key closes at column 53.
  const Case cases[] = {
      {"duplicate after null", R"({"accessToken":"a","refreshToken":null,"refreshToken":"b"})",
       "duplicate field `refreshToken` at line 1 column 53"},
      {"missing", R"({"scopes":[]})", "missing field `accessToken` at line 1 column 13"},
      {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann::json turns a list of pairs that start with a string into an object, so this is an
    // object with one key and not a nested array.
    const json value = {{"encrypted", encrypt_secret(c.plaintext).value()}};
    auto r = decrypt_oauth_value(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(OAuthStoreTest, LoadReportsUndecryptableTokens) {
  ASSERT_TRUE(save_oauth_credentials({"a", {}, {}, {}}));
  // A changed key must give an error and not an empty result, or stored tokens would look as if
  // they had never been saved.
  env_.set("TARVIK_SECRET_KEY", "some other key");
  auto r = load_oauth_credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
}

TEST_F(OAuthStoreTest, LoadWithoutTokens) {
  EXPECT_EQ(load_oauth_credentials().value(), std::nullopt);  // no file
  EXPECT_FALSE(fs::exists(creds()));
  write_creds(R"({"oauth": null})");
  EXPECT_EQ(load_oauth_credentials().value(), std::nullopt);
  write_creds(R"({"oauth": {"accessToken": "plain"}})");
  EXPECT_EQ(load_oauth_credentials().value(), (OAuthTokenSet{"plain", {}, {}, {}}));
}

TEST_F(OAuthStoreTest, ClearAlwaysRewrites) {
  ASSERT_FALSE(fs::exists(home()));
  ASSERT_TRUE(clear_oauth_credentials());
  EXPECT_EQ(slurp(), "{}\n");

  // Clearing takes the oauth key out altogether; a null left in its place would fail the
  // comparison below.
  write_creds(R"({"apps": {"a": 1}, "oauth": {"encrypted": "enc:v1:x"}})");
  ASSERT_TRUE(clear_oauth_credentials());
  EXPECT_EQ(json::parse(slurp()), json::parse(R"({"apps": {"a": 1}})"));
}

TEST_F(OAuthStoreTest, StoreErrorsWriteNothing) {
  for (const char* content : {"{broken", "[]"}) {
    SCOPED_TRACE(content);
    write_creds(content);
    EXPECT_FALSE(save_oauth_credentials({"a", {}, {}, {}}));
    EXPECT_FALSE(clear_oauth_credentials());
    EXPECT_FALSE(load_oauth_credentials());
    EXPECT_EQ(slurp(), content);
  }
  // This text has no final line feed while a rewrite ends with one, as ClearAlwaysRewrites shows,
  // so even a rewrite that changed nothing else would be noticed. An empty key is an error,
  // although an unset one is not.
  write_creds("{}");
  env_.set("TARVIK_SECRET_KEY", "");
  auto r = save_oauth_credentials({"a", {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "secret key material cannot be empty");
  EXPECT_EQ(slurp(), "{}");
}

TEST(OAuthRefresh, FormFromConfig) {
  const OAuthConfig config{"client-123", "https://auth.example/authorize", "https://auth.example/token",
                           std::nullopt, std::nullopt, {"openid", "offline"}};
  const auto from_config = OAuthRefreshRequest::from_config(config, "rt-1");
  EXPECT_EQ(from_config.grant_type, "refresh_token");
  EXPECT_EQ(from_config.client_id, "client-123");
  EXPECT_EQ(from_config.scopes, (std::vector<std::string>{"openid", "offline"}));
  // Scopes are joined by spaces into one field. Comparing whole maps also rules out extra fields,
  // such as the two URLs.
  const std::map<std::string, std::string> expected = {
      {"client_id", "client-123"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-1"},
      {"scope", "openid offline"}};
  EXPECT_EQ(from_config.form_params(), expected);

  // A scope list that is passed in wins over the config even when empty; leaving it out is what
  // selects openid and offline. The scope field then stays as an empty string instead of being
  // dropped, which keeps the count at four.
  const auto given = OAuthRefreshRequest::from_config(config, "rt-2", std::vector<std::string>{});
  EXPECT_TRUE(given.scopes.empty());
  const auto params = given.form_params();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params.at("scope"), "");
  EXPECT_EQ(params.at("refresh_token"), "rt-2");
}

}  // namespace
}  // namespace runtime
