/*
 * Shows and edits the user's workspace jail settings. run_jail_cli works out the settings file,
 * then either hands it to print_status, which tolerates a file it can't use, or passes a small
 * lambda to edit_jail, which does not. An edit runs through read_settings, jail_object, the lambda
 * and write_settings on one JSON tree in memory, so a failure before the write leaves the file as
 * it was, and keys outside workspace_jail are carried over. Confirmations are printed only after
 * edit_jail has succeeded.
 */
#include "cli/jail_command.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"
#include "tools/workspace_jail.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kRestartNote = "Restart `--serve` for the change to take effect.";

// The settings file as the jail itself finds it.
std::optional<fs::path> settings_file(const runtime::WorkspaceJailVariables& vars) {
  // The first variable that is set wins: config_home, then user_profile, then home. `.tarvik` is
  // appended to config_home too, so /cfg gives /cfg/.tarvik/settings.json.
  const auto& base = vars.config_home ? vars.config_home : vars.user_profile ? vars.user_profile : vars.home;
  if (!base) return std::nullopt;
  return fs::path(*base) / ".tarvik" / "settings.json";
}

// What is in the file: an object, or an empty one when there is no file.
// Text that is not a JSON object is an error for the commands that write,
// which must not replace what the user wrote with an empty object.
tl::expected<Json, std::string> read_settings(const fs::path& file) {
  auto text = support::read_regular_file(file);
  if (!text) return tl::make_unexpected(text.error().message);
  if (!*text) return Json::object();
  // Checked with the nesting bound first; read in the user's key order
  // only then, so the file is written back as the user wrote it.
  if (auto checked = support::check_json_bounded(**text); !checked) {
    return tl::make_unexpected(fmt::format("{}: {}", file.string(), checked.error().message));
  }
  // With `false` for exceptions a parse failure gives a discarded value, which the is_object test
  // turns away along with valid JSON of another kind, such as `[1]`.
  Json parsed = Json::parse(**text, nullptr, false);
  if (!parsed.is_object()) return tl::make_unexpected(fmt::format("{}: not a JSON object", file.string()));
  return parsed;
}

// The tree is written out whole, so the user's own spacing gives way to a two-space indent, while
// ordered_json keeps the order of the keys.
tl::expected<void, std::string> write_settings(const fs::path& file, const Json& settings) {
  auto written = support::write_file_atomic(file, settings.dump(2) + "\n");
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

// Gives an absolute path without links or `..`: in /w, "sub/../src" becomes "/w/src" if those are
// plain folders. fs::canonical fails for a path that doesn't exist, and the text is then kept as
// typed.
std::string resolve(const std::string& text) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(text, ec);
  if (ec) return text;
  return support::utf8_lossy(canonical.string());
}

// The `workspace_jail` object, created when absent; an error when the user
// put something else there.
tl::expected<Json*, std::string> jail_object(Json& settings, const fs::path& file) {
  // operator[] adds a null member for a missing key, so an absent key and an explicit null both
  // become {}. It needs `settings` to be an object, which read_settings has checked. The returned
  // pointer looks into `settings`, and adding another top-level key could move its target, since
  // ordered_json keeps members in a vector.
  Json& jail = settings["workspace_jail"];
  if (jail.is_null()) jail = Json::object();
  if (!jail.is_object()) {
    return tl::make_unexpected(fmt::format("{}: workspace_jail is not an object", file.string()));
  }
  return &jail;
}

tl::expected<Json*, std::string> allow_list(Json& jail, const fs::path& file) {
  // Works as in jail_object: a missing or null list becomes [], and a value of another type is
  // refused so that it isn't lost.
  Json& list = jail["allow_paths"];
  if (list.is_null()) list = Json::array();
  if (!list.is_array()) {
    return tl::make_unexpected(fmt::format("{}: workspace_jail.allow_paths is not a list", file.string()));
  }
  return &list;
}

// Each field falls back on its own, so a value of the wrong type prints as the default without
// hiding the others. The config and variable lines are independent: the first can say true while
// the second says FORCED OFF.
void print_status(const fs::path& file, const runtime::WorkspaceJailVariables& vars, std::FILE* out) {
  // A file the command can't read shows the defaults, as the jail falls back to them.
  const Json settings = read_settings(file).value_or(Json::object());
  const Json empty = Json::object();
  const auto found = settings.find("workspace_jail");
  // Both operands are const lvalues, so this binds to an existing object without a copy. The
  // iterators below point into it, so `settings` and `empty` must outlive them.
  const Json& jail = found != settings.end() && found->is_object() ? *found : empty;
  const auto enabled = jail.find("enabled");
  const auto root = jail.find("root");
  const auto allow = jail.find("allow_paths");
  const bool forced_off = vars.disable && tools::jail_disabled_by(*vars.disable);
  fmt::print(out, "\nWorkspace jail status:\n");
  fmt::print(out, "  enabled (config):  {}\n", enabled != jail.end() && enabled->is_boolean() ? enabled->get<bool>() : true);
  fmt::print(out, "  enabled (env var): {}\n",
             forced_off ? "FORCED OFF via TARVIK_DISABLE_WORKSPACE_JAIL" : "respects config");
  fmt::print(out, "  root:              {}\n",
             root != jail.end() && root->is_string() ? root->get<std::string>() : "<launch cwd>");
  // Entries that are not strings are passed over; if no string is left, the list shows as (none).
  std::vector<std::string> paths;
  if (allow != jail.end() && allow->is_array()) {
    for (const auto& entry : *allow) {
      if (entry.is_string()) paths.push_back(entry.get<std::string>());
    }
  }
  if (paths.empty()) {
    fmt::print(out, "  allow_paths:       (none)\n");
  } else {
    fmt::print(out, "  allow_paths:\n");
    for (const auto& path : paths) fmt::print(out, "    - {}\n", path);
  }
  fmt::print(out, "\nSettings file: {}\n\n", file.string());
}

// Reads the file, lets `edit` change the jail object and writes it back.
template <class Edit>
RunResult edit_jail(const fs::path& file, Edit edit) {
  auto settings = read_settings(file);
  if (!settings) return tl::make_unexpected(failure(settings.error()));
  auto jail = jail_object(*settings, file);
  if (!jail) return tl::make_unexpected(failure(jail.error()));
  // `edit` changes only the tree in memory. When it fails, its changes are dropped with `settings`
  // and nothing is written.
  if (auto edited = edit(**jail); !edited) return tl::make_unexpected(failure(edited.error()));
  // Written even when `edit` changed nothing, as for a path that is already allowed.
  if (auto written = write_settings(file, *settings); !written) return tl::make_unexpected(failure(written.error()));
  return 0;
}

}  // namespace

// Only the main spellings are listed; run_jail_cli also takes show, lock, remove, on and off.
std::string jail_usage() {
  return "Usage:\n"
         "  tarvik jail status\n"
         "  tarvik jail set [<path>]              (defaults to current directory)\n"
         "  tarvik jail allow <path>              (add a trusted external path)\n"
         "  tarvik jail unallow <path>            (remove a trusted external path)\n"
         "  tarvik jail enable\n"
         "  tarvik jail disable\n"
         "\n"
         "State is persisted to ~/.tarvik/settings.json.";
}

RunResult run_jail_cli(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  const std::string command = words.empty() ? "status" : words.front();
  // Only one word after the command is read, so a path with spaces has to arrive as a single word.
  const std::optional<std::string> argument = words.size() > 1 ? std::optional(words[1]) : std::nullopt;
  // Answered before the settings file is looked up, so help works without a home directory.
  if (command == "help" || command == "-h" || command == "--help") {
    fmt::print(out, "{}\n", jail_usage());
    return 0;
  }
  const auto vars = runtime::workspace_jail_variables();
  const auto file = settings_file(vars);
  if (!file) return tl::make_unexpected(failure("could not resolve home directory"));
  using Result = tl::expected<void, std::string>;

  if (command == "status" || command == "show") {
    print_status(*file, vars, out);
    return 0;
  }
  if (command == "set" || command == "lock") {
    std::string target;
    if (argument) {
      target = *argument;
    } else {
      auto cwd = runtime::turn_working_dir();
      if (!cwd) return tl::make_unexpected(failure("could not determine target path"));
      target = cwd->string();
    }
    const std::string resolved = resolve(target);
    // Locking also turns the jail on, so `set` after `disable` needs no `enable`. The allow_paths
    // list is left as it is.
    auto done = edit_jail(*file, [&](Json& jail) -> Result {
      jail["enabled"] = true;
      jail["root"] = resolved;
      return {};
    });
    if (!done) return done;
    fmt::print(out, "Workspace jail locked to: {}\n", resolved);
    fmt::print(out, "All file operations will be confined to this folder. {}\n", kRestartNote);
    return 0;
  }
  if (command == "allow" || command == "unallow" || command == "remove") {
    if (!argument) return tl::make_unexpected(failure("missing path argument"));
    const std::string resolved = resolve(*argument);
    const bool add = command == "allow";
    auto done = edit_jail(*file, [&](Json& jail) -> Result {
      auto list = allow_list(jail, *file);
      if (!list) return tl::make_unexpected(list.error());
      Json& paths = **list;
      if (add) {
        for (const auto& entry : paths) {
          // Already listed counts as success with nothing added, so repeating `allow` keeps one
          // entry. get_ref is valid only on a string, hence the test before it.
          if (entry.is_string() && entry.get_ref<const std::string&>() == resolved) return {};
        }
        paths.push_back(resolved);
        return {};
      }
      Json kept = Json::array();
      for (auto& entry : paths) {
        // Both spellings are compared. If "./new" was allowed before the folder existed, it was
        // stored as typed; once the folder exists, `resolved` is "/w/new" and only the typed form
        // finds the entry.
        const bool match = entry.is_string() && (entry.get_ref<const std::string&>() == resolved ||
                                                 entry.get_ref<const std::string&>() == *argument);
        // The other entries keep their order, including values that are not strings. Repeated
        // copies of the path all go.
        if (!match) kept.push_back(std::move(entry));
      }
      paths = std::move(kept);
      return {};
    });
    if (!done) return done;
    if (add) fmt::print(out, "Allowed external path: {}\n", resolved);
    else fmt::print(out, "Removed allowed path: {}\n", resolved);
    return 0;
  }
  if (command == "enable" || command == "on" || command == "disable" || command == "off") {
    const bool enable = command == "enable" || command == "on";
    // Only the flag changes, so root and allow_paths survive a `disable` and are still there for
    // the next `enable`.
    auto done = edit_jail(*file, [&](Json& jail) -> Result {
      jail["enabled"] = enable;
      return {};
    });
    if (!done) return done;
    if (enable) {
      fmt::print(out, "Workspace jail enabled. {}\n", kRestartNote);
    } else {
      fmt::print(out, "Workspace jail DISABLED in config. The CLI will accept file paths anywhere on disk.\n");
      fmt::print(out, "{}\n", kRestartNote);
    }
    return 0;
  }
  // The message and usage are printed here, so this gives a status and not an error value as the
  // failures above do.
  fmt::print(err, "Unknown jail subcommand: `{}`\n\n{}\n", command, jail_usage());
  return 2;
}

}  // namespace tarvik
