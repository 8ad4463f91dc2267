#include "config/execution_context.hpp"

#include "config/config_paths.hpp"

namespace runtime {

namespace {

std::optional<HostedExecutionContext>& slot() {
  thread_local std::optional<HostedExecutionContext> context;
  return context;
}

}  // namespace

HostedExecutionContextGuard::~HostedExecutionContextGuard() { slot() = std::move(previous_); }

HostedExecutionContextGuard enter_hosted_execution_context(HostedExecutionContext context) {
  std::optional<HostedExecutionContext> previous = std::move(slot());
  slot() = std::move(context);
  return HostedExecutionContextGuard(std::move(previous));
}

std::optional<HostedExecutionContext> current_hosted_execution_context() { return slot(); }

bool current_context_is_hosted() { return slot() && slot()->hosted; }

std::optional<std::filesystem::path> current_config_home() {
  if (const auto& ctx = slot()) return ctx->config_home;
  return user_config_home();
}

tl::expected<std::filesystem::path, std::error_code> current_working_dir() {
  if (const auto& ctx = slot()) return ctx->working_dir;
  return process_working_dir();
}

tl::expected<std::filesystem::path, std::error_code> process_working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return tl::make_unexpected(ec);
  return cwd;
}

TurnRoots current_turn_roots() {
  if (const auto& ctx = slot()) return ctx->roots ? *ctx->roots : users_roots(ctx->working_dir, ctx->config_home);
  return users_roots(current_working_dir().value_or(std::filesystem::path(".")));
}

std::optional<std::vector<SkillDefinition>> current_visible_skills() {
  if (const auto& ctx = slot()) return ctx->visible_skills;
  return std::nullopt;
}

}  // namespace runtime
