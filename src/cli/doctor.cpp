/*
 * Collects facts about the installation into one plain struct and renders that struct as JSON or
 * as aligned text. Control runs from run_doctor to gather_doctor_report, which does the probing
 * and starts two external programs, and then to one of the two renderers, which only read the
 * finished struct. Probes that find nothing leave their field at its default (an empty optional,
 * false or an empty list), so the rest of the report still appears. For credentials the struct
 * holds provider names, variable names and presence flags, not the credential values.
 */
#include "cli/doctor.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/build_info.hpp"
#include "cli/tui_launcher.hpp"
#include "config/config_paths.hpp"
#include "config/credential_env.hpp"
#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "config/secret_store.hpp"
#include "support/version_probe.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"
#include "tools/workspace_jail.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A path's bytes need not be valid UTF-8, so the result is for showing only and may differ from
// the real path. Code that touches the file system keeps using the original `path`.
std::string display(const fs::path& path) { return support::utf8_lossy(path.string()); }

// Converts before cutting, and `view` points into `lossy`, so that local must live until the
// returned copy is made. Without a line feed, find gives npos and the whole text is kept. " git
// 2.4 \nmore" gives "git 2.4", while text that starts with a line feed gives an empty string,
// which command_check replaces with a fixed word.
std::string first_line_trimmed(const std::string& text) {
  const std::string lossy = support::utf8_lossy(text);
  const std::string_view view = lossy;
  return std::string(support::trim_unicode(view.substr(0, view.find('\n'))));
}

// The error_code overload keeps an unreadable parent directory from throwing; such an error counts
// as false. Links are followed, so a dangling link is false too.
bool can_stat(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// An absent value becomes null instead of dropping its key, so readers of the JSON find the same
// keys in each report. An empty string stays "" and remains distinct from null.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Keeps the saved credentials of this product: its own provider entry, or
// any entry that stands behind one of its variables.
bool is_tarvik_credential(const runtime::ManagedProviderCredential& entry) {
  // The provider name is compared without regard to ASCII case, the variable names exactly. An
  // entry filed under another provider still counts when it uses one of the two variables.
  return support::ascii_lower(entry.provider) == "tarvik" || entry.env_var == "TARVIK_AUTH_TOKEN" ||
         entry.env_var == "TARVIK_API_KEY";
}

}  // namespace

DoctorCommandCheck command_check(const std::string& name) {
  const support::VersionAnswer answer = support::ask_version(name);
  // The start error is tested first because a program that never ran has no output to quote.
  if (answer.start_error) return {name, false, *answer.start_error};
  if (!answer.ok) {
    std::string detail = first_line_trimmed(answer.err);
    return {name, false, detail.empty() ? "command failed" : detail};
  }
  std::string detail = first_line_trimmed(answer.out);
  return {name, true, detail.empty() ? "ok" : detail};
}

DoctorReport gather_doctor_report() {
  DoctorReport report;
  report.version = cli::build_info::kVersion;
  report.git_sha = cli::build_info::kGitSha;
  report.build_target = cli::build_info::kTarget;
  report.build_date = cli::build_info::kBuildDate;

  // Kept as a path, not only as display text, because the marker lookup near the end needs the
  // real directory.
  const auto cwd = runtime::turn_working_dir();
  if (cwd) report.workspace.cwd = display(*cwd);

  // A load that yields nothing leaves the provider list empty and the report goes on.
  if (auto saved = runtime::load_managed_provider_credentials()) {
    for (const auto& entry : *saved) {
      if (!is_tarvik_credential(entry)) continue;
      // Presence is asked for the entry's own variable, so the report can show a credential that
      // is saved while its variable is not set.
      report.credentials.stored_providers.push_back(
          {entry.provider, entry.env_var, entry.auth_method, runtime::credential_variable_present(entry.env_var)});
    }
  }

  const auto& jail = tools::WorkspaceJail::global();
  report.workspace.jail_enabled = jail.enabled;
  for (const auto& root : jail.roots) report.workspace.jail_roots.push_back(display(root));

  // A configured entry wins and the search runs only without one. A configured path that does not
  // exist is still reported, with tui_entry_exists false, and is not replaced by a located one.
  auto entry = configured_tui_entry();
  if (!entry) entry = locate_tui_entry();
  if (entry) {
    report.package.tui_entry = display(*entry);
    report.package.tui_entry_exists = can_stat(*entry);
  }

  if (auto exe = current_executable()) report.executable = display(*exe);
  // The checks run one after the other, and this order is the row order in both output forms.
  report.commands = {command_check("node"), command_check("git")};

  const auto install = runtime::installation_variables();
  report.package.npm_managed = install.npm_managed;
  report.package.package_root = install.package_root;
  report.package.engine_path = install.engine_path;
  report.package.managed_config = install.managed_config;

  if (auto home = runtime::current_config_home()) report.credentials.config_home = display(*home);
  // Both names are recorded even when unset: the JSON lists them with present false, the text form
  // prints only those that are set.
  for (const char* name : {"TARVIK_API_KEY", "TARVIK_AUTH_TOKEN"}) {
    report.credentials.env.push_back({name, runtime::credential_variable_present(name)});
  }

  const auto hosted = runtime::hosted_server_variables();
  // Filled by position, so the order must follow the fields of DoctorHostedReport. The last five
  // share one type, and swapping two of them would still compile.
  report.hosted = {hosted.user_login,      hosted.hosted_url,   hosted.server_host,
                   hosted.allowed_origins, hosted.execute_code, hosted.shell};

  // Without a working directory there is nowhere to look, and both marker fields stay false, the
  // same as not found.
  if (cwd) {
    const auto markers = runtime::workspace_markers(*cwd);
    report.workspace.tarvik_md = markers.tarvik_md;
    report.workspace.project_settings = markers.project_settings;
  }
  return report;
}

// Json is the ordered variant, so keys come out in the order written here. Starting the lists with
// Json::array() makes an empty one print as [] and not as null.
std::string doctor_json(const DoctorReport& r) {
  Json commands = Json::array();
  for (const auto& c : r.commands) commands.push_back(Json{{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  Json providers = Json::array();
  for (const auto& p : r.credentials.stored_providers) {
    providers.push_back(Json{{"provider", p.provider},
                             {"env_var", p.env_var},
                             {"auth_method", p.auth_method},
                             {"env_present", p.env_present}});
  }
  Json env = Json::array();
  for (const auto& e : r.credentials.env) env.push_back(Json{{"env_var", e.env_var}, {"present", e.present}});
  Json out = {
      {"version", r.version},
      {"git_sha", r.git_sha},
      {"build_target", r.build_target},
      {"build_date", r.build_date},
      {"executable", optional_text(r.executable)},
      {"commands", commands},
      {"package",
       {{"npm_managed", r.package.npm_managed},
        {"package_root", optional_text(r.package.package_root)},
        {"engine_path", optional_text(r.package.engine_path)},
        {"tui_entry", optional_text(r.package.tui_entry)},
        {"tui_entry_exists", r.package.tui_entry_exists},
        {"managed_config", optional_text(r.package.managed_config)}}},
      {"credentials",
       {{"config_home", optional_text(r.credentials.config_home)}, {"stored_providers", providers}, {"env", env}}},
      {"hosted",
       {{"hosted_user_login", r.hosted.hosted_user_login},
        {"hosted_url", optional_text(r.hosted.hosted_url)},
        {"server_host", optional_text(r.hosted.server_host)},
        {"allowed_origins", optional_text(r.hosted.allowed_origins)},
        {"execute_code_enabled", optional_text(r.hosted.execute_code_enabled)},
        {"shell_enabled", optional_text(r.hosted.shell_enabled)}}},
      {"workspace",
       {{"cwd", optional_text(r.workspace.cwd)},
        {"jail_enabled", r.workspace.jail_enabled},
        {"jail_roots", r.workspace.jail_roots},
        {"tarvik_md", r.workspace.tarvik_md},
        {"project_settings", r.workspace.project_settings}}},
  };
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw and lose the whole report. The false argument leaves non-ASCII characters
  // unescaped.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string doctor_text(const DoctorReport& r) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  // Two spaces, a label padded to 16 and one more space put the value after 19 characters,
  // matching the literal rows: "TUI entry" (9) gets 7 padding spaces. A label longer than 16 would
  // push its value out of line. An absent value prints no row.
  auto labelled = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value) line(fmt::format("  {:<16} {}", label, *value));
  };
  line("Tarvik Doctor");
  line(fmt::format("  Version          {}", r.version));
  line(fmt::format("  Target           {}", r.build_target));
  line(fmt::format("  Build date       {}", r.build_date));
  if (r.executable) line(fmt::format("  Executable       {}", *r.executable));
  line("");
  line("Runtime");
  for (const auto& c : r.commands) line(fmt::format("  {:<16} {:<8} {}", c.name, c.ok ? "ok" : "missing", c.detail));
  line("");
  line("Package");
  line(fmt::format("  npm managed      {}", r.package.npm_managed ? "yes" : "no"));
  labelled("package root", r.package.package_root);
  labelled("engine path", r.package.engine_path);
  labelled("TUI entry", r.package.tui_entry);
  labelled("managed config", r.package.managed_config);
  line("");
  line("Credentials");
  labelled("config home", r.credentials.config_home);
  line(fmt::format("  stored providers {}", r.credentials.stored_providers.size()));
  for (const auto& p : r.credentials.stored_providers) {
    line(fmt::format("  - {} via {} ({}, env {})", p.provider, p.env_var, p.auth_method,
                     p.env_present ? "present" : "not set"));
  }
  for (const auto& e : r.credentials.env) {
    if (e.present) line(fmt::format("  env present      {}", e.env_var));
  }
  line("");
  line("Hosted");
  line(fmt::format("  user login       {}", r.hosted.hosted_user_login ? "enabled" : "disabled"));
  labelled("hosted url", r.hosted.hosted_url);
  labelled("server host", r.hosted.server_host);
  labelled("allowed origins", r.hosted.allowed_origins);
  line("");
  line("Workspace");
  labelled("cwd", r.workspace.cwd);
  line(fmt::format("  jail             {}", r.workspace.jail_enabled ? "enabled" : "disabled"));
  for (const auto& root : r.workspace.jail_roots) line(fmt::format("  jail root        {}", root));
  line(fmt::format("  TARVIK.md   {}", r.workspace.tarvik_md ? "found" : "missing"));
  line(fmt::format("  settings.json    {}", r.workspace.project_settings ? "found" : "missing"));
  return out;
}

// doctor_json ends without a line feed, so one is added here; the text form already has its own.
// The status is 0 even when a check failed, because findings belong to the report and not to the
// exit status.
RunResult run_doctor(bool json, std::FILE* out) {
  const DoctorReport report = gather_doctor_report();
  fmt::print(out, "{}", json ? doctor_json(report) + "\n" : doctor_text(report));
  return 0;
}

}  // namespace tarvik
