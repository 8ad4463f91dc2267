/*
 * Exercises the helpers behind account sign-in: choosing service addresses from the environment,
 * reading a refresh cookie, refusing plain http, and reading tokens and numbers from loosely typed
 * JSON. Most tests walk a table of named rows, and SCOPED_TRACE puts the row's name into a
 * failure. The one exchange attempted is expected to be refused, so no account server is needed.
 */
#include "api/account_service.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account_credential.hpp"
#include "api/account_status.hpp"
#include "config/environment.hpp"

namespace api {
namespace {

using nlohmann::json;

TEST(AccountService, BaseAddresses) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    std::string expected;
  };
  // Slashes are stripped before the check for an empty value, which is why "/" ends up as the
  // default. In the last row the slash is followed by a space, so it is not trailing and both
  // stay.
  const Case cases[] = {
      {"unset: the https default", std::nullopt, "https://account.tarvik.dev"},
      {"trailing slashes removed", "http://127.0.0.1:9//", "http://127.0.0.1:9"},
      {"one slash: default", "/", "https://account.tarvik.dev"},
      {"empty: default", "", "https://account.tarvik.dev"},
      {"trailing spaces kept", "https://a.example/ ", "https://a.example/ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::EnvOverride env;
    // The explicit unset keeps a value from the surrounding environment out of the row that tests
    // the default.
    if (c.auth) env.set("TARVIK_AUTH_URL", *c.auth); else env.unset("TARVIK_AUTH_URL");
    EXPECT_EQ(account_auth_base_url(), c.expected);
  }
  runtime::EnvOverride env;
  env.unset("TARVIK_BILLING_URL").set("TARVIK_ACCOUNT_API_URL", "https://other.example/api/");
  EXPECT_EQ(account_api_base_url(), "https://other.example/api");
  // The billing default is the API default, not the overridden API base.
  EXPECT_EQ(account_billing_base_url(), "https://api.tarvik.dev/api");
}

TEST(AccountService, RefreshCookieFromSetCookieHeaders) {
  struct Case {
    const char* name;
    support::HttpHeaders headers;
    std::optional<std::string> expected;
  };
  // Header names match in any case, and a value ends at a semicolon or comma. An escape stands for
  // a code point, so %E9 becomes the two UTF-8 bytes C3 A9, yet those same bytes sent raw make the
  // cookie unusable. Decoded line breaks are refused, since they could otherwise split a header
  // the value is later placed in.
  const Case cases[] = {
      {"second header carries it",
       {{"Set-Cookie", "other=1; Path=/"}, {"set-cookie", "_h2p_xinzq_dutubwc=abc; Path=/; HttpOnly"}},
       "abc"},
      {"not at the start", {{"set-cookie", "x=1, _h2p_xinzq_dutubwc=v2,y=2"}}, "v2"},
      {"escapes decoded", {{"set-cookie", "_h2p_xinzq_dutubwc=a%3Db%3d"}}, "a=b="},
      {"%E9 is U+00E9", {{"set-cookie", "_h2p_xinzq_dutubwc=caf%E9"}}, "caf\xc3\xa9"},
      {"bad escapes kept", {{"set-cookie", "_h2p_xinzq_dutubwc=a%zzb%4"}}, "a%zzb%4"},
      {"byte above 0x7E: skipped", {{"set-cookie", "_h2p_xinzq_dutubwc=caf\xc3\xa9"}}, std::nullopt},
      {"empty value: next header", {{"set-cookie", "_h2p_xinzq_dutubwc=; Path=/"}, {"set-cookie", "_h2p_xinzq_dutubwc=z"}}, "z"},
      {"decodes to CR LF: refused", {{"set-cookie", "_h2p_xinzq_dutubwc=a%0D%0AX-Evil:%201"}}, std::nullopt},
      {"no cookie", {{"content-type", "application/json"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_refresh_cookie(c.headers), c.expected);
  }
}

// A true result means refusal. Loopback is recognised as an IPv4 address, a bracketed IPv6 address
// or the name localhost, each here with a port.
TEST(AccountService, PlainHttpIsRefusedExceptToLoopback) {
  EXPECT_TRUE(refuse_plain_http("http://account.example.com/v2/auth/refresh"));
  EXPECT_FALSE(refuse_plain_http("https://account.example.com/v2/auth/refresh"));
  for (const char* loopback : {"http://127.0.0.1:8/x", "http://[::1]:8/x", "http://localhost:8/x"}) {
    EXPECT_FALSE(refuse_plain_http(loopback)) << loopback;
  }
  // Refused before anything is sent: the host does not exist.
  auto refused = account_exchange("http://account.invalid", "/v2/auth/refresh", "{}", "JWT refresh");
  ASSERT_FALSE(refused);
  // The message names only the host, without the scheme or path.
  EXPECT_EQ(refused.error().message,
            "refusing to talk to the account service over plain http at account.invalid; use an https URL");
}

TEST(AccountCredential, PickI64) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    json node;
    std::optional<std::int64_t> expected;
  };
  // Keys are tried in the order given, and an unusable value moves on to the next. The number 1.5
  // is cut to 1, but the string "1.5" is skipped, so b supplies 7. The large value is 2^64 - 1,
  // which fits only an unsigned type and is clamped to the int64 maximum.
  const Case cases[] = {
      {"integer", {{"a", 5}}, 5},
      {"fraction truncated", {{"a", 1.5}}, 1},
      {"negative fraction toward zero", {{"a", -1.5}}, -1},
      {"above the range saturates", {{"a", 18446744073709551615ULL}}, max},
      {"digit string", {{"a", " +42 "}}, 42},
      {"fraction string skipped, next key", {{"a", "1.5"}, {"b", 7}}, 7},
      {"nothing", {{"c", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_i64(c.node, {"a", "b"}), c.expected);
  }
}

TEST(AccountCredential, TokenExtraction) {
  auto token = extract_tarvik_account_token(
      json{{"tarVik", {{"accessToken", "  tok  "}, {"expiresAt", "1700"}, {"userEmail", " b@x "}}}}, "a@x", "c");
  ASSERT_TRUE(token);
  // Values in the nested object win over the arguments: its email, trimmed to b@x, replaces a@x.
  // The expiry string "1700" is read as a number, and "c" is passed through.
  EXPECT_EQ(*token, (TarvikAccountToken{1700, "tok", "c", "b@x"}));

  // An empty tarVik object: the top level is the node for everything.
  token = extract_tarvik_account_token(json{{"tarVik", json::object()}, {"access_token", "top"}, {"expires_at", 9}},
                                       "a@x", std::nullopt);
  ASSERT_TRUE(token);
  // With no email in the JSON, the argument a@x fills in.
  EXPECT_EQ(*token, (TarvikAccountToken{9, "top", std::nullopt, "a@x"}));

  const auto before = now_ms();
  token = extract_tarvik_account_token(json{{"accessToken", "t"}, {"expiresIn", 3600}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(token && token->expires_at_ms);
  // A lifetime in seconds becomes an absolute time in milliseconds, 3600 giving now + 3,600,000.
  // The function reads the clock itself, so the result is bracketed by readings taken before and
  // after the call.
  EXPECT_GE(*token->expires_at_ms, before + 3'600'000);
  EXPECT_LE(*token->expires_at_ms, now_ms() + 3'600'000);

  // Without an access token there is no result, even though the email and "c" were supplied.
  EXPECT_FALSE(extract_tarvik_account_token(json{{"session", "s"}}, "a@x", "c"));
}

TEST(AccountCredential, StartupRefreshRule) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    TarvikAccountCredential credential;
    bool refresh;
  };
  // A refresh needs a cookie, the "k" here, and then one reason: no expiry, under 60,000 ms left,
  // or a token without exactly three dotted parts. With now at 1,000,000, an expiry of 1,060,000
  // is still fresh and 1,059,999 is not. The rows with two and four parts have 600,000 ms left, so
  // only the token's shape can trigger them.
  const Case cases[] = {
      {"60,000 ms left: fresh", {now + 60'000, "a.b.c", "TARVIK_AUTH_TOKEN", "k", std::nullopt, false}, false},
      {"59,999 ms left", {now + 59'999, "a.b.c", "TARVIK_AUTH_TOKEN", "k", std::nullopt, false}, true},
      {"two parts", {now + 600'000, "a.b", "TARVIK_AUTH_TOKEN", "k", std::nullopt, false}, true},
      {"four parts", {now + 600'000, "a.b.c.d", "TARVIK_AUTH_TOKEN", "k", std::nullopt, false}, true},
      {"no expiry", {std::nullopt, "a.b.c", "TARVIK_AUTH_TOKEN", "k", std::nullopt, false}, true},
      {"no cookie", {now - 1, "a.b.c", "TARVIK_AUTH_TOKEN", std::nullopt, std::nullopt, false}, false},
      {"API key", {std::nullopt, "key", "TARVIK_API_KEY", std::nullopt, std::nullopt, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startup_refresh_needed(c.credential, now), c.refresh);
  }
}

// Strings are trimmed and parsed, text that is no number gives way to the next key, and a boolean
// does not count as 1.
TEST(AccountStatus, PickF64) {
  EXPECT_EQ(pick_f64(json{{"credits", " 42.5 "}}, {"credits"}), 42.5);
  EXPECT_EQ(pick_f64(json{{"a", "x"}, {"b", 3}}, {"a", "b"}), 3.0);
  EXPECT_EQ(pick_f64(json{{"a", true}}, {"a"}), std::nullopt);
}

}  // namespace
}  // namespace api
