#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/workspace_keys.hpp"
#include "repl/command_context.hpp"
#include "support/version_probe.hpp"

// The REPL's /doctor: a short coloured readiness report of the programs the
// agent relies on, the account, the configuration and the workspace. It
// changes nothing.
namespace tarvik {

/// The value shown for a `--version` answer: node and git show their whole
/// output trimmed, sh its first line as written ("ok" when it printed
/// nothing); a program that failed shows the red "not found".
std::string doctor_version_value(std::string_view program, const support::VersionAnswer& answer);

/// Prints the report to `out`, each program's line as soon as it answered.
/// `cwd` is the workspace, or why it could not be read; that error, or a
/// configuration that does not load (read with `config_home`), ends the
/// report after the credentials line and is returned.
CommandResult<> print_doctor_report(std::FILE* out, const CommandResult<std::filesystem::path>& cwd,
                                    const std::filesystem::path& config_home, runtime::WorkspaceTrust trust,
                                    std::string_view model,
                                    std::string_view permission_label);

}  // namespace tarvik
