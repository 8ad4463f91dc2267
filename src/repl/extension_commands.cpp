/*
 * Turns the text typed after /agents, /skills, /plugins and /mcp into calls on shared handlers,
 * the plugin manager and the .mcp.json functions, and prints the outcome to ctx.out. Definition
 * and plugin commands return a bool that tells the caller whether to rebuild the runtime, while
 * the /mcp commands return no value. Listing servers loads the layered configuration, merges the
 * .mcp.json files into it and renders the resulting map. Usage mistakes are printed and count as
 * success; configuration, handler and save failures travel back as a CommandError for the caller
 * to report.
 */
#include "repl/extension_commands.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/definitions.hpp"
#include "config/mcp_json.hpp"
#include "plugins/manager.hpp"
#include "support/overloaded.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"
#include "tools/plugin_tools.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kAccent = "\x1b[38;5;45m";
constexpr std::string_view kReset = "\x1b[0m";

// The untyped tl::unexpected converts to both CommandResult<bool> and CommandResult<>, so one
// helper serves functions with either return type.
tl::unexpected<CommandError> fail(std::string message) { return tl::make_unexpected(CommandError{std::move(message)}); }

// Leading whitespace is skipped and the rest compared by prefix: "  create foo" gives true, "list"
// and a missing argument give false.
bool asks_to_create(const std::optional<std::string>& args) {
  return args && support::trim_start_unicode(*args).starts_with("create");
}

using DefinitionHandler = tl::expected<std::string, support::IoError> (*)(const std::optional<std::string>&,
                                                                          const std::filesystem::path&);

// Nothing is printed when the handler fails; its message becomes the CommandError.
CommandResult<bool> run_definitions(const ExtensionContext& ctx, const std::optional<std::string>& args,
                                    DefinitionHandler handler) {
  auto text = handler(args, ctx.cwd);
  if (!text) return fail(text.error().message);
  print_text(ctx.out, *text + "\n");
  // Read from the argument, not from the handler's result, and reached only once the handler has
  // succeeded.
  return asks_to_create(args);
}

// std::visit needs a lambda for each alternative, so a new server config type doesn't compile
// until it gets a label here and a text in command_text. The labels are string literals, which
// keeps the returned view valid.
std::string_view transport_label(const runtime::McpServerConfig& config) {
  return std::visit(support::overloaded{
                        [](const runtime::McpStdioServerConfig&) { return "stdio"; },
                        [](const runtime::McpSseServerConfig&) { return "http/sse"; },
                        [](const runtime::McpHttpServerConfig&) { return "http/sse"; },
                        [](const runtime::McpWebSocketServerConfig&) { return "websocket"; },
                        [](const runtime::McpSdkServerConfig&) { return "sdk"; },
                        [](const runtime::McpManagedProxyServerConfig&) { return "proxy"; },
                    },
                    config);
}

// The lambdas all return std::string by value, because std::visit requires one common return type.
std::string command_text(const runtime::McpServerConfig& config) {
  return std::visit(
      support::overloaded{
          // A server without arguments keeps the space: the line shows the
          // command and its (empty) argument list.
          [](const runtime::McpStdioServerConfig& c) { return c.command + " " + support::join(c.args, " "); },
          [](const runtime::McpSseServerConfig& c) { return c.url; },
          [](const runtime::McpHttpServerConfig& c) { return c.url; },
          [](const runtime::McpWebSocketServerConfig& c) { return c.url; },
          [](const runtime::McpSdkServerConfig& c) { return c.name; },
          [](const runtime::McpManagedProxyServerConfig& c) { return c.url; },
      },
      config);
}

std::string_view source_label(runtime::ConfigSource source) {
  switch (source) {
    case runtime::ConfigSource::User: return "user";
    case runtime::ConfigSource::Project: return "project";
    case runtime::ConfigSource::Local: return "local";
  }
  // Reached only for a value outside the enumerators. With no default case in the switch,
  // compilers can still warn when a new enumerator is left out.
  return "user";
}

// Merges one optional file into `servers`; an absent file changes nothing.
void add_file_servers(runtime::McpConfigCollection& servers, const std::optional<runtime::McpServerMap>& file,
                      runtime::ConfigSource scope) {
  if (!file) return;
  for (const auto& [name, entry] : *file) {
    // try_emplace leaves an existing name untouched, so whichever source is added first wins.
    servers.try_emplace(name, runtime::ScopedMcpServerConfig{
                                  scope, runtime::McpStdioServerConfig{entry.command, entry.args, entry.env}});
  }
}

CommandResult<> mcp_list(const ExtensionContext& ctx) {
  auto config = runtime::ConfigLoader{ctx.cwd, ctx.config_home}.load(ctx.trust);
  if (!config) return fail(config.error().message);
  print_text(ctx.out, render_mcp_list(configured_mcp_servers(*config, ctx.cwd, ctx.config_home)));
  return {};
}

CommandResult<> mcp_remove(const ExtensionContext& ctx, const std::optional<std::string>& rest) {
  // The whole remainder is trimmed and taken as one name, inner spaces included; a missing or
  // blank one ends up empty and gets the usage line.
  const std::string name(rest ? support::trim_unicode(*rest) : std::string_view());
  if (name.empty()) {
    print_text(ctx.out, "Usage: /mcp remove <name>\n");
    return {};
  }
  // The missing-file case below is told apart by the exact error text, so that wording must stay
  // in step with remove_mcp_server. Either failure is printed here and the command still succeeds.
  auto removed = runtime::remove_mcp_server(ctx.cwd, name);
  if (removed) {
    print_text(ctx.out, fmt::format("  MCP server {}{}{} removed.\n\n  \x1b[2mRestart the CLI to apply changes.\x1b[0m\n",
                                    kAccent, name, kReset));
  } else if (removed.error().message == "No .mcp.json found") {
    print_text(ctx.out, "  No .mcp.json found.\n");
  } else {
    print_text(ctx.out, fmt::format("  MCP server '{}' not removed: {}\n", name, removed.error().message));
  }
  return {};
}

}  // namespace

CommandResult<bool> run_agents_command(const ExtensionContext& ctx, const std::optional<std::string>& args) {
  return run_definitions(ctx, args, commands::handle_agents_slash_command);
}

CommandResult<bool> run_skills_command(const ExtensionContext& ctx, const std::optional<std::string>& args) {
  return run_definitions(ctx, args, commands::handle_skills_slash_command);
}

CommandResult<bool> run_plugins_command(const ExtensionContext& ctx, const std::optional<std::string>& action,
                                        const std::optional<std::string>& target) {
  auto config = runtime::ConfigLoader{ctx.cwd, ctx.config_home}.load(ctx.trust);
  if (!config) return fail(config.error().message);
  auto manager_config = plugins::plugin_manager_config(config->feature_config.plugins, ctx.cwd, ctx.config_home);
  // Must be set before the next line moves manager_config into the manager.
  manager_config.reserved_tool_names = tools::builtin_tool_names();
  plugins::PluginManager manager(std::move(manager_config));
  auto result = commands::handle_plugins_slash_command(action, target, manager, ctx.cwd);
  if (!result) return fail(result.error().message);
  print_text(ctx.out, result->message + "\n");
  return result->reload_runtime;
}

runtime::McpConfigCollection configured_mcp_servers(const runtime::RuntimeConfig& config,
                                                    const std::filesystem::path& cwd,
                                                    const std::filesystem::path& config_home) {
  // Works on a copy, so the caller's configuration keeps only its own servers.
  runtime::McpConfigCollection servers = config.feature_config.mcp;
  // The order sets the precedence: if the settings, the project file and the user file all define
  // "db", the settings' entry stays; without the settings' one, the project's does.
  add_file_servers(servers, runtime::load_project_mcp_json(cwd), runtime::ConfigSource::Project);
  // An empty home joined with ".mcp.json" would be a relative path, read from the process's
  // current directory.
  if (!config_home.empty()) {
    add_file_servers(servers, runtime::load_mcp_json_file(config_home / ".mcp.json"), runtime::ConfigSource::User);
  }
  return servers;
}

std::string render_mcp_list(const runtime::McpConfigCollection& servers) {
  if (servers.empty()) {
    return "  No MCP servers configured.\n"
           "\n  Add one with: /mcp create <name> <command> [args...]\n"
           "  Example:      /mcp create playwright npx @playwright/mcp@latest\n";
  }
  std::string out = "  \x1b[1mConfigured MCP servers:\x1b[0m\n\n";
  for (const auto& [name, server] : servers) {  // std::map: name order
    out += fmt::format("  {}{}{}\n    Transport:  {}\n    Command:    {}\n    Source:     {}\n\n", kAccent, name,
                       kReset, transport_label(server.config), command_text(server.config),
                       source_label(server.scope));
  }
  return out;
}

CommandResult<> run_mcp(const ExtensionContext& ctx, const std::optional<std::string>& action,
                        const std::optional<std::string>& rest) {
  // A bare /mcp lists the servers.
  if (!action || *action == "list") return mcp_list(ctx);
  if (*action == "add" || *action == "create") return mcp_add(ctx, rest);
  if (*action == "remove") return mcp_remove(ctx, rest);
  print_text(ctx.out, fmt::format("Unknown /mcp action: {}\n  Usage: /mcp [list|create <name> <command> "
                                  "[args...]|add <name> <command> [args...]|remove <name>]\n",
                                  *action));
  return {};
}

CommandResult<> mcp_add(const ExtensionContext& ctx, const std::optional<std::string>& rest) {
  if (!rest) {
    print_text(ctx.out, "Usage: /mcp create <name> <command> [args...]\n"
                        "  Example: /mcp create playwright npx @playwright/mcp@latest\n");
    return {};
  }
  const auto space = rest->find(' ');
  // Without a space, substr(0, npos) takes the whole text as the name and the command line stays
  // empty, which leads to the usage text. A leading space gives an empty name and ends there too.
  const std::string name(support::trim_unicode(std::string_view(*rest).substr(0, space)));
  // For "pw  npx a", space is 2: the name is "pw" and the remainder " npx a" is trimmed to "npx
  // a".
  const std::string_view command_line =
      space == std::string::npos ? std::string_view() : support::trim_unicode(std::string_view(*rest).substr(space + 1));
  if (name.empty() || command_line.empty()) {
    print_text(ctx.out, "Usage: /mcp create <name> <command> [args...]\n");
    return {};
  }
  // The check above guarantees a non-blank command line, which words.front() relies on. "npx
  // @playwright/mcp@latest" becomes the command "npx" with one argument.
  const auto words = support::split_unicode(command_line, support::is_unicode_whitespace);
  runtime::McpServerEntry entry;
  entry.command = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) entry.args.emplace_back(words[i]);
  entry.transport = "stdio";
  if (auto saved = runtime::save_mcp_server(ctx.cwd, name, entry); !saved) return fail(saved.error().message);
  // The path shown is built here rather than returned by save_mcp_server, so both must name the
  // same file.
  print_text(ctx.out, fmt::format("  MCP server {}{}{} added.\n\n  Config: {}\n\n  \x1b[2mRestart the CLI to activate "
                                  "the MCP server.\x1b[0m\n",
                                  kAccent, name, kReset, (ctx.cwd / ".tarvik" / ".mcp.json").string()));
  return {};
}

}  // namespace tarvik
