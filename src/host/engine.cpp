#include "host/engine.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api/providers.hpp"
#include "config/config_paths.hpp"
#include "config/folder_trust.hpp"
#include "config/mcp_json.hpp"
#include "discovery/extensions.hpp"
#include "engine/ide_companion.hpp"
#include "engine/prompt.hpp"
#include "host/agent_client.hpp"
#include "host/subagent.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"
#include "plugins/manager.hpp"
#include "support/clock.hpp"
#include "tools/plugin_tools.hpp"

namespace host {
namespace {

tl::unexpected<HostError> fail(std::string message) { return tl::make_unexpected(HostError{std::move(message)}); }

constexpr std::string_view kDefaultSubagentModel = "ardent-summit-4-6";

// The engine's shutdown reaches a running sub-agent before its next model
// call as well as inside one.
class StopAwareClient : public runtime::ApiClient {
 public:
  StopAwareClient(runtime::ApiClient& inner, const tools::StopFlag& stop) : inner_(inner), stop_(stop) {}

  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override {
    if (stop_.load()) return tl::make_unexpected(runtime::RuntimeError{std::string(tools::kSubagentStoppedText)});
    return inner_.stream(request);
  }

 private:
  runtime::ApiClient& inner_;
  const tools::StopFlag& stop_;
};

std::string final_response(const runtime::TurnSummary& summary) {
  std::string out;
  if (summary.assistant_messages.empty()) return out;
  for (const auto& block : summary.assistant_messages.back().blocks) {
    if (const auto* text = std::get_if<runtime::TextBlock>(&block)) out += text->text;
  }
  return out;
}


}  // namespace

std::vector<api::ToolDefinition> Engine::tool_definitions() const { return registry.definitions(allowed_tools); }

runtime::PermissionPolicy Engine::permission_policy() const {
  runtime::PermissionPolicy policy(permission_mode);
  for (auto& spec : registry.permission_specs(std::nullopt)) policy.with_tool_requirement(spec.name, spec.required);
  return policy;
}

runtime::TurnMiddlewareChain Engine::turn_middleware() const {
  return runtime::TurnMiddlewareChain(cwd, runtime::default_middleware_layers(), runtime::workspace_trust_of(trust),
                                      roots);
}

runtime::ConversationRuntime Engine::start_conversation(runtime::Session session, runtime::ApiClient& client,
                                                        runtime::ToolExecutor& executor) const {
  auto hooks = runtime::HookRunner::from_feature_config(config.feature_config);
  hooks.set_folder(hook_folder);
  return runtime::ConversationRuntime(std::move(session), client, executor, permission_policy(), system_prompt,
                                      std::move(hooks), turn_middleware());
}

runtime::McpConfigCollection mcp_servers_for(const std::filesystem::path& cwd, const runtime::RuntimeConfig& config,
                                             bool workspace_trusted, std::FILE* diagnostics) {
  runtime::McpConfigCollection servers = config.feature_config.mcp;
  // `.mcp.json` lists stdio servers only.
  std::vector<runtime::McpJsonSkipped> skipped;
  auto listed = workspace_trusted ? runtime::load_mcp_json(cwd, &skipped) : runtime::load_user_mcp_json(&skipped);
  for (const auto& file : skipped) {
    // An engine is built again on a model or mode switch; the user hears
    // about a file once.
    static std::mutex told_mutex;
    static std::set<std::pair<std::string, std::string>> told;
    const std::lock_guard lock(told_mutex);
    if (!told.emplace(file.file.string(), file.entry).second) continue;
    fmt::print(diagnostics, "[mcp] {}\n", runtime::mcp_json_skipped_notice(file));
    std::fflush(diagnostics);
  }
  for (auto& [name, entry] : listed) {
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

std::optional<std::filesystem::path> mcp_start_folder(const std::filesystem::path& cwd, bool workspace_trusted) {
  if (workspace_trusted) return std::nullopt;
  // Started in an untrusted workspace, `npx -y <pkg>` of the user's own
  // settings would run the repository's node_modules/<pkg>: npm looks for a
  // package in the folder it starts in and every folder above it.
  const std::filesystem::path root("/");
  std::error_code home_error;
  std::error_code workspace_error;
  const auto home = std::filesystem::weakly_canonical(runtime::default_config_home(), home_error);
  const auto workspace = std::filesystem::weakly_canonical(cwd, workspace_error);
  if (home_error || workspace_error || !std::filesystem::is_directory(home, home_error)) return root;
  const bool home_in_workspace =
      std::mismatch(workspace.begin(), workspace.end(), home.begin(), home.end()).first == workspace.end();
  return home_in_workspace ? root : home;
}

tl::expected<Engine, HostError> build_engine(const EngineOptions& options) {
  runtime::TurnRoots roots = options.roots ? *options.roots : runtime::users_roots(options.cwd);
  roots.workspace = options.cwd;
  // Roots that name no user of this machine (a hosted tenant's folder) are
  // never trusted, so no user's trust list is read to say so, and no
  // plugin of a user's configuration home is loaded.
  const bool users_files = runtime::reads_users_files(roots);
  // An untrusted workspace runs none of its own hooks or MCP servers; a
  // blocked one runs nothing.
  auto trust = users_files ? runtime::discover_trust(options.cwd) : runtime::folder_only_trust(options.cwd);
  if (trust.state == runtime::TrustState::Blocked) {
    return fail(fmt::format("Workspace is blocked by trust policy: {}", trust.reason));
  }
  if (options.workspace_trust == runtime::WorkspaceTrust::Untrusted && trust.state == runtime::TrustState::Trusted) {
    trust = runtime::TrustDecision{runtime::TrustState::Untrusted, "A server turn's folder", options.cwd};
  }
  const runtime::WorkspaceTrust verdict = runtime::workspace_trust_of(trust);
  const bool trusted = verdict == runtime::WorkspaceTrust::Trusted;

  const auto config_home = runtime::default_config_home();
  std::optional<runtime::RuntimeConfig> loaded = options.config;
  if (!loaded) {
    auto read = runtime::ConfigLoader{options.cwd, config_home, roots.user_settings}.load(verdict);
    if (!read) return fail(read.error().message);
    loaded = std::move(*read);
  }

  // Only the enabled states come from the settings: plugins are looked for
  // in their default places under the configuration home.
  auto registry = users_files
                      ? tools::registry_with_enabled_plugins(
                            options.plugins_from_settings
                                ? plugins::plugin_manager_config(loaded->feature_config.plugins, options.cwd, config_home)
                                : plugins::PluginManagerConfig{config_home, loaded->feature_config.plugins.enabled_plugins},
                            stderr)
                      : std::move(*tools::GlobalToolRegistry::with_plugin_tools({}));
  registry.set_protocol_stdio(options.protocol_mode);
  // Leaving tools out only narrows what the model may do, so an untrusted
  // workspace's extensions still do that.
  const auto extensions = runtime::load_extensions(roots);
  for (const auto& extension : extensions) registry.exclude_tools(extension.manifest.exclude_tools);

  std::optional<api::ProviderClient> provider = options.provider;
  if (!provider) {
    auto made = api::ProviderClient::from_model(options.model);
    if (!made) return fail(made.error().message());
    provider = std::move(*made);
  }

  std::vector<EngineNotice> notices;
  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections;
  if (options.mcp_tools) {
    registry.register_mcp_tools(*options.mcp_tools);
    // The caller runs the servers; what the workspace configures is still
    // checked, so that a refused extension server is not passed over in
    // silence.
    auto merged = runtime::merge_extension_mcp_servers(loaded->feature_config.mcp, extensions);
    for (auto& warning : merged.warnings) notices.push_back(EngineNotice{std::move(warning), "warning"});
    if (options.ide_companion && runtime::inject_if_present(merged.servers)) {
      notices.push_back(EngineNotice{runtime::diagnostic_summary().value_or("IDE companion detected"), "info"});
    }
  } else if (options.start_mcp_servers) {
    auto servers = mcp_servers_for(options.cwd, *loaded, trusted, stderr);
    if (options.ide_companion && runtime::inject_if_present(servers)) {
      notices.push_back(EngineNotice{runtime::diagnostic_summary().value_or("IDE companion detected"), "info"});
    }
    runtime::mcp_bridge::BootstrapOptions bootstrap;
    bootstrap.stdio_cwd = mcp_start_folder(options.cwd, trusted);
    for (auto& connection : runtime::mcp_bridge::bootstrap_mcp_servers(std::move(servers), bootstrap)) {
      connections.push_back(std::make_shared<runtime::mcp_bridge::McpConnection>(std::move(connection)));
    }
    registry.register_mcp_tools(tools::mcp_registered_tools(connections));
  }

  // The date is read when each sub-agent starts: an engine may run for days.
  auto subagents = options.subagents
                       ? *options.subagents
                       : make_subagent_supervisor(
                             SubagentRunOptions{options.protocol_mode || options.subagents_without_terminal,
                                                options.cwd},
                                                  support::today_utc, options.os_name, options.os_version,
                                                  options.executable);
  registry.run_subagents_on(subagents);

  // The prompt last: an untrusted repository's git facts wait on a sandbox
  // that may have been started at start-up, which has had the rest of the
  // engine's assembly to come up.
  std::vector<std::string> sections;
  if (options.system_prompt) {
    sections = *options.system_prompt;
  } else {
    auto built = runtime::load_system_prompt(options.cwd, options.today, options.os_name, options.os_version,
                                             runtime::PromptWorkspace{verdict, runtime::in_server_turn(), roots});
    if (!built) return fail(built.error().message);
    sections = std::move(*built);
  }
  if (options.extra_system_prompt) sections.push_back(*options.extra_system_prompt);

  Engine engine{std::move(sections), std::move(*loaded),           std::move(registry),
                std::move(*provider), options.allowed_tools, options.permission_mode,
                std::move(subagents)};
  engine.mcp_connections = std::move(connections);
  engine.notices = std::move(notices);
  engine.trust = std::move(trust);
  engine.cwd = options.cwd;
  engine.roots = std::move(roots);
  engine.hook_folder = options.hook_folder;
  return engine;
}

tl::expected<void, std::string> run_agent_job(const tools::AgentJob& job, const SubagentRunOptions& options,
                                              const tools::StopFlag& stop) {
  const std::string model = api::resolve_model_alias(job.output.model.value_or(std::string(kDefaultSubagentModel)));
  auto provider = api::ProviderClient::from_model(model);
  if (!provider) return tl::make_unexpected(provider.error().message());
  // Assembled as every engine is, with only the type's tools and no MCP
  // servers or sub-agents of its own. The engine's shutdown also cuts a
  // model call short, so the join it waits for never hangs on a long
  // answer or a silent gateway.
  EngineOptions engine_options;
  engine_options.cwd = options.cwd;
  engine_options.model = model;
  engine_options.allowed_tools = job.allowed_tools;
  engine_options.system_prompt = job.system_prompt;
  engine_options.protocol_mode = options.protocol_mode;
  engine_options.start_mcp_servers = false;
  engine_options.provider = provider->with_cancellation([&stop] { return stop.load(); });
  engine_options.subagents = std::shared_ptr<tools::SubagentSupervisor>();
  auto engine = build_engine(engine_options);
  if (!engine) return tl::make_unexpected(std::move(engine.error().message));

  tarvik::AgentRunApiClient model_client(engine->provider, model, engine->tool_definitions(), false, {});
  if (!job.allowed_tools.empty()) model_client.with_tool_choice(api::ToolChoiceAuto{});
  StopAwareClient client(model_client, stop);
  SubagentToolExecutor executor(engine->registry, job.allowed_tools, options, stop);

  // Nobody approves a call and no hook runs: which tools may run at all is
  // the executor's decision. The turn layers work in the engine's workspace,
  // as the engine that started the sub-agent does, whatever directory the
  // process is in.
  runtime::ConversationRuntime turn_engine(runtime::Session{}, client, executor, engine->permission_policy(),
                                           engine->system_prompt, runtime::HookRunner(), engine->turn_middleware());
  turn_engine.with_max_iterations(kSubagentMaxModelCalls);
  auto summary = turn_engine.run_turn(job.prompt, nullptr);
  if (!summary && stop.load()) return tl::make_unexpected(std::string(tools::kSubagentStoppedText));
  if (!summary) return tl::make_unexpected(std::move(summary.error().message));

  return tools::persist_agent_terminal_state(job.output, "completed", final_response(*summary), std::nullopt);
}

std::shared_ptr<tools::SubagentSupervisor> make_subagent_supervisor(SubagentRunOptions options,
                                                                    std::function<std::string()> today,
                                                                    std::string os_name, std::string os_version,
                                                                    tools::ExecutablePath executable) {
  auto run = [options](const tools::AgentJob& job, const tools::StopFlag& stop) {
    return run_agent_job(job, options, stop);
  };
  return std::make_shared<tools::SubagentSupervisor>(
      tools::SubagentOptions{std::move(run), std::move(today), std::move(os_name), std::move(os_version),
                             std::move(executable), {}});
}

}  // namespace host
