#include "host/engine.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "config/folder_trust.hpp"
#include "config/mcp_json.hpp"
#include "discovery/extensions.hpp"
#include "engine/prompt.hpp"
#include "host/subagent.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"
#include "plugins/manager.hpp"
#include "support/clock.hpp"
#include "tools/plugin_tools.hpp"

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
                                      runtime::HookRunner::from_feature_config(config.feature_config),
                                      runtime::TurnMiddlewareChain(cwd, runtime::default_middleware_layers()));
}

runtime::McpConfigCollection mcp_servers_for(const std::filesystem::path& cwd, const runtime::RuntimeConfig& config,
                                             bool workspace_trusted, std::FILE* diagnostics) {
  runtime::McpConfigCollection servers = config.feature_config.mcp;
  // `.mcp.json` lists stdio servers only.
  for (auto& [name, entry] : workspace_trusted ? runtime::load_mcp_json(cwd) : runtime::load_user_mcp_json()) {
    servers.try_emplace(name, runtime::ScopedMcpServerConfig{
                                  runtime::ConfigSource::Project,
                                  runtime::McpStdioServerConfig{entry.command, entry.args, entry.env}});
  }
  auto extensions = runtime::load_extensions(cwd);
  // An extension kept in the workspace is the workspace's own as much as
  // its settings are.
  if (!workspace_trusted) {
    std::erase_if(extensions, [](const auto& e) { return e.scope != runtime::ExtensionScope::User; });
  }
  auto merged = runtime::merge_extension_mcp_servers(std::move(servers), extensions);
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

  // An untrusted workspace runs none of its own hooks or MCP servers; a
  // blocked one runs nothing.
  auto trust = runtime::discover_trust(options.cwd);
  if (trust.state == runtime::TrustState::Blocked) {
    return fail(fmt::format("Workspace is blocked by trust policy: {}", trust.reason));
  }
  const bool trusted = trust.state == runtime::TrustState::Trusted;

  const auto config_home = runtime::default_config_home();
  auto loaded = runtime::ConfigLoader{options.cwd, config_home}.load_for_trust(trusted);
  if (!loaded) return fail(loaded.error().message);

  // Only the enabled states come from the settings: plugins are looked for
  // in their default places under the configuration home.
  auto registry = tools::registry_with_enabled_plugins(
      options.plugins_from_settings
          ? plugins::plugin_manager_config(loaded->feature_config.plugins, options.cwd, config_home)
          : plugins::PluginManagerConfig{config_home, loaded->feature_config.plugins.enabled_plugins},
      stderr);

  auto provider = api::ProviderClient::from_model(options.model);
  if (!provider) return fail(provider.error().message());

  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections;
  if (options.start_mcp_servers) {
    for (auto& connection : runtime::mcp_bridge::bootstrap_mcp_servers(mcp_servers_for(options.cwd, *loaded, trusted, stderr))) {
      connections.push_back(std::make_shared<runtime::mcp_bridge::McpConnection>(std::move(connection)));
    }
    registry.register_mcp_tools(tools::mcp_registered_tools(connections));
  }

  // The date is read when each sub-agent starts: an engine may run for days.
  auto subagents = make_subagent_supervisor(SubagentRunOptions{options.protocol_mode}, support::today_utc,
                                            options.os_name, options.os_version, options.executable);
  registry.run_subagents_on(subagents);

  Engine engine{std::move(sections), std::move(*loaded),           std::move(registry),
                std::move(*provider), options.allowed_tools, options.permission_mode,
                std::move(subagents)};
  engine.mcp_connections = std::move(connections);
  engine.trust = std::move(trust);
  engine.cwd = options.cwd;
  return engine;
}

}  // namespace host
