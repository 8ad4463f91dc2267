#include "tools/plugin_tools.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tools/catalogue.hpp"

namespace tools {

namespace {

// Whether `line` is new to this process; remembers it.
bool first_sighting(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  return seen.insert(line).second;
}

}  // namespace

plugins::ReservedToolNames builtin_tool_names() {
  plugins::ReservedToolNames names;
  for (const auto& tool : builtin_tools()) names.emplace(tool.name);
  // Dispatch also answers this name with the built-in ExecuteCode, so a
  // plugin tool called so would never run.
  names.emplace("execute_code");
  return names;
}

GlobalToolRegistry registry_with_enabled_plugins(plugins::PluginManagerConfig config, std::FILE* diagnostics) {
  config.reserved_tool_names = builtin_tool_names();
  plugins::PluginToolSet loaded = plugins::PluginManager(std::move(config)).usable_tools();
  for (const auto& problem : loaded.problems) {
    if (diagnostics && first_sighting(problem)) {
      fmt::print(diagnostics, "[plugins] {}\n", problem);
      std::fflush(diagnostics);
    }
  }
  // The loaded tools clash with nothing, so this cannot fail; should it
  // ever, the built-in tools alone still make a working registry.
  auto registry = GlobalToolRegistry::with_plugin_tools(std::move(loaded.tools));
  if (registry) return std::move(*registry);
  if (diagnostics) fmt::print(diagnostics, "[plugins] {}\n", registry.error().message);
  return std::move(*GlobalToolRegistry::with_plugin_tools({}));
}

}  // namespace tools
