/*
 * Checks how hook settings are decoded from JSON and what a refusal means for the settings file
 * around them. Records can be written as objects or as arrays in field order, and both forms end
 * up in the same HookSettings. kHookSettingsEvents pairs each event key with a pointer to the
 * member list it fills, which lets the tests walk all lists without naming them. Most tests go
 * through decode_hooks, which expects success, or hooks_error, which expects a refusal.
 */
#include "config/hook_settings.hpp"
#include "config/settings_internal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "config/settings.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// A text that fails to decode is reported together with its error, and an empty record is returned
// so that the caller can go on without touching a failed result.
HookSettings decode_hooks(const std::string& text) {
  auto hooks = support::decode_text<HookSettings>(text);
  EXPECT_TRUE(hooks) << text << ": " << (hooks ? "" : hooks.error().message);
  return hooks ? *hooks : HookSettings{};
}

// The counterpart of decode_hooks. If the text is accepted after all, the empty string returned
// cannot equal an expected message, so the caller's comparison fails too.
std::string hooks_error(const std::string& text) {
  auto hooks = support::decode_text<HookSettings>(text);
  EXPECT_FALSE(hooks) << text;
  return hooks ? std::string() : hooks.error().message;
}

// Adds up the matchers of every list in the table. A total of 1, next to a size of 1 for the
// expected list, shows that no other list was filled.
std::size_t matcher_count(const HookSettings& hooks) {
  std::size_t n = 0;
  for (const auto& e : kHookSettingsEvents) n += (hooks.*e.list).size();
  return n;
}

// Written out independently of the table so that a misspelt or misplaced key
// shows up; the order is the order of the array form.
const char* const kEventNames[] = {
    "SessionStart",
    "SessionEnd",
    "InstructionsLoaded",
    "UserPromptSubmit",
    "PreToolUse",
    "PostToolUse",
    "PostToolUseFailure",
    "PermissionRequest",
    "PermissionDenied",
    "Notification",
    "Stop",
    "StopFailure",
    "ConfigChange",
    "CwdChanged",
    "FileChanged",
    "SubagentStart",
    "SubagentStop",
    "TaskCreated",
    "TaskCompleted",
    "TeammateIdle",
    "PreCompact",
    "PostCompact",
    "WorktreeCreate",
    "WorktreeRemove",
    "Elicitation",
    "ElicitationResult",
};

TEST(HookSettings, EachEventKeyFillsItsOwnList) {
  // Both arrays are indexed with the same i below, so their lengths have to agree before the loop
  // starts.
  ASSERT_EQ(std::size(kEventNames), kHookSettingsEvents.size());
  for (std::size_t i = 0; i < kHookSettingsEvents.size(); ++i) {
    SCOPED_TRACE(kEventNames[i]);
    EXPECT_EQ(kHookSettingsEvents[i].key, kEventNames[i]);
    // Doubled braces are literal ones to fmt. For "Stop" the text is {"Stop":[{"matcher":"m"}]}.
    const HookSettings hooks =
        decode_hooks(fmt::format(R"({{"{}":[{{"matcher":"m"}}]}})", kEventNames[i]));
    ASSERT_EQ((hooks.*kHookSettingsEvents[i].list).size(), 1u);
    EXPECT_EQ(matcher_count(hooks), 1u);
    EXPECT_TRUE(has_any_matcher(hooks));
  }
  EXPECT_FALSE(has_any_matcher(HookSettings{}));
}

TEST(HookSettings, ArrayFormFollowsFieldOrder) {
  std::string text = "[";
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    // Each list holds one matcher named after its event, so a list in the wrong position shows up
    // by its name: the text begins [[{"matcher":"SessionStart"}],[{"matcher":"SessionEnd"}].
    text += fmt::format(R"({}[{{"matcher":"{}"}}])", i ? "," : "", kEventNames[i]);
  }
  const HookSettings hooks = decode_hooks(text + "]");
  for (std::size_t i = 0; i < kHookSettingsEvents.size(); ++i) {
    const auto& list = hooks.*kHookSettingsEvents[i].list;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].matcher, kEventNames[i]);
  }
  // Lists left out at the end take their defaults.
  EXPECT_EQ(decode_hooks(R"([[], [{"matcher":"end"}]])").session_end.size(), 1u);
  EXPECT_EQ(decode_hooks("[]"), HookSettings{});
}

TEST(HookSettings, ReadsMatchersAndEntriesAsWritten) {
  // Keys that the record does not know are skipped whatever their value, and "PreToolUse " with
  // its trailing blank is one of them, so the 7 does no harm. A null matcher or command reads as
  // absent. A header given twice keeps its last value, though a repeated field of a record is
  // refused. The second timeout is the largest that 32 bits hold.
  const HookSettings hooks = decode_hooks(R"({
    "PreToolUse": [{"matcher": "bash", "hooks": [{"type": "command", "command": "echo hi", "timeout": 30}]}],
    "Stop": [{"if": "x > 1", "matcher": null, "note": "ignored", "hooks": [
      {"type": "http", "url": "https://h", "headers": {"A": "1", "A": "2", "B": "3"},
       "allowed_env_vars": ["HOME", "PATH"], "prompt": "p", "model": "m", "timeout": 4294967295,
       "command": null, "extra": {"deep": [1]}}]}],
    "BeforeModel": ["echo hi"],
    "PreToolUse ": 7
  })");
  HookSettings expected;
  // The entry's fields are type, command, url, headers, allowed_env_vars, prompt, model and
  // timeout, in the order its array form uses as well.
  expected.pre_tool_use = {
      HookMatcher{"bash", std::nullopt, {HookEntry{"command", "echo hi", {}, {}, {}, {}, {}, 30}}}};
  expected.stop = {HookMatcher{std::nullopt,
                               "x > 1",
                               {HookEntry{"http",
                                          std::nullopt,
                                          "https://h",
                                          {{"A", "2"}, {"B", "3"}},
                                          {"HOME", "PATH"},
                                          "p",
                                          "m",
                                          4294967295u}}}};
  EXPECT_EQ(hooks, expected);
}

TEST(HookSettings, RecordsAlsoReadFromArrays) {
  struct Case {
    const char* name;
    std::string text;
    HookMatcher expected;
  };
  // A matcher's array is its matcher, its condition and its entries. Fields left out at the end
  // take their defaults, while null holds a place for one that is skipped. An entry can be cut
  // down to its type but no further.
  const Case cases[] = {
      {"matcher without condition or entries", R"(["bash", null, []])",
       HookMatcher{"bash", {}, {}}},
      {"matcher cut short", R"(["bash"])", HookMatcher{"bash", {}, {}}},
      {"entry with its type only", R"([null, null, [["prompt"]]])",
       HookMatcher{{}, {}, {HookEntry{"prompt", {}, {}, {}, {}, {}, {}, {}}}}},
      {"entry in full", R"([null, "c", [["http", null, "u", {"K": "v"}, ["E"], "p", "m", 9]]])",
       HookMatcher{{}, "c", {HookEntry{"http", {}, "u", {{"K", "v"}}, {"E"}, "p", "m", 9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's text is the only element of the list, so exactly one matcher has to come out.
    const HookSettings hooks = decode_hooks(R"({"Notification": [)" + c.text + "]}");
    ASSERT_EQ(hooks.notification.size(), 1u);
    EXPECT_EQ(hooks.notification[0], c.expected);
  }
}

TEST(HookSettings, RefusesWhatTheRecordDoesNotAllow) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Messages are compared in full, position included, and the column is where reading had got to.
  // In {"Stop":null} that is column 12, the last letter of null. A missing field is noticed only
  // at the closing brace of its object, column 34 in the first row, and a duplicate at the end of
  // the second key. Null is fine for an optional text but not for a list or a map.
  const Case cases[] = {
      {"entry without type", R"({"Stop":[{"hooks":[{"command":"x"}]}]})",
       "missing field `type` at line 1 column 34"},
      {"type not a text", R"({"Stop":[{"hooks":[{"type":1}]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {"key given twice in an entry",
       R"({"Stop":[{"hooks":[{"type":"a","command":"x","command":"y"}]}]})",
       "duplicate field `command` at line 1 column 54"},
      {"key given twice in a matcher", R"({"Stop":[{"matcher":"a","matcher":"b"}]})",
       "duplicate field `matcher` at line 1 column 33"},
      {"event given twice", R"({"Stop":[],"Stop":[]})",
       "duplicate field `Stop` at line 1 column 17"},
      {"negative timeout", R"({"Stop":[{"hooks":[{"type":"a","timeout":-1}]}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {"timeout past 32 bits", R"({"Stop":[{"hooks":[{"type":"a","timeout":4294967296}]}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {"fractional timeout", R"({"Stop":[{"hooks":[{"type":"a","timeout":1.5}]}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 44"},
      {"null entry list", R"({"Stop":[{"hooks":null}]})",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {"null headers", R"({"Stop":[{"hooks":[{"type":"a","headers":null}]}]})",
       "invalid type: null, expected a map at line 1 column 45"},
      {"header not a text", R"({"Stop":[{"hooks":[{"type":"a","headers":{"A":1}}]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      {"null allowed_env_vars", R"({"Stop":[{"hooks":[{"type":"a","allowed_env_vars":null}]}]})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {"null event list", R"({"Stop":null})",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {"null record", "null",
       "invalid type: null, expected struct HookSettings at line 1 column 4"},
      {"command texts of the layered configuration", R"({"PreToolUse":["echo hi"]})",
       "invalid type: string \"echo hi\", expected struct HookMatcher at line 1 column 24"},
      {"entry array without its type", R"({"Stop":[[null,null,[[]]]]})",
       "invalid length 0, expected struct HookEntry with 8 elements at line 1 column 23"},
      {"matcher array too long", R"({"Stop":[[null,null,[],1]]})",
       "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hooks_error(c.text), c.error);
  }
}

// A refused hook record takes the rest of its settings file down with it.
TEST(HookSettings, RefusedHooksVoidTheWholeSettingsFile) {
  auto dir = support::TempDir::create("tarvik-hooks");
  ASSERT_TRUE(dir);
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", (dir->path() / "config").string())
      .set("HOME", dir->path().string());
  const fs::path file = dir->path() / "settings.json";
  ASSERT_TRUE(support::write_file_atomic(
      file, R"({"model":"m","hooks":{"PreToolUse":[{"hooks":[{"command":"echo"}]}]}})"));
  // The file is valid JSON and its model is fine, yet the result equals plain defaults. The caller
  // gets no error, only settings without the model.
  EXPECT_EQ(load_settings_file(file), Settings{});
  // The entry now has its type, and the model survives. It has no command, which the record
  // accepts even for the type "command".
  ASSERT_TRUE(support::write_file_atomic(
      file,
      R"({"model":"m","hooks":{"PreToolUse":[{"matcher":"bash","hooks":[{"type":"command"}]}]}})"));
  const Settings read = load_settings_file(file);
  EXPECT_EQ(read.model, "m");
  EXPECT_EQ(read.hooks.pre_tool_use.size(), 1u);
}

}  // namespace
}  // namespace runtime
