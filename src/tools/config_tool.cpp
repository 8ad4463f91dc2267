/*
 * Reads or changes one named setting for a tool call, with a fixed table giving its file, its
 * place in the JSON, its type and its permitted values. The call finds the table row, resolves the
 * file and parses it whole. Without a value it reports what is stored; with one it converts and
 * checks the value, puts it into the parsed object and writes the whole object back. Sets share
 * one mutex, held from before the read until after the write. An unknown setting name yields a
 * normal reply with `success` false, while a blank name, a refused value or an I/O failure is a
 * tool error.
 */
#include "tools/config_tool.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

// Boolean settings also accept the words true and false; String settings turn a bool into its
// word. See normalize_value.
enum class SettingKind { Boolean, String };
// User settings live in `settings.json` in the config home, ProjectLocal ones in
// `.tarvik/settings.local.json` under the working directory.
enum class SettingScope { User, ProjectLocal };

// `name` is what the caller types and is matched whole, never split at dots; `keys` is the route
// through the JSON. For `permissions.defaultMode` the route is `permissions`, then `defaultMode`,
// with depth 2.
struct SettingSpec {
  std::string_view name;
  std::array<std::string_view, 2> keys;
  std::size_t depth;  // how many of `keys` lead to the value
  SettingKind kind;
  SettingScope scope;
  std::span<const std::string_view> options;  // empty: any value

  // Cuts off the unused second key of a depth 1 row. The span points into this row, so the row
  // must outlive it, as those of kSettings do.
  std::span<const std::string_view> path() const { return {keys.data(), depth}; }
};

constexpr std::string_view kEditorModes[] = {"default", "vim", "emacs"};
constexpr std::string_view kTeammateModes[] = {"tmux", "in-process", "auto"};
constexpr std::string_view kPermissionModes[] = {"default", "plan", "acceptEdits", "dontAsk", "auto"};

using K = SettingKind;
using S = SettingScope;
// A new row needs a depth equal to the number of keys it lists, and a name of its own, because
// find_setting stops at the first match.
constexpr SettingSpec kSettings[] = {
    {"theme", {"theme"}, 1, K::String, S::User, {}},
    {"model", {"model"}, 1, K::String, S::ProjectLocal, {}},
    {"verbose", {"verbose"}, 1, K::Boolean, S::User, {}},
    {"language", {"language"}, 1, K::String, S::ProjectLocal, {}},
    {"editorMode", {"editorMode"}, 1, K::String, S::User, kEditorModes},
    {"teammateMode", {"teammateMode"}, 1, K::String, S::User, kTeammateModes},
    {"autoDreamEnabled", {"autoDreamEnabled"}, 1, K::Boolean, S::ProjectLocal, {}},
    {"showTurnDuration", {"showTurnDuration"}, 1, K::Boolean, S::User, {}},
    {"autoMemoryEnabled", {"autoMemoryEnabled"}, 1, K::Boolean, S::ProjectLocal, {}},
    {"autoCompactEnabled", {"autoCompactEnabled"}, 1, K::Boolean, S::User, {}},
    {"todoFeatureEnabled", {"todoFeatureEnabled"}, 1, K::Boolean, S::User, {}},
    {"preferredNotifChannel", {"preferredNotifChannel"}, 1, K::String, S::User, {}},
    {"alwaysThinkingEnabled", {"alwaysThinkingEnabled"}, 1, K::Boolean, S::ProjectLocal, {}},
    {"permissions.defaultMode", {"permissions", "defaultMode"}, 2, K::String, S::ProjectLocal, kPermissionModes},
    {"fileCheckpointingEnabled", {"fileCheckpointingEnabled"}, 1, K::Boolean, S::User, {}},
    {"terminalProgressBarEnabled", {"terminalProgressBarEnabled"}, 1, K::Boolean, S::User, {}},
};

// Two tool calls of one turn may change the same file at once; without this
// the second read-modify-write would drop the first one's change.
std::mutex& settings_write_mutex() {
  // One mutex serves both settings files, so sets to different files also wait for each other.
  static std::mutex mutex;
  return mutex;
}

const SettingSpec* find_setting(std::string_view name) {
  for (const auto& spec : kSettings) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A settings file the tool reads and writes: the user's own, or the
// workspace's local one, reached beneath the working directory at each use
// so that a `.tarvik` linking out of it is refused rather than written
// through.
struct SettingsFile {
  std::filesystem::path path;
  std::optional<support::Beneath> workspace;
};

// Opens the workspace handle once per call and hands it over in the result, so a set reads and
// writes through the same handle. An empty `workspace` marks the user's own file, which is reached
// by plain path.
tl::expected<SettingsFile, std::string> settings_file(const SettingSpec& spec) {
  // The working directory is looked up for every setting, so a broken one is
  // reported the same way whichever file the setting lives in.
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(io_to_string(cwd.error()));
  if (spec.scope == SettingScope::ProjectLocal) {
    auto workspace = support::Beneath::open(*cwd);
    if (!workspace) return tl::make_unexpected(workspace.error().message);
    return SettingsFile{*cwd / ".tarvik" / "settings.local.json", std::move(*workspace)};
  }
  auto home = runtime::current_config_home();
  if (!home) return tl::make_unexpected(std::string("neither HOME nor USERPROFILE is set"));
  return SettingsFile{*home / "settings.json", std::nullopt};
}

std::string read_error_text(const support::IoError& error) {
  // Tested before the general case so that this code is not looked up as a system error number.
  // Code 0 has no system text either, so it falls through to the message.
  if (error.code == support::kLeavesFolder) return error.message;
  if (error.code != 0) return io_to_string(std::error_code(error.code, std::system_category()));
  return error.message;
}

// Gives back an object or an error, which lets the callers index the result by key without
// checking its type.
tl::expected<nlohmann::json, std::string> read_settings_object(const SettingsFile& file) {
  auto bytes = file.workspace ? file.workspace->read(file.path) : support::read_regular_file(file.path);
  if (!bytes) return tl::make_unexpected(read_error_text(bytes.error()));
  // A read that yields no text counts as an empty object, as does a blank file below: a get then
  // reports null, and a set starts a new object.
  if (!*bytes) return nlohmann::json::object();
  const std::string& text = **bytes;
  if (!support::is_valid_utf8(text)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  if (support::trim_unicode(text).empty()) return nlohmann::json::object();
  auto parsed = support::decode_text<nlohmann::json>(text);
  if (!parsed) return tl::make_unexpected(std::move(parsed.error().message));
  if (!parsed->is_object()) return tl::make_unexpected(std::string("config file must contain a JSON object"));
  return std::move(*parsed);
}

// Turns the caller's value into the JSON to be stored. For a Boolean setting " TRUE " becomes
// true, while "yes" or a value that is neither bool nor string is refused.
tl::expected<nlohmann::json, std::string> normalize_value(const SettingSpec& spec, const ConfigValue& value) {
  constexpr std::string_view kNeedsBoolean = "setting requires true or false";
  if (spec.kind == SettingKind::Boolean) {
    if (const bool* flag = std::get_if<bool>(&value.value)) return nlohmann::json(*flag);
    if (const std::string* text = std::get_if<std::string>(&value.value)) {
      const std::string word = support::ascii_lower(support::trim_unicode(*text));
      if (word == "true") return nlohmann::json(true);
      if (word == "false") return nlohmann::json(false);
    }
    return tl::make_unexpected(std::string(kNeedsBoolean));
  }
  // Strings are kept exactly as given, neither trimmed nor lowercased, so "Vim" does not match the
  // option "vim".
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        // A bare true given for `language` is stored as the string "true", keeping the setting's
        // type.
        if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return nlohmann::json(v);
      },
      value.value);
}

// Expects the output of normalize_value. Setting `editorMode` to "nano" gives: Invalid value
// "nano". Options: default, vim, emacs.
tl::expected<void, std::string> check_options(const SettingSpec& spec, const nlohmann::json& value) {
  if (spec.options.empty()) return {};
  // Must come before get_ref, which throws when the JSON value is not a string.
  if (!value.is_string()) return tl::make_unexpected(std::string("setting requires a string value"));
  const auto& text = value.get_ref<const std::string&>();
  for (const auto option : spec.options) {
    if (option == text) return {};
  }
  return tl::make_unexpected(fmt::format("Invalid value \"{}\". Options: {}", text, fmt::join(spec.options, ", ")));
}

nlohmann::ordered_json as_ordered(const std::optional<nlohmann::json>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

// run_config fills this with designated initializers, which C++ requires in declaration order, so
// reordering the fields breaks those calls.
struct ConfigOutput {
  bool success = false;
  std::optional<std::string> operation;
  std::optional<std::string> setting;
  std::optional<nlohmann::json> value;
  std::optional<nlohmann::json> previous_value;
  std::optional<nlohmann::json> new_value;
  std::optional<std::string> error;
};

// Unset fields are written as null rather than left out, so each reply has the same keys. The
// ordered JSON type keeps them in the order assigned here.
std::string render(const ConfigOutput& out) {
  const auto text = [](const std::optional<std::string>& s) -> nlohmann::ordered_json {
    if (!s) return nullptr;
    return *s;
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["success"] = out.success;
  json["operation"] = text(out.operation);
  json["setting"] = text(out.setting);
  json["value"] = as_ordered(out.value);
  json["previousValue"] = as_ordered(out.previous_value);
  json["newValue"] = as_ordered(out.new_value);
  json["error"] = text(out.error);
  return to_pretty_json(json);
}

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

}  // namespace

// Returns a copy, so a later change to `root` does not alter it. Nothing is returned when a key is
// missing or a step meets a non-object; a stored null is returned as a JSON null. An empty path
// gives the root itself.
std::optional<nlohmann::json> get_nested_value(const nlohmann::json& root, std::span<const std::string_view> path) {
  const nlohmann::json* at = &root;
  for (const auto key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

// `path` must not be empty, since its last key is used unconditionally, and `root` should be an
// object. Other members along the way are kept: setting `permissions.defaultMode` leaves the rest
// of `permissions` alone.
void set_nested_value(nlohmann::json& root, std::span<const std::string_view> path, nlohmann::json value) {
  nlohmann::json* at = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    nlohmann::json& member = (*at)[std::string(path[i])];
    // Indexing creates a missing member as null, which becomes an object here. A scalar or array
    // in the way is replaced too, as it cannot hold the next key.
    if (!member.is_object()) member = nlohmann::json::object();
    at = &member;
  }
  (*at)[std::string(path.back())] = std::move(value);
}

tl::expected<void, std::string> write_json_object(const std::filesystem::path& file, const nlohmann::json& object) {
  // A bare file name has no parent to create. Directories that already exist are not an error.
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return tl::make_unexpected(io_to_string(ec));
  }
  // A crash half-way through an in-place rewrite would lose the user's
  // settings, so the new text goes to a temp file renamed over the old one.
  auto written = support::write_file_atomic(file, to_pretty_json(object), {.mode = std::nullopt, .create_parents = false});
  if (!written) return tl::make_unexpected(io_to_string(written.error()));
  return {};
}

namespace {

tl::expected<void, std::string> write_settings_file(const SettingsFile& file, const nlohmann::json& object) {
  // The workspace file is written through its handle, not by plain path, so the write is held to
  // the working directory just as the read was.
  if (!file.workspace) return write_json_object(file.path, object);
  auto written = file.workspace->write_atomic(file.path, to_pretty_json(object), {.mode = std::nullopt});
  if (!written) return tl::make_unexpected(read_error_text(written.error()));
  return {};
}

}  // namespace

runtime::ToolOutcome run_config(ConfigInput input) {
  const std::string name(support::trim_unicode(input.setting));
  if (name.empty()) return fail("setting must not be empty");
  const SettingSpec* spec = find_setting(name);
  if (!spec) return render({.success = false, .error = fmt::format("Unknown setting: \"{}\"", name)});

  auto file = settings_file(*spec);
  if (!file) return fail(std::move(file.error()));

  // Taken only for a set, and before the read, so the object being changed cannot be stale by the
  // time it is written. It is held until the function returns. A get does not wait, because files
  // are replaced whole.
  std::unique_lock<std::mutex> lock(settings_write_mutex(), std::defer_lock);
  if (input.value) lock.lock();

  auto root = read_settings_object(*file);
  if (!root) return fail(std::move(root.error()));

  if (!input.value) {
    return render({.success = true,
                   .operation = "get",
                   .setting = name,
                   .value = get_nested_value(*root, spec->path()).value_or(nullptr)});
  }

  // The file has already been read here, so an unreadable or malformed one is reported ahead of a
  // bad value, and a refused value leaves it untouched.
  auto value = normalize_value(*spec, *input.value);
  if (!value) return fail(std::move(value.error()));
  if (auto allowed = check_options(*spec, *value); !allowed) return fail(std::move(allowed.error()));

  // Must be taken before set_nested_value overwrites it. When the setting was absent it stays
  // empty and `previousValue` is shown as null.
  auto previous = get_nested_value(*root, spec->path());
  set_nested_value(*root, spec->path(), *value);
  if (auto written = write_settings_file(*file, *root); !written) return fail(std::move(written.error()));
  // Initializers run in order, so `value` is copied before `new_value` moves from the same object.
  // Both show the converted value, not the caller's input.
  return render({.success = true,
                 .operation = "set",
                 .setting = name,
                 .value = *value,
                 .previous_value = std::move(previous),
                 .new_value = std::move(*value)});
}

}  // namespace tools
