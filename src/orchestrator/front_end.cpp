/*
 * Turns a front end's options into an orchestrator configuration with its system prompt, then
 * derives a session's hook runner and MCP servers from that configuration. The trust verdict is
 * reached once, in prepare_front_end, and travels on as config.workspace_hooks. The later
 * functions read that flag instead of judging the folder again, so the prompt, hooks and servers
 * rest on one verdict.
 */
#include "orchestrator/front_end.hpp"

#include <utility>

#include "config/config_paths.hpp"
#include "engine/ide_detect.hpp"
#include "engine/prompt.hpp"
#include "host/engine.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"

namespace orchestrator {

tl::expected<FrontEndSetup, FrontEndError> prepare_front_end(const FrontEndOptions& options) {
  FrontEndSetup setup;
  setup.trust = runtime::discover_trust(options.cwd);
  if (setup.trust.state == runtime::TrustState::Blocked) {
    return tl::make_unexpected(FrontEndError{FrontEndError::Kind::BlockedWorkspace, setup.trust.reason});
  }
  // Any state other than Trusted that got past the block above goes on as untrusted, so an
  // undecided folder gets the restricted prompt and configuration too.
  const bool trusted = setup.trust.state == runtime::TrustState::Trusted;

  auto sections = runtime::load_system_prompt(
      options.cwd, options.today, options.os_name, options.os_version,
      runtime::PromptWorkspace{trusted ? runtime::WorkspaceTrust::Trusted : runtime::WorkspaceTrust::Untrusted});
  if (!sections) return tl::make_unexpected(FrontEndError{FrontEndError::Kind::SystemPrompt, sections.error().message});
  if (options.ide_section) {
    // An empty string means there is nothing to add, so no blank section reaches the prompt.
    if (auto ide = runtime::ide_context_string(); !ide.empty()) sections->push_back(std::move(ide));
  }
  // Has to stay after the IDE section for the note to come last.
  if (!trusted) sections->emplace_back(kUntrustedWorkspaceNote);

  // A reference into setup: filling it fills the value returned below.
  OrchestratorConfig& config = setup.config;
  config.allowed_tools = options.allowed_tools;
  config.model = options.model;
  config.cwd = options.cwd;
  // The sections are moved out here, so anything that edits them belongs above this line.
  config.system_prompt = std::move(*sections);
  config.permission_mode = options.permission_mode;
  config.workspace_hooks = trusted;
  config.os_name = options.os_name;
  config.os_version = options.os_version;
  config.executable = options.executable;
  return setup;
}

tl::expected<runtime::RuntimeConfig, runtime::ConfigError> load_workspace_config(const std::filesystem::path& cwd,
                                                                                 bool workspace_hooks) {
  return runtime::ConfigLoader{cwd, runtime::default_config_home()}.load(workspace_hooks ? runtime::WorkspaceTrust::Trusted
                                                                                   : runtime::WorkspaceTrust::Untrusted);
}

std::optional<runtime::HookRunner> session_hook_runner(const OrchestratorConfig& config) {
  auto loaded = load_workspace_config(config.cwd, config.workspace_hooks);
  // The load error is dropped, not reported; the caller sees only that there is no runner.
  if (!loaded) return std::nullopt;
  return runtime::HookRunner::from_feature_config(loaded->feature_config);
}

std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> start_workspace_mcp_servers(
    const OrchestratorConfig& config, std::FILE* diagnostics) {
  auto loaded = load_workspace_config(config.cwd, config.workspace_hooks);
  if (!loaded) return {};
  return start_workspace_mcp_servers(config, *loaded, diagnostics);
}

std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> start_workspace_mcp_servers(
    const OrchestratorConfig& config, const runtime::RuntimeConfig& loaded, std::FILE* diagnostics) {
  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> out;
  runtime::mcp_bridge::BootstrapOptions options;
  options.diagnostics = diagnostics;
  // The start folder and the server list below take the same trust flag; changing one alone would
  // let them disagree.
  options.stdio_cwd = host::mcp_start_folder(config.cwd, config.workspace_hooks);
  for (auto& connection :
       runtime::mcp_bridge::bootstrap_mcp_servers(host::mcp_servers_for(config.cwd, loaded, config.workspace_hooks, diagnostics), options)) {
    out.push_back(std::make_shared<runtime::mcp_bridge::McpConnection>(std::move(connection)));
  }
  return out;
}

}  // namespace orchestrator
