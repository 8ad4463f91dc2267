#include "engine/output_masking.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/environment.hpp"

namespace runtime {
namespace {

// Masking reads the credential variables; a developer's or CI's own token must
// not leak into the expectations.
class OutputMaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view name : sensitive_env_vars()) env_.unset(std::string(name));
  }
  EnvOverride env_;
};

TEST_F(OutputMaskingTest, TableHoldsNineteenPatternsInOrder) {
  const auto& patterns = secret_patterns();
  ASSERT_EQ(patterns.size(), 19u);
  EXPECT_EQ(patterns.front().label, "OpenAI API key");
  EXPECT_EQ(patterns.back().label, "Database URL with password");
  EXPECT_EQ(&patterns, &secret_patterns());
  EXPECT_EQ(sensitive_env_vars().size(), 17u);
}

TEST_F(OutputMaskingTest, EachFormatIsMasked) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string b64_40 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIz";
  const Case cases[] = {
      {"openai", "key sk-abcdefghij0123456789XYZ end", "key [REDACTED] end"},
      {"ardent labs (taken by the first pattern)", "sk-ant-api03-abcdefghijklmnopqrst", "[REDACTED]"},
      {"own key", "id qx_abcdefgh12345678, ok", "id [REDACTED], ok"},
      {"github personal", "ghp_" + std::string(36, 'a') + " x", "[REDACTED] x"},
      {"github server", "ghs_" + std::string(40, 'B'), "[REDACTED]"},
      {"github fine-grained", "github_pat_" + std::string(40, '_') + "Z", "[REDACTED]"},
      {"aws access key: exactly 16 after the prefix", "AKIAIOSFODNN7EXAMPLEXX", "[REDACTED]XX"},
      {"aws secret, key name goes too", "AWS_SECRET_ACCESS_KEY = " + b64_40 + "!", "[REDACTED]!"},
      {"google", "AIza" + std::string(35, '-') + ";", "[REDACTED];"},
      {"slack", "xoxb-1234567890-abcdef", "[REDACTED]"},
      {"stripe live", "sk_live_" + std::string(24, '9'), "[REDACTED]"},
      {"stripe restricted test", "rk_test_" + std::string(20, 'x'), "[REDACTED]"},
      {"twilio", "SK" + hex32 + "X", "[REDACTED]X"},
      {"sendgrid", "SG." + std::string(22, 'a') + "." + std::string(43, 'b'), "[REDACTED]"},
      {"mailgun", "key-" + hex32, "[REDACTED]"},
      {"jwt", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-9 end", "t=[REDACTED] end"},
      {"bearer, any case, padding kept in the match", "Authorization: BEARER abc.def~ghi+/==;",
       "Authorization: [REDACTED];"},
      {"bearer after a no-break space", "bearer\u00A0abcdef", "[REDACTED]"},
      {"private key: only the marker line", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n", "[REDACTED]\nMHcCAQEE\n"},
      {"plain private key marker", "-----BEGIN PRIVATE KEY-----", "[REDACTED]"},
      {"hex secret with quotes", "password = \"" + hex32 + "\";", "[REDACTED];"},
      {"hex secret, case-insensitive digits", "API-KEY:" + std::string(32, 'F'), "[REDACTED]"},
      {"base64 secret", "token: '" + b64_40 + "==' rest", "[REDACTED] rest"},
      {"database url keeps the host", "postgres://admin:s3cr3t@db.example.com:5432/app",
       "[REDACTED]db.example.com:5432/app"},
      {"database url, any case", "REDIS://u:p@h", "[REDACTED]h"},
      {"bytes that are not UTF-8 around a key", "\xFF sk-abcdefghij0123456789XYZ\xFE", "\xFF [REDACTED]\xFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = mask_tool_output(c.input);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.env_hits, 0u);
    // The masking paths' pre-test lets no format through, keyword or not.
    EXPECT_TRUE(may_need_masking(c.input));
  }
}

TEST_F(OutputMaskingTest, MayNeedMaskingOnlyWhereMaskingChangesNothing) {
  env_.set("SLACK_TOKEN", "plainvalue42");
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {"The build finished in 3 seconds.", false},
      {"SKIP the SKY step", false},
      {"value plainvalue42 here", true},  // a credential variable's value
      {"plainvalue4", false},
      {"apikey=0123456789abcdef0123456789abcdef", true},
      // KELVIN SIGN matches k in a case-blind pattern.
      {"to\u212Aen=0123456789abcdef0123456789abcdef", true},
      {std::string(3 * 65536 + 7, 'x') + "REDIS://", true},
      {std::string(65536 - 3, 'x') + "github_pat_", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(may_need_masking(c.text), c.expected);
    // Where it answers no, masking indeed changes nothing.
    if (!c.expected) {
      EXPECT_EQ(mask_tool_output(c.text).text, c.text);
    }
  }
  EXPECT_EQ(mask_tool_output("to\u212Aen=0123456789abcdef0123456789abcdef").text, "[REDACTED]");
}

TEST_F(OutputMaskingTest, NearMissesStayUntouched) {
  const std::string cases[] = {
      "plain prose about a secret meeting and a token gesture",
      "sk-" + std::string(19, 'a'),                // one short of the key length
      "AKIA" + std::string(15, 'B'),               // one short
      "ghp_" + std::string(35, 'a'),               // one short
      "qx_usr_" + std::string(48, 'a'),            // server API keys are not the account key
      "key-0123456789ABCDEF0123456789ABCDEF",      // upper-case hex
      "postgres://user@host/db",                   // no password
      "mysql://'u:p'@host",                        // quotes end the user part
      "password = 0123456789abcdef",               // too short for either secret form
      "-----BEGIN OPENSSH PRIVATE KEY-----",       // not one of the listed variants
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto out = mask_tool_output(text);
    EXPECT_EQ(out.text, text);
    EXPECT_EQ(out.pattern_hits, 0u);
  }
}

TEST_F(OutputMaskingTest, HitsCountPatternsAppliedWhileTheMarkerIsPresent) {
  // The key matches the first pattern; every pattern from there on sees the
  // marker, so the count is the table size, not the number of matches.
  auto one = mask_tool_output("use sk-abcdefghij0123456789XYZ please");
  EXPECT_EQ(one.text, "use [REDACTED] please");
  EXPECT_EQ(one.pattern_hits, 19u);
  EXPECT_EQ(one.env_hits, 0u);

  // A match only at the last pattern counts once.
  EXPECT_EQ(mask_tool_output("mongodb://u:p@h").pattern_hits, 1u);

  // Text already masked earlier counts for every pattern and stays equal.
  auto again = mask_tool_output("[REDACTED]");
  EXPECT_EQ(again.text, "[REDACTED]");
  EXPECT_EQ(again.pattern_hits, 19u);
}

TEST_F(OutputMaskingTest, UnchangedTextIsHandedBackWithoutCopy) {
  std::string text(4096, 'x');
  const char* buffer = text.data();
  auto out = mask_tool_output(std::move(text));
  EXPECT_EQ(out.text.data(), buffer);
  EXPECT_EQ(out.pattern_hits + out.env_hits, 0u);

  auto empty = mask_tool_output("");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.pattern_hits + empty.env_hits, 0u);
}

TEST_F(OutputMaskingTest, CredentialVariablesAreMaskedByName) {
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string input;
    std::string expected;
    std::uint32_t env_hits;
  };
  const Case cases[] = {
      {"every occurrence, counted once", "GITHUB_TOKEN", "abcdef123456", "a abcdef123456 b abcdef123456",
       "a [REDACTED:GITHUB_TOKEN] b [REDACTED:GITHUB_TOKEN]", 1},
      {"seven bytes are too short", "GITHUB_TOKEN", "abc1234", "x abc1234 y", "x abc1234 y", 0},
      {"eight bytes are enough", "DATABASE_URL", "abcd1234", "x abcd1234 y", "x [REDACTED:DATABASE_URL] y", 1},
      {"not valid UTF-8 is skipped", "SLACK_TOKEN", "abcdefgh\xFF", "abcdefgh\xFF", "abcdefgh\xFF", 0},
      {"value not in the text", "MONGO_URI", "mongo-secret", "nothing here", "nothing here", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride env;
    env.set(c.variable, c.value);
    const auto out = mask_tool_output(c.input);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.env_hits, c.env_hits);
    EXPECT_EQ(out.pattern_hits, 0u);
  }
}

TEST_F(OutputMaskingTest, VariablesApplyInListOrderAfterPatterns) {
  EnvOverride env;
  // TARVIK_API_KEY comes first in the list and takes the text that holds the
  // shorter GITHUB_TOKEN value, which is then no longer found.
  env.set("TARVIK_API_KEY", "abcdefgh-long").set("GITHUB_TOKEN", "abcdefgh");
  auto out = mask_tool_output("v=abcdefgh-long");
  EXPECT_EQ(out.text, "v=[REDACTED:TARVIK_API_KEY]");
  EXPECT_EQ(out.env_hits, 1u);

  // A value a pattern already replaced is gone before the variables run.
  env.set("OPENAI_API_KEY", "sk-abcdefghij0123456789XYZ");
  auto masked = mask_tool_output("k=sk-abcdefghij0123456789XYZ");
  EXPECT_EQ(masked.text, "k=[REDACTED]");
  EXPECT_EQ(masked.env_hits, 0u);
  EXPECT_EQ(masked.pattern_hits, 19u);
}

TEST_F(OutputMaskingTest, LikelyContainsSecrets) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"", false},
      {"The build finished in 3 seconds.", false},
      {"PASSWORD=hunter2", true},
      {"Authorization: Bearer x", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"API-KEY", true},
      {"SK_live", true},
      {"akia", true},
      {"GHS_x", true},
      {"EYJhbG", true},
      {"AIza" + std::string(35, 'a'), false},  // masked, but has no marker
      // Large texts are looked at a window at a time: a marker across any
      // window's end, or at the very end, is still seen.
      {std::string(65536 - 5, 'x') + "Private Key", true},
      {std::string(65536 - 1, 'x') + "TOKEN", true},
      {std::string(3 * 65536 + 7, 'x') + "sk-", true},
      {std::string(3 * 65536 + 7, 'x') + "sk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(likely_contains_secrets(c.text), c.expected);
  }
}

}  // namespace
}  // namespace runtime
