#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"

// `tarvik doctor [--json]` diagnoses an installation: the build, the two
// programs the product relies on, how it was installed, which credentials
// are saved or exported, the hosted-mode settings and the workspace. It
// changes nothing.
namespace tarvik {

struct DoctorCommandCheck {
  std::string name;
  bool ok = false;
  std::string detail;  // first line of the output, or the failure
};

struct DoctorPackageReport {
  bool npm_managed = false;
  std::optional<std::string> package_root;
  std::optional<std::string> engine_path;
  std::optional<std::string> tui_entry;
  bool tui_entry_exists = false;
  std::optional<std::string> managed_config;
};

struct DoctorCredentialProvider {
  std::string provider;
  std::string env_var;
  std::string auth_method;
  bool env_present = false;
};

struct DoctorEnvCredential {
  std::string env_var;
  bool present = false;
};

struct DoctorCredentialReport {
  std::optional<std::string> config_home;
  std::vector<DoctorCredentialProvider> stored_providers;
  std::vector<DoctorEnvCredential> env;
};

struct DoctorHostedReport {
  bool hosted_user_login = false;
  std::optional<std::string> hosted_url;
  std::optional<std::string> server_host;
  std::optional<std::string> allowed_origins;
  std::optional<std::string> execute_code_enabled;  // the raw switch text
  std::optional<std::string> shell_enabled;         // the raw switch text
};

struct DoctorWorkspaceReport {
  std::optional<std::string> cwd;
  bool jail_enabled = false;
  std::vector<std::string> jail_roots;
  bool tarvik_md = false;
  bool project_settings = false;
};

struct DoctorReport {
  std::string version;
  std::string git_sha;
  std::string build_target;
  std::string build_date;
  std::optional<std::string> executable;
  std::vector<DoctorCommandCheck> commands;
  DoctorPackageReport package;
  DoctorCredentialReport credentials;
  DoctorHostedReport hosted;
  DoctorWorkspaceReport workspace;
};

/// Runs `name --version` (through PATH) and waits: ok with the first line
/// of its output ("ok" when none) on status 0; else the first line of its
/// error output ("command failed" when none), or why it could not start.
DoctorCommandCheck command_check(const std::string& name);

/// Gathers the report; every probe that fails becomes a value in it.
DoctorReport gather_doctor_report();

/// The report as pretty-printed JSON (two-space indent), keys in report
/// order, absent texts as null; no final newline.
std::string doctor_json(const DoctorReport& report);

/// The aligned text form, one line each, ending in a newline.
std::string doctor_text(const DoctorReport& report);

/// `doctor`: the report on `out`, as JSON or as text.
RunResult run_doctor(bool json, std::FILE* out);

}  // namespace tarvik
