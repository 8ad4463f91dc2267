#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace support {
class JsonSource;
struct DecodeError;
}  // namespace support

// The `hooks` record of a settings file. It is read, validated and merged with
// the rest of the settings but nothing acts on it: the hook commands that run
// come from the layered configuration, whose `hooks` has another shape.
namespace runtime {

/// One hook of a matcher. Values are kept as written: no member is checked
/// against a set of allowed values and the unit of `timeout` is not fixed.
struct HookEntry {
  std::string type;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::vector<std::string> allowed_env_vars;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::uint32_t> timeout;

  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

/// A selector and the hooks it carries.
struct HookMatcher {
  std::optional<std::string> matcher;
  std::optional<std::string> if_condition;  // JSON key "if"
  std::vector<HookEntry> hooks;

  friend bool operator==(const HookMatcher&, const HookMatcher&) = default;
};

/// One list of matchers per event; the default has every list empty.
struct HookSettings {
  std::vector<HookMatcher> session_start;
  std::vector<HookMatcher> session_end;
  std::vector<HookMatcher> instructions_loaded;
  std::vector<HookMatcher> user_prompt_submit;
  std::vector<HookMatcher> pre_tool_use;
  std::vector<HookMatcher> post_tool_use;
  std::vector<HookMatcher> post_tool_use_failure;
  std::vector<HookMatcher> permission_request;
  std::vector<HookMatcher> permission_denied;
  std::vector<HookMatcher> notification;
  std::vector<HookMatcher> stop;
  std::vector<HookMatcher> stop_failure;
  std::vector<HookMatcher> config_change;
  std::vector<HookMatcher> cwd_changed;
  std::vector<HookMatcher> file_changed;
  std::vector<HookMatcher> subagent_start;
  std::vector<HookMatcher> subagent_stop;
  std::vector<HookMatcher> task_created;
  std::vector<HookMatcher> task_completed;
  std::vector<HookMatcher> teammate_idle;
  std::vector<HookMatcher> pre_compact;
  std::vector<HookMatcher> post_compact;
  std::vector<HookMatcher> worktree_create;
  std::vector<HookMatcher> worktree_remove;
  std::vector<HookMatcher> elicitation;
  std::vector<HookMatcher> elicitation_result;

  friend bool operator==(const HookSettings&, const HookSettings&) = default;
};

/// An event's JSON key and its list in `HookSettings`.
struct HookEventField {
  std::string_view key;
  std::vector<HookMatcher> HookSettings::*list;
};

/// The twenty-six events in field order (the order of the array form).
inline constexpr std::array<HookEventField, 26> kHookSettingsEvents{{
    {"SessionStart", &HookSettings::session_start},
    {"SessionEnd", &HookSettings::session_end},
    {"InstructionsLoaded", &HookSettings::instructions_loaded},
    {"UserPromptSubmit", &HookSettings::user_prompt_submit},
    {"PreToolUse", &HookSettings::pre_tool_use},
    {"PostToolUse", &HookSettings::post_tool_use},
    {"PostToolUseFailure", &HookSettings::post_tool_use_failure},
    {"PermissionRequest", &HookSettings::permission_request},
    {"PermissionDenied", &HookSettings::permission_denied},
    {"Notification", &HookSettings::notification},
    {"Stop", &HookSettings::stop},
    {"StopFailure", &HookSettings::stop_failure},
    {"ConfigChange", &HookSettings::config_change},
    {"CwdChanged", &HookSettings::cwd_changed},
    {"FileChanged", &HookSettings::file_changed},
    {"SubagentStart", &HookSettings::subagent_start},
    {"SubagentStop", &HookSettings::subagent_stop},
    {"TaskCreated", &HookSettings::task_created},
    {"TaskCompleted", &HookSettings::task_completed},
    {"TeammateIdle", &HookSettings::teammate_idle},
    {"PreCompact", &HookSettings::pre_compact},
    {"PostCompact", &HookSettings::post_compact},
    {"WorktreeCreate", &HookSettings::worktree_create},
    {"WorktreeRemove", &HookSettings::worktree_remove},
    {"Elicitation", &HookSettings::elicitation},
    {"ElicitationResult", &HookSettings::elicitation_result},
}};

/// True when at least one event has a matcher.
bool has_any_matcher(const HookSettings& hooks);

// Strict reading with the settings file's rules: unknown keys skipped, a key
// given twice refused, the array form of each record accepted. Each returns
// the decoder's error text on failure.
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, HookEntry& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, HookMatcher& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, HookSettings& out);

}  // namespace runtime
