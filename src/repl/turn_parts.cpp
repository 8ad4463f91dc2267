#include "repl/turn_parts.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repl/model_client.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

// Interim executor and prompter, replaced by the REPL's own once they land.
class InterimExecutor : public runtime::ToolExecutor {
 public:
  InterimExecutor(const tools::GlobalToolRegistry& registry, std::optional<std::set<std::string>> allowed)
      : registry_(registry), allowed_(std::move(allowed)) {}
  runtime::ToolOutcome execute(const std::string& tool_name, const std::string& input) override {
    if (allowed_ && !allowed_->contains(tool_name)) {
      return tl::make_unexpected(runtime::ToolError{
          fmt::format("tool `{}` is not enabled by the current --allowedTools setting", tool_name)});
    }
    auto parsed = support::decode_text<nlohmann::json>(input);
    if (!parsed) {
      return tl::make_unexpected(runtime::ToolError{fmt::format("invalid tool input JSON: {}", parsed.error().message)});
    }
    return registry_.execute(tool_name, *parsed);
  }

 private:
  const tools::GlobalToolRegistry& registry_;
  std::optional<std::set<std::string>> allowed_;
};

class InterimPrompter : public runtime::PermissionPrompter {
 public:
  runtime::PermissionPromptDecision decide(const runtime::PermissionRequest& request) override {
    std::fputs("\nApprove this tool call? [y/N]: ", stdout);
    std::fflush(stdout);
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
    const auto answer = support::trim_unicode(line);
    if (answer == "y" || answer == "yes") return runtime::PermissionAllow{};
    return runtime::PermissionDeny{fmt::format("tool '{}' denied by user approval prompt", request.tool_name)};
  }
};

}  // namespace

ReplResult<TurnParts> make_turn_parts(const host::Engine& engine, const RuntimeSpec& spec) {
  TurnParts parts;
  std::vector<api::ToolDefinition> tools;
  if (spec.enable_tools) tools = engine.tool_definitions();
  RuntimeClientOptions options;
  options.model = spec.model;
  options.tools = std::move(tools);
  options.enable_tools = spec.enable_tools;
  options.emit_output = spec.emit_output;
  options.no_color = spec.no_color;
  options.progress = spec.progress;
  parts.client = std::make_unique<DefaultRuntimeClient>(engine.provider, std::move(options));
  parts.executor = std::make_unique<InterimExecutor>(engine.registry, spec.allowed_tools);
  return parts;
}

std::unique_ptr<runtime::PermissionPrompter> make_permission_prompter(runtime::PermissionMode) {
  return std::make_unique<InterimPrompter>();
}

}  // namespace tarvik
