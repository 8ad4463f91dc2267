// Screens about the running orchestrator and its workspace, and the
// commands that change the set of active context files.

#include <filesystem>

#include <fmt/format.h>

#include "config/command_env.hpp"
#include "engine/compact.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"

namespace orchestrator::slash {
namespace {

namespace fs = std::filesystem;

// The permission mode as its variant is named.
std::string_view mode_name(runtime::PermissionMode mode) {
  // These names differ from the labels that /permissions shows and accepts, so text from /status
  // or /config shouldn't be taken as input for that command.
  switch (mode) {
    case runtime::PermissionMode::ReadOnly: return "ReadOnly";
    case runtime::PermissionMode::Prompt: return "Prompt";
    case runtime::PermissionMode::WorkspaceWrite: return "WorkspaceWrite";
    case runtime::PermissionMode::DangerFullAccess: return "DangerFullAccess";
    case runtime::PermissionMode::Allow: return "Allow";
  }
  // Covers a value outside the enumerators above by reporting the widest access, so an unknown
  // mode isn't shown as a restricted one.
  return "DangerFullAccess";
}

// The error_code overload keeps a failed lookup from throwing. Such a failure counts as "not
// there", so a path that can't be examined looks the same as a missing one.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void status(AgentOrchestrator& o, const Args&) {
  const auto copy = o.session->copy();
  info(o, fmt::format("Session: {} messages, ~{} tokens\nModel: {}\nPermission mode: {}", copy.session.messages.size(),
                      runtime::estimate_session_tokens(copy.session), o.config.model,
                      mode_name(o.config.permission_mode)));
}

void config(AgentOrchestrator& o, const Args&) {
  // An unset limit is printed as "unlimited"; a limit of 0 is still a set value and prints as 0.
  const std::string max_turns = o.config.max_turns ? std::to_string(*o.config.max_turns) : "unlimited";
  info(o, fmt::format("Configuration\n\nModel: {}\nPermission mode: {}\nWorking directory: {}\nMax turns: {}\n"
                      "System prompts: {}\n\nRouting Table:\n{}",
                      o.config.model, mode_name(o.config.permission_mode), o.config.cwd.string(), max_turns,
                      o.config.system_prompt.size(), o.router.render_table()));
}

// Runs all checks and reports them together, so one failure doesn't hide the rest. It only looks:
// missing directories are reported, not created.
void doctor(AgentOrchestrator& o, const Args&) {
  const auto& cwd = o.config.cwd;
  support::Command git;
  git.argv = {"git", "--version"};
  // Git is run only if setting its working directory succeeded. A failure in either step leaves
  // ran without a value, which the next line tests before reading the exit code.
  const auto ran = support::start_in(git, cwd).and_then([&] { return support::run_process(git); });
  const bool git_ok = ran && ran->exit_code == 0;
  // Asks only whether the variable is set. The key is neither tried nor printed, so OK doesn't
  // mean that a provider accepts it.
  const bool key = runtime::api_key_variable_set();
  const auto global_dir = runtime::user_config_dir_compat();
  // The directory may be unknown altogether, so it is tested before use; unknown and absent both
  // show as MISS.
  const bool global = global_dir && path_exists(*global_dir);
  std::string text = "System Health Check\n\n";
  text += fmt::format("  [{}] git\n", git_ok ? "OK" : "FAIL");
  text += fmt::format("  [{}] API key configured\n", key ? "OK" : "WARN");
  text += fmt::format("  [{}] Working directory ({})\n", path_exists(cwd) ? "OK" : "FAIL", cwd.string());
  text += fmt::format("  [{}] .tarvik/ directory\n", path_exists(cwd / ".tarvik") ? "OK" : "MISS");
  text += fmt::format("  [{}] Global config (~/.tarvik/)\n", global ? "OK" : "MISS");
  text += fmt::format("\n  Platform: {}\n  Arch: {}", support::build_os(), support::build_arch());
  info(o, std::move(text));
}

void version(AgentOrchestrator& o, const Args&) { info(o, "Tarvik CLI v2.0.44"); }

void context(AgentOrchestrator& o, const Args&) {
  if (o.context_files.empty()) {
    info(o, "No context files active.\n\nUse /add-dir <path> to add files, or toggle files in the sidebar (Ctrl+E).");
    return;
  }
  std::string lines;
  for (const auto& path : o.context_files) {
    if (!lines.empty()) lines += '\n';
    lines += "  " + path;
  }
  info(o, fmt::format("Active Context Files ({})\n\n{}", o.context_files.size(), lines));
}

// Adds the regular files directly inside the directory and doesn't descend into subdirectories.
void add_dir(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /add-dir <path>\n\nAdds all files in the directory to the active context.");
    return;
  }
  const fs::path given(*args);
  // A relative path is taken from the orchestrator's working directory, not the process's: with
  // /work as cwd, "src" means /work/src.
  const fs::path dir = given.is_absolute() ? given : o.config.cwd / given;
  std::error_code ec;
  // The system reads a path only up to a NUL: the text would name the
  // directory before it, not the one the user wrote.
  if (args->find('\0') != std::string::npos || !fs::is_directory(dir, ec)) {
    warn(o, fmt::format("Not a directory: {}", dir.string()));
    return;
  }
  std::size_t count = 0;
  // Opening and stepping both report through ec instead of throwing. An error ends the loop, and
  // the files added up to then stay in the context.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Has its own error code, so an entry that can't be examined is skipped without ending the
    // walk through ec.
    std::error_code file_ec;
    if (!fs::is_regular_file(it->path(), file_ec)) continue;
    o.context_files.insert(it->path().string());
    // Counts the files found, including those that were already in the context.
    ++count;
  }
  // Requests resolved from now on carry the files; the sidebar shows them.
  o.sync_sidebar_snapshot();
  info(o, fmt::format("Added {} files from {} to context.", count, dir.string()));
}

const CommandRow kRows[] = {
    {{"status", "st"}, status},       {{"config", "cfg"}, config},   {{"doctor"}, doctor},
    {{"version", "v"}, version},      {{"context", "ctx"}, context}, {{"add-dir", "add-directory"}, add_dir},
};

}  // namespace

std::span<const CommandRow> status_commands() { return kRows; }

}  // namespace orchestrator::slash
