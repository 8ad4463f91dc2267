#include "host/engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "engine/prompt.hpp"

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

tl::expected<Engine, HostError> build_engine(const EngineOptions& options) {
  auto sections = runtime::load_system_prompt(options.cwd, options.today, options.os_name, options.os_version);
  if (!sections) return fail(sections.error().message);
  if (options.extra_system_prompt) sections->push_back(*options.extra_system_prompt);

  auto loaded = runtime::ConfigLoader{options.cwd, runtime::default_config_home()}.load();
  if (!loaded) return fail(loaded.error().message);

  // The plugin manager that would collect the enabled plugins' tools is not
  // part of this build: say so rather than drop them without a word.
  const auto& enabled = loaded->feature_config.plugins.enabled_plugins;
  if (std::any_of(enabled.begin(), enabled.end(), [](const auto& entry) { return entry.second; })) {
    fmt::print(options.diagnostics,
               "[agent] plugin tools are not available in this build; enabled plugins are skipped\n");
  }
  auto registry = tools::GlobalToolRegistry::with_plugin_tools({});
  if (!registry) return fail(registry.error().message);

  auto provider = api::ProviderClient::from_model(options.model);
  if (!provider) return fail(provider.error().message());

  return Engine{std::move(*sections), std::move(*loaded),           std::move(*registry),
                std::move(*provider), options.allowed_tools, options.permission_mode};
}

}  // namespace host
