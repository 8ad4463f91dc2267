#include "config/execution_context.hpp"

#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "support/beneath.hpp"

namespace runtime {

namespace {

std::optional<HostedExecutionContext>& slot() {
  thread_local std::optional<HostedExecutionContext> context;
  return context;
}

// The folder the installed context's turn holds is the thread's held
// folder, so that every door opened on its path on this thread uses it.
void hold_context_folder() {
  const auto& ctx = slot();
  support::hold_folder_on_thread(ctx && ctx->roots ? ctx->roots->folder : nullptr);
}

}  // namespace

HostedExecutionContextGuard::~HostedExecutionContextGuard() {
  slot() = std::move(previous_);
  hold_context_folder();
}

HostedExecutionContextGuard enter_hosted_execution_context(HostedExecutionContext context) {
  std::optional<HostedExecutionContext> previous = std::move(slot());
  slot() = std::move(context);
  hold_context_folder();
  return HostedExecutionContextGuard(std::move(previous));
}

std::optional<HostedExecutionContext> current_hosted_execution_context() { return slot(); }

bool current_context_is_hosted() { return slot() && slot()->hosted; }

std::optional<std::string> create_through_door(std::string_view writer, const std::filesystem::path& path,
                                               std::uint64_t bytes,
                                               const std::function<std::optional<std::string>()>& write) {
  const auto& ctx = slot();
  if (!ctx || !ctx->hosted) return write();
  // Fails closed: a hosted writer no door was installed for would create
  // in a tenant's folder unasked.
  if (!ctx->create_door) return std::string(kNoCreateDoor);
  return ctx->create_door(writer, path, bytes, write);
}

std::optional<std::filesystem::path> current_config_home() {
  if (const auto& ctx = slot()) return ctx->config_home;
  return user_config_home();
}

tl::expected<std::filesystem::path, std::error_code> current_working_dir() {
  if (const auto& ctx = slot()) return ctx->working_dir;
  // The held workspace by the name it had when it was opened, which every
  // door then answers from its descriptor: the name the working directory
  // has by now could be swapped for a link before it is used.
  if (const auto held = support::held_folder()) return held->root();
  return process_working_dir();
}

tl::expected<std::filesystem::path, std::error_code> process_working_dir() {
  // The name read once from the folder the process holds: the kernel's name
  // now could be the link's, or lead to another folder by the time it is
  // used.
  if (const auto held = support::process_held_folder()) return held->root();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return tl::make_unexpected(ec);
  return cwd;
}

tl::expected<void, std::string> hold_process_workspace() {
  // The shell's name for the folder, when it still is the folder's own.
  std::optional<std::filesystem::path> shown;
  if (auto pwd = env_raw("PWD"); pwd && !pwd->empty()) shown = std::filesystem::path(*pwd);
  auto door = support::Beneath::open_working_directory(shown);
  if (!door) return tl::make_unexpected(door.error().message);
  support::hold_process_folder(std::make_shared<const support::Beneath>(std::move(*door)));
  return {};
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
