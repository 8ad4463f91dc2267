#pragma once

#include <memory>

#include "engine/conversation.hpp"
#include "engine/permissions.hpp"
#include "host/engine.hpp"
#include "repl/live_cli.hpp"

// The REPL's model client, tool executor and permission prompter as the
// runtime builder makes them: the one place that names their types.
namespace tarvik {

struct TurnParts {
  std::unique_ptr<runtime::ApiClient> client;
  std::unique_ptr<runtime::ToolExecutor> executor;
};

/// The client and executor for a runtime over `engine` (which must outlive
/// them), honouring the spec's tools, output and progress flags.
ReplResult<TurnParts> make_turn_parts(const host::Engine& engine, const RuntimeSpec& spec);

/// A prompter for one turn in `mode`: asks on `out`, reads standard input.
std::unique_ptr<runtime::PermissionPrompter> make_permission_prompter(runtime::PermissionMode mode, std::FILE* out);

}  // namespace tarvik
