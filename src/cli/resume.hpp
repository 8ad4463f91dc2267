#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"

// `tarvik --resume SESSION.json [/command ...]`: runs the resume-safe slash
// commands against a saved session file without starting a conversation,
// writing the file back when a command changes it.
namespace tarvik {

struct ResumeServices {
  /// The REPL help text for /help.
  std::function<std::string()> repl_help;
  /// The mode /status reports (the environment's default, not --permission-mode).
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
};

/// Loads the session (status 1 with "failed to restore session: …" on
/// `err`), then runs each command in order, printing its message on `out`;
/// a command that is no slash command, outside the resume table or failing
/// ends with status 2 and its text on `err`.
RunResult run_resume(const action::ResumeSession& request, const ResumeServices& services, std::FILE* out,
                     std::FILE* err);

}  // namespace tarvik
