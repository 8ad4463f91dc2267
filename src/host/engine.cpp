#include "host/engine.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "config/mcp_json.hpp"
#include "discovery/extensions.hpp"
#include "engine/ide_companion.hpp"
#include "engine/prompt.hpp"
#include "host/subagent.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"
#include "plugins/manager.hpp"
#include "support/clock.hpp"

namespace host {
namespace {

tl::unexpected<HostError> fail(std::string message) { return tl::make_unexpected(HostError{std::move(message)}); }

}  // namespace

std::vector<api::ToolDefinition> Engine::tool_definitions() const { return registry.definitions(allowed_tools); }

runtime::PermissionPolicy Engine::permission_policy() const {
  runtime::PermissionPolicy policy(permission_mode);
  for (auto& spec : registry.permission_specs(std::nullopt)) policy.with_tool_requirement(spec.name, spec.required);
  return policy;
}

runtime::ConversationRuntime Engine::start_conversation(runtime::Session session, runtime::ApiClient& client,
                                                        runtime::ToolExecutor& executor) const {
  return runtime::ConversationRuntime(std::move(session), client, executor, permission_policy(), system_prompt,
                                      config.feature_config);
}

runtime::McpConfigCollection mcp_servers_for(const std::filesystem::path& cwd, const runtime::RuntimeConfig& config,
                                             std::FILE* diagnostics) {
  runtime::McpConfigCollection servers = config.feature_config.mcp;
  // `.mcp.json` lists stdio servers only.
  for (auto& [name, entry] : runtime::load_mcp_json(cwd)) {
    servers.try_emplace(name, runtime::ScopedMcpServerConfig{
                                  runtime::ConfigSource::Project,
                                  runtime::McpStdioServerConfig{entry.command, entry.args, entry.env}});
  }
  auto merged = runtime::merge_extension_mcp_servers(std::move(servers), runtime::load_extensions(cwd));
  for (const auto& warning : merged.warnings) {
    fmt::print(diagnostics, "[mcp] {}\n", warning);
    std::fflush(diagnostics);
  }
  return std::move(merged.servers);
}

tl::expected<Engine, HostError> build_engine(const EngineOptions& options) {
  std::vector<std::string> sections;
  if (options.system_prompt) {
    sections = *options.system_prompt;
  } else {
    auto built = runtime::load_system_prompt(options.cwd, options.today, options.os_name, options.os_version);
    if (!built) return fail(built.error().message);
    sections = std::move(*built);
  }
  if (options.extra_system_prompt) sections.push_back(*options.extra_system_prompt);

  const auto config_home = runtime::default_config_home();
  std::optional<runtime::RuntimeConfig> loaded = options.config;
  if (!loaded) {
    auto read = runtime::ConfigLoader{options.cwd, config_home}.load();
    if (!read) return fail(read.error().message);
    loaded = std::move(*read);
  }

  // Only the enabled states come from the settings: plugins are looked for
  // in their default places under the configuration home.
  plugins::PluginManager manager(
      options.plugins_from_settings
          ? plugins::plugin_manager_config(loaded->feature_config.plugins, options.cwd, config_home)
          : plugins::PluginManagerConfig{config_home, loaded->feature_config.plugins.enabled_plugins});
  auto plugin_tools = manager.aggregated_tools();
  if (!plugin_tools) return fail(plugin_tools.error().message);
  auto registry = tools::GlobalToolRegistry::with_plugin_tools(std::move(*plugin_tools));
  if (!registry) return fail(registry.error().message);
  registry->set_protocol_stdio(options.protocol_mode);
  const auto extensions = runtime::load_extensions(options.cwd);
  for (const auto& extension : extensions) registry->exclude_tools(extension.manifest.exclude_tools);

  std::optional<api::ProviderClient> provider = options.provider;
  if (!provider) {
    auto made = api::ProviderClient::from_model(options.model);
    if (!made) return fail(made.error().message());
    provider = std::move(*made);
  }

  std::vector<EngineNotice> notices;
  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections;
  if (options.mcp_tools) {
    registry->register_mcp_tools(*options.mcp_tools);
    // The caller runs the servers; what the workspace configures is still
    // checked, so that a refused extension server is not passed over in
    // silence.
    auto merged = runtime::merge_extension_mcp_servers(loaded->feature_config.mcp, extensions);
    for (auto& warning : merged.warnings) notices.push_back(EngineNotice{std::move(warning), "warning"});
    if (options.ide_companion && runtime::inject_if_present(merged.servers)) {
      notices.push_back(EngineNotice{runtime::diagnostic_summary().value_or("IDE companion detected"), "info"});
    }
  } else if (options.start_mcp_servers) {
    auto servers = mcp_servers_for(options.cwd, *loaded, stderr);
    if (options.ide_companion && runtime::inject_if_present(servers)) {
      notices.push_back(EngineNotice{runtime::diagnostic_summary().value_or("IDE companion detected"), "info"});
    }
    for (auto& connection : runtime::mcp_bridge::bootstrap_mcp_servers(std::move(servers))) {
      connections.push_back(std::make_shared<runtime::mcp_bridge::McpConnection>(std::move(connection)));
    }
    registry->register_mcp_tools(tools::mcp_registered_tools(connections));
  }

  // The date is read when each sub-agent starts: an engine may run for days.
  auto subagents = options.subagents
                       ? *options.subagents
                       : make_subagent_supervisor(SubagentRunOptions{options.protocol_mode}, support::today_utc,
                                                  options.os_name, options.os_version, options.executable);
  registry->run_subagents_on(subagents);

  Engine engine{std::move(sections), std::move(*loaded),           std::move(*registry),
                std::move(*provider), options.allowed_tools, options.permission_mode,
                std::move(subagents)};
  engine.mcp_connections = std::move(connections);
  engine.notices = std::move(notices);
  return engine;
}

}  // namespace host
