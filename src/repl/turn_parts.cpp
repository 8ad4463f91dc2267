/*
 * Turns a runtime spec into a model client and tool executor that share its output stream and
 * output flag, and separately builds the prompter that reads standard input.
 */
#include "repl/turn_parts.hpp"

#include <unistd.h>

#include <utility>

#include "repl/model_client.hpp"
#include "repl/tool_executor.hpp"

namespace tarvik {

ReplResult<TurnParts> make_turn_parts(const host::Engine& engine, const RuntimeSpec& spec) {
  RuntimeClientOptions options;
  options.model = spec.model;
  // With tools off, the definitions are never fetched and the list keeps its default.
  if (spec.enable_tools) options.tools = engine.tool_definitions();
  options.enable_tools = spec.enable_tools;
  options.emit_output = spec.emit_output;
  options.out = spec.out;
  options.no_color = spec.no_color;
  options.progress = spec.progress;
  TurnParts parts;
  parts.client = std::make_unique<DefaultRuntimeClient>(engine.provider, std::move(options));
  // The executor's constructor takes the registry by value, so it works on its own copy.
  parts.executor = std::make_unique<CliToolExecutor>(engine.registry, spec.allowed_tools, spec.emit_output, spec.out);
  return parts;
}

std::unique_ptr<runtime::PermissionPrompter> make_permission_prompter(runtime::PermissionMode mode, std::FILE* out) {
  return std::make_unique<CliPermissionPrompter>(mode, STDIN_FILENO, out);
}

}  // namespace tarvik
