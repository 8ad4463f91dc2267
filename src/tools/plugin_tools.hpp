#pragma once

#include <cstdio>

#include "plugins/manager.hpp"
#include "tools/registry.hpp"

// Where the tools of the user's enabled plugins join the built-in ones. A
// plugin that cannot take part is left out and named; it never stops the
// front end, whose plugin commands are the way to mend it.
namespace tools {

/// The names of the built-in tools, which no plugin may take.
plugins::ReservedToolNames builtin_tool_names();

/// A registry of the built-in tools and the tools of every enabled plugin
/// that loads under `config` (with the built-in names reserved). Each
/// problem is written to `diagnostics` as "[plugins] " and its line, the
/// first time this process meets it: a front end that rebuilds its registry
/// every turn names a faulty plugin once, not at every turn.
GlobalToolRegistry registry_with_enabled_plugins(plugins::PluginManagerConfig config, std::FILE* diagnostics);

}  // namespace tools
