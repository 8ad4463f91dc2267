/*
 * Turns a plugin directory into a validated `PluginManifest`. The loader locates plugin.json,
 * reads it, checks its encoding and decodes it into raw structs that mirror the JSON. The check
 * functions then go through the raw values and append their messages to one shared list, and a
 * manifest is returned only if that list stays empty. Reading or decoding errors end the load at
 * once, since there are no values to check yet. The remaining functions decide whether a command
 * entry is a path, test that it exists and resolve it against the plugin directory.
 */
#include "plugins/manifest.hpp"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace plugins {

namespace fs = std::filesystem;

// None of the keys has a default, so all three must be present. Blank values still decode and are
// caught by `check_commands`.
support::DecodeStatus decode_json(support::JsonSource& src, PluginCommandManifest& out) {
  return support::read_record(src, out, "PluginCommandManifest",
                              support::field("name", &PluginCommandManifest::name),
                              support::field("description", &PluginCommandManifest::description),
                              support::field("command", &PluginCommandManifest::command));
}

namespace {

using support::DecodeStatus;
using support::field;
using support::JsonSource;

// The manifest as written, before validation.
struct RawHooks {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;
};

struct RawLifecycle {
  std::vector<std::string> init;
  std::vector<std::string> shutdown;
};

// The schema is kept as an arbitrary JSON value and the permission as text. A wrong one is then
// reported by `check_tools` under the tool's name, together with the other problems, instead of
// ending the decoding.
struct RawTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::string command;
  std::vector<std::string> args;
  // This label later goes through `parse_tool_permission` just like a written one, so the parser
  // has to accept it.
  std::string required_permission{default_tool_permission_label()};
};

struct RawManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> permissions;
  bool default_enabled = false;
  RawHooks hooks;
  RawLifecycle lifecycle;
  std::vector<RawTool> tools;
  std::vector<PluginCommandManifest> commands;
};

DecodeStatus decode_json(JsonSource& src, RawHooks& out) {
  return support::read_record(src, out, "PluginHooks", field("PreToolUse", &RawHooks::pre_tool_use).or_default(),
                              field("PostToolUse", &RawHooks::post_tool_use).or_default());
}

DecodeStatus decode_json(JsonSource& src, RawLifecycle& out) {
  return support::read_record(src, out, "PluginLifecycle", field("Init", &RawLifecycle::init).or_default(),
                              field("Shutdown", &RawLifecycle::shutdown).or_default());
}

DecodeStatus decode_json(JsonSource& src, RawTool& out) {
  return support::read_record(src, out, "RawPluginToolManifest", field("name", &RawTool::name),
                              field("description", &RawTool::description),
                              field("inputSchema", &RawTool::input_schema), field("command", &RawTool::command),
                              field("args", &RawTool::args).or_default(),
                              field("requiredPermission", &RawTool::required_permission).or_default());
}

// Name, version and description are required keys, and the rest may be left out. A key that is
// present but blank, such as "name": "", passes here and is reported by the loader.
DecodeStatus decode_json(JsonSource& src, RawManifest& out) {
  return support::read_record(src, out, "RawPluginManifest", field("name", &RawManifest::name),
                              field("version", &RawManifest::version),
                              field("description", &RawManifest::description),
                              field("permissions", &RawManifest::permissions).or_default(),
                              field("defaultEnabled", &RawManifest::default_enabled).or_default(),
                              field("hooks", &RawManifest::hooks).or_default(),
                              field("lifecycle", &RawManifest::lifecycle).or_default(),
                              field("tools", &RawManifest::tools).or_default(),
                              field("commands", &RawManifest::commands).or_default());
}

bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// Joins a bare name such as "python" to `root` too, so the callers test `is_path_like` first.
fs::path entry_path(const fs::path& root, std::string_view entry) {
  fs::path path(entry);
  return path.is_absolute() ? path : root / path;
}

bool names_something(const fs::path& path) {
  // A directory counts as existing. A symbolic link is followed, so one whose target is gone
  // counts as missing.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string missing_path(std::string_view kind, const fs::path& path) {
  // A path may hold bytes that aren't UTF-8, and the lossy conversion keeps them from spoiling the
  // message.
  return fmt::format("{} path `{}` does not exist", kind, support::utf8_lossy(path.string()));
}

// Converts the entries in order and adds a problem for each one it can't use. For ["read", "
// read", "run"] it returns Read alone and adds two problems: a duplicate "read" and an unknown
// "run".
std::vector<PluginPermission> check_permissions(const std::vector<std::string>& entries,
                                                std::vector<std::string>& problems) {
  std::vector<PluginPermission> permissions;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : entries) {
    const std::string_view text = support::trim_unicode(entry);
    if (text.empty()) {
      problems.emplace_back("plugin permission value cannot be empty");
    } else if (!seen.emplace(text).second) {
      problems.push_back(fmt::format("plugin manifest permission `{}` is duplicated", text));
    } else if (text == "read") {
      permissions.push_back(PluginPermission::Read);
    } else if (text == "write") {
      permissions.push_back(PluginPermission::Write);
    } else if (text == "execute") {
      permissions.push_back(PluginPermission::Execute);
    } else {
      problems.push_back(fmt::format("plugin manifest permission `{}` must be one of read, write, or execute", text));
    }
  }
  return permissions;
}

// A blank entry is always a problem; a missing file only when checked now.
void check_entry(const fs::path& root, std::string_view entry, std::string_view kind, PathCheck paths,
                 std::vector<std::string>& problems) {
  // With `PathCheck::Deferred` just blank entries get through, and for those the called function
  // returns before it looks at the disk.
  if (paths == PathCheck::Now || blank(entry)) validate_command_entry(root, entry, kind, problems);
}

// Checks each tool and keeps going after a problem, so one tool can add several. A tool with a
// blank description can still be in the result, which does no harm because the loader discards it
// once any problem exists.
std::vector<PluginToolManifest> check_tools(const fs::path& root, const std::vector<RawTool>& raw, PathCheck paths,
                                            std::vector<std::string>& problems) {
  std::vector<PluginToolManifest> tools;
  std::set<std::string, std::less<>> seen;
  for (const auto& tool : raw) {
    const std::string name(support::trim_unicode(tool.name));
    if (name.empty()) {
      problems.emplace_back("plugin tool name cannot be empty");
      // The later messages identify a tool by its name, so one without a name is not examined
      // further.
      continue;
    }
    // Names are compared after trimming, so "grep" and " grep" are duplicates. The first stays and
    // the second is skipped.
    if (!seen.insert(name).second) {
      problems.push_back(fmt::format("plugin tool `{}` is duplicated", name));
      continue;
    }
    if (blank(tool.description)) problems.push_back(fmt::format("plugin tool `{}` description cannot be empty", name));
    // Tested here so that the message can name the tool. `check_entry` would report a blank
    // command by its kind alone.
    if (blank(tool.command)) {
      problems.push_back(fmt::format("plugin tool `{}` command cannot be empty", name));
    } else {
      check_entry(root, tool.command, "tool", paths, problems);
    }
    if (!tool.input_schema.is_object()) {
      problems.push_back(fmt::format("plugin tool `{}` inputSchema must be a JSON object", name));
    }
    const std::string_view label = support::trim_unicode(tool.required_permission);
    const auto permission = parse_tool_permission(label);
    if (!permission) {
      problems.push_back(fmt::format(
          "plugin tool `{}` requiredPermission `{}` must be read-only, workspace-write, or danger-full-access", name,
          label));
      // The manifest entry needs an actual permission value, and reading the empty optional below
      // would be undefined.
      continue;
    }
    tools.push_back(PluginToolManifest{name, tool.description, tool.input_schema, tool.command, tool.args, *permission});
  }
  return tools;
}

// Follows the same pattern as `check_tools`: a nameless or repeated command is skipped, and other
// problems are collected while the command is kept.
std::vector<PluginCommandManifest> check_commands(const fs::path& root, const std::vector<PluginCommandManifest>& raw,
                                                  PathCheck paths, std::vector<std::string>& problems) {
  std::vector<PluginCommandManifest> commands;
  std::set<std::string, std::less<>> seen;
  for (const auto& command : raw) {
    const std::string name(support::trim_unicode(command.name));
    if (name.empty()) {
      problems.emplace_back("plugin command name cannot be empty");
      continue;
    }
    if (!seen.insert(name).second) {
      problems.push_back(fmt::format("plugin command `{}` is duplicated", name));
      continue;
    }
    if (blank(command.description)) {
      problems.push_back(fmt::format("plugin command `{}` description cannot be empty", name));
    }
    if (blank(command.command)) {
      problems.push_back(fmt::format("plugin command `{}` command cannot be empty", name));
    } else {
      check_entry(root, command.command, "command", paths, problems);
    }
    // The command is copied as written, so its name keeps surrounding spaces. The trimmed form
    // serves the duplicate test and the messages.
    commands.push_back(command);
  }
  return commands;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on text already being in `out`, so nothing precedes the first part:
    // "a" and "b" become "a; b".
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string_view default_tool_permission_label() { return "danger-full-access"; }

tl::expected<fs::path, PluginError> plugin_manifest_path(const fs::path& root) {
  const fs::path direct = root / "plugin.json";
  if (names_something(direct)) return direct;
  const fs::path nested = root / ".tarvik-plugin" / "plugin.json";
  if (names_something(nested)) return nested;
  return tl::make_unexpected(PluginError{fmt::format("plugin manifest not found at {} or {}",
                                                     support::utf8_lossy(direct.string()),
                                                     support::utf8_lossy(nested.string()))});
}

tl::expected<PluginManifest, PluginError> load_plugin_from_directory(const fs::path& root, PathCheck paths) {
  auto path = plugin_manifest_path(root);
  if (!path) return tl::make_unexpected(std::move(path.error()));
  // Holds `path` by reference, which works because it is called only while this function is
  // running.
  const auto unreadable = [&](std::string reason) {
    return tl::make_unexpected(PluginError{
        fmt::format("plugin manifest not found at {}: {}", support::utf8_lossy(path->string()), reason)});
  };
  auto text = support::read_file(*path);
  if (!text) return unreadable(support::os_error_text(text.error().code));
  // An empty optional means the file was absent, which can happen if it disappears after
  // `plugin_manifest_path` found it. It gets the system's own text for a missing file.
  if (!*text) return unreadable(support::os_error_text(ENOENT));
  if (!support::is_valid_utf8(**text)) return unreadable("stream did not contain valid UTF-8");

  auto raw = support::decode_text<RawManifest>(**text);
  // A decoding error is returned by itself, as there is no complete `raw` to validate.
  if (!raw) return tl::make_unexpected(PluginError{std::move(raw.error().message)});

  std::vector<std::string> problems;
  // The pairs hold references to the strings in `raw`, so nothing is copied. The order of this
  // list and of the checks below is the order of the messages.
  for (const auto& [field_name, value] : {std::pair<const char*, const std::string&>{"name", raw->name},
                                          {"version", raw->version},
                                          {"description", raw->description}}) {
    if (blank(value)) problems.push_back(fmt::format("plugin manifest {} cannot be empty", field_name));
  }
  PluginManifest manifest;
  manifest.permissions = check_permissions(raw->permissions, problems);
  for (const auto* list : {&raw->hooks.pre_tool_use, &raw->hooks.post_tool_use}) {
    for (const auto& entry : *list) check_entry(root, entry, "hook", paths, problems);
  }
  for (const auto* list : {&raw->lifecycle.init, &raw->lifecycle.shutdown}) {
    for (const auto& entry : *list) check_entry(root, entry, "lifecycle command", paths, problems);
  }
  manifest.tools = check_tools(root, raw->tools, paths, problems);
  manifest.commands = check_commands(root, raw->commands, paths, problems);
  // This must come before the strings are moved out of `raw`. A blank name and a repeated tool
  // give "plugin manifest name cannot be empty; plugin tool `grep` is duplicated".
  if (!problems.empty()) return tl::make_unexpected(PluginError{join(problems, "; ")});

  manifest.name = std::move(raw->name);
  manifest.version = std::move(raw->version);
  manifest.description = std::move(raw->description);
  manifest.default_enabled = raw->default_enabled;
  manifest.hooks = PluginHooks{std::move(raw->hooks.pre_tool_use), std::move(raw->hooks.post_tool_use)};
  manifest.lifecycle = PluginLifecycle{std::move(raw->lifecycle.init), std::move(raw->lifecycle.shutdown)};
  return manifest;
}

bool is_path_like(std::string_view entry) {
  // "bin/run.sh" is not a path by this rule, and neither is " ./run.sh" with its leading space.
  // Such entries are never looked up on disk.
  return entry.starts_with("./") || entry.starts_with("../") || fs::path(entry).is_absolute();
}

void validate_command_entry(const fs::path& root, std::string_view entry, std::string_view kind,
                            std::vector<std::string>& problems) {
  if (blank(entry)) {
    problems.push_back(fmt::format("plugin {} command cannot be empty", kind));
    return;
  }
  if (!is_path_like(entry)) return;
  // The entire entry is taken as the file name. "./run.sh --fast" therefore looks for a file
  // called "run.sh --fast" and is reported missing even when run.sh exists.
  const fs::path path = entry_path(root, entry);
  if (!names_something(path)) problems.push_back(missing_path(kind, path));
}

tl::expected<void, PluginError> validate_command_path(const fs::path& root, std::string_view entry,
                                                      std::string_view kind) {
  // A blank entry isn't path-like, so it passes here. `validate_command_entry` is the one that
  // rejects it.
  if (!is_path_like(entry)) return {};
  const fs::path path = entry_path(root, entry);
  if (!names_something(path)) return tl::make_unexpected(PluginError{missing_path(kind, path)});
  return {};
}

// Doesn't test that the file exists. If `root` is absolute the result is too, so passing it to
// `validate_command_path` afterwards tests that same path and doesn't join `root` twice.
std::string resolve_hook_entry(const fs::path& root, std::string_view entry) {
  if (!is_path_like(entry)) return std::string(entry);
  return entry_path(root, entry).string();
}

}  // namespace plugins
