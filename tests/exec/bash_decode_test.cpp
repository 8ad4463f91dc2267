/*
 * Checks how an already parsed JSON value becomes a BashCommandInput: which keys are read, how
 * null and unknown keys are treated, and the exact message for input that does not fit.
 */
#include "exec/bash.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using runtime::BashCommandInput;
using runtime::FilesystemIsolationMode;

TEST(BashInputTest, ReadsTheSandboxKeysTheSchemaDoesNotOffer) {
  // A null counts as not given, so `run_in_background` ends up empty, and the unknown key `extra`
  // is skipped without an error.
  auto input = support::decode_value<BashCommandInput>(nlohmann::json::parse(R"({
    "command": "ls", "timeout": 5000, "run_in_background": null, "dangerouslyDisableSandbox": false,
    "namespaceRestrictions": true, "isolateNetwork": false, "filesystemMode": "allow-list",
    "allowedMounts": ["/data"], "extra": [1]
  })"));
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->command, "ls");
  EXPECT_EQ(input->timeout, 5000u);
  EXPECT_EQ(input->run_in_background, std::nullopt);
  // Compared with an optional, `false` matches only a value that was given; an absent key would
  // fail here.
  EXPECT_EQ(input->dangerously_disable_sandbox, false);
  EXPECT_EQ(input->namespace_restrictions, true);
  EXPECT_EQ(input->filesystem_mode, FilesystemIsolationMode::AllowList);
  EXPECT_EQ(input->allowed_mounts, std::vector<std::string>{"/data"});
}

TEST(BashInputTest, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // These messages end without a line and column, because a parsed value no longer knows its place
  // in the text.
  const Case cases[] = {
      {"{}", "missing field `command`"},
      {R"({"command":"ls","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command":"ls","timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"command":"ls","filesystemMode":"workspace_only"})",
       "unknown variant `workspace_only`, expected one of `off`, `workspace-only`, `allow-list`"},
      {R"({"command":"ls","isolateNetwork":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["ls"])", "invalid length 1, expected struct BashCommandInput with 9 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto input = support::decode_value<BashCommandInput>(nlohmann::json::parse(c.input));
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message, c.error);
  }
}

}  // namespace
