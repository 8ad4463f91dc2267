#include "plugins/plugin_tool.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace plugins {

namespace {

std::string trimmed_text(std::string_view bytes) {
  const std::string text = support::utf8_lossy(bytes);
  return std::string(support::trim_unicode(text));
}

constexpr std::pair<PluginToolPermission, std::string_view> kPermissionLabels[] = {
    {PluginToolPermission::ReadOnly, "read-only"},
    {PluginToolPermission::WorkspaceWrite, "workspace-write"},
    {PluginToolPermission::DangerFullAccess, "danger-full-access"},
};

}  // namespace

std::string_view tool_permission_label(PluginToolPermission permission) {
  for (const auto& [value, label] : kPermissionLabels) {
    if (value == permission) return label;
  }
  return "danger-full-access";
}

std::optional<PluginToolPermission> parse_tool_permission(std::string_view label) {
  for (const auto& [value, text] : kPermissionLabels) {
    if (text == label) return value;
  }
  return std::nullopt;
}

support::Command plugin_command(std::string_view command, const std::vector<std::string>& args) {
  support::Command cmd;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(command), ec)) {
    cmd.argv.emplace_back(command);
  } else {
    cmd.argv = {"sh", "-lc", std::string(command)};
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

tl::expected<std::string, PluginError> PluginTool::execute(const nlohmann::json& input) const {
  const std::string input_text = support::to_compact(input);
  support::Command cmd = plugin_command(command, args);
  cmd.env.set["TARVIK_PLUGIN_ID"] = plugin_id;
  cmd.env.set["TARVIK_PLUGIN_NAME"] = plugin_name;
  cmd.env.set["TARVIK_TOOL_NAME"] = definition.name;
  // A long input would keep the tool from starting at all (one environment
  // string may not exceed 128 KiB): the variable carries its start, stdin
  // the whole input.
  cmd.env.set["TARVIK_TOOL_INPUT"] = support::env_value_prefix(input_text);
  if (root) {
    cmd.env.set["TARVIK_PLUGIN_ROOT"] = root->string();
    if (auto in = support::start_in(cmd, *root); !in) return tl::make_unexpected(PluginError{in.error().message});
  }

  support::RunOptions options;
  options.input = input_text;
  auto result = support::run_process(cmd, options);
  if (!result) return tl::make_unexpected(PluginError{result.error().message});

  // A tool that answers from TARVIK_TOOL_INPUT may exit before reading its
  // stdin; whether that write then fails is a race, so only the exit counts.
  if (result->exit_code == 0) return trimmed_text(result->out);

  std::string detail = trimmed_text(result->err);
  if (detail.empty()) detail = support::exit_status_text(*result);
  return tl::make_unexpected(PluginError{
      fmt::format("plugin tool `{}` from `{}` failed for `{}`: {}", definition.name, plugin_id, command, detail)});
}

}  // namespace plugins
