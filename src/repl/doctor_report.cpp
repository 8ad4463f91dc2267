/*
 * Prints the /doctor report section by section, so whatever was written before a failure stays on
 * screen. Program versions and the account's state come first because they need no workspace; only
 * then are cwd and the configuration checked, and either can end the report with an error. A
 * program that gives no good answer is no such error: doctor_version_value turns it into a value
 * on that program's line.
 */
#include "repl/doctor_report.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/config_paths.hpp"
#include "config/service_settings.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kPresent = "\x1b[38;5;46m+\x1b[0m";
constexpr std::string_view kAbsent = "\x1b[38;5;240m-\x1b[0m";
constexpr std::string_view kFound = "\x1b[38;5;46mfound\x1b[0m";
constexpr std::string_view kInstructionsMissing = "\x1b[38;5;240mmissing (run /init)\x1b[0m";
constexpr std::string_view kSettingsMissing = "\x1b[38;5;240mmissing\x1b[0m";
constexpr std::string_view kNotFound = "\x1b[38;5;196mnot found\x1b[0m";

}  // namespace

std::string doctor_version_value(std::string_view program, const support::VersionAnswer& answer) {
  if (!answer.ok) return std::string(kNotFound);
  // This string owns the bytes that the views below point into, so each return makes a copy.
  const std::string text = support::utf8_lossy(answer.out);
  if (program != "sh") return std::string(support::trim_unicode(text));
  if (text.empty()) return "ok";
  // Without a newline find gives npos, and substr then keeps the whole text.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // The cut at '\n' leaves the '\r' of a "\r\n" ending behind: "5.2\r\n" is first "5.2\r", then
  // "5.2".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

CommandResult<> print_doctor_report(std::FILE* out, const CommandResult<std::filesystem::path>& cwd,
                                    const std::filesystem::path& config_home, runtime::WorkspaceTrust trust,
                                    std::string_view model,
                                    std::string_view permission_label) {
  print_text(out, "  \x1b[1mTarvik CLI Doctor\x1b[0m\n\n");
  struct Row {
    const char* program;
    const char* label;
  };
  // The labels are padded to 15 characters each, so the values line up; a new label needs the same
  // width.
  for (const Row row : {Row{"node", "Node.js:       "}, Row{"git", "Git:           "}, Row{"sh", "Shell (sh):    "}}) {
    const auto answer = support::ask_version(row.program);
    print_text(out, fmt::format("  {}{}\n", row.label, doctor_version_value(row.program, answer)));
  }

  print_text(out, "\n  \x1b[1mTarvik credentials:\x1b[0m\n");
  const auto account = runtime::account_presence();
  print_text(out, fmt::format("  {} Tarvik ({})\n", account.credential_present ? kPresent : kAbsent,
                         account.free_mode ? "free model" : "API credits"));

  if (!cwd) return tl::make_unexpected(cwd.error());
  auto config = runtime::ConfigLoader{*cwd, config_home}.load(trust);
  if (!config) return tl::make_unexpected(CommandError{config.error().message});
  print_text(out, fmt::format("\n  MCP servers:   {} configured\n  Active model:  {}\n  Permission:    {}\n",
                         config->feature_config.mcp.size(), model, permission_label));

  const auto markers = runtime::workspace_markers(*cwd);
  print_text(out, fmt::format("\n  \x1b[1mWorkspace:\x1b[0m\n  TARVIK.md {}\n  settings.json  {}\n",
                         markers.tarvik_md ? kFound : kInstructionsMissing,
                         markers.project_settings ? kFound : kSettingsMissing));
  return {};
}

}  // namespace tarvik
