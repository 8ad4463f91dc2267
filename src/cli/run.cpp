/*
 * Turns a command line into one action and hands it to the matching callback in Modes; only the
 * version report and the help are written here. A second group of functions answers, before run is
 * called, whether a command line can do without a working directory: without_workspace loosens the
 * parsing, then asks_for_no_turn parses with it and judges the action through runs_no_turn.
 */
#include "cli/run.hpp"

#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "engine/prompt.hpp"
#include "support/overloaded.hpp"

namespace tarvik {
namespace {

using support::overloaded;

// The flush is part of the check because stdio buffers: a full disk may show only there. After a
// short write the flush is skipped, so errno still belongs to the write.
RunResult write_all(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return tl::make_unexpected(failure(std::strerror(errno)));
  }
  return 0;
}

// Whether the action builds its prompt for the process's own workspace, and
// so takes the git facts' sandbox opened for it at start-up.
bool builds_prompt_here(const CliAction& action) {
  // The terminal UI is the one interactive form that does not count; the others do.
  if (const auto* interactive = std::get_if<action::Interactive>(&action)) return !interactive->tui;
  return std::holds_alternative<action::Prompt>(action) || std::holds_alternative<action::AgentRun>(action);
}

}  // namespace

namespace {

// Only the first word decides: "help x" asks for usage, "x --help" does not. `no_words` is the
// answer for an empty list, since subcommands differ there.
bool asks_for_usage(const std::vector<std::string>& words, bool no_words) {
  if (words.empty()) return no_words;
  const std::string& first = words.front();
  return first == "help" || first == "-h" || first == "--help";
}

}  // namespace

// The generic lambda answers false, so a newly added action is held to need the working directory
// until it is listed here.
bool runs_no_turn(const CliAction& action) {
  return std::visit(overloaded{
                        [](const action::Version&) { return true; },
                        [](const action::Help&) { return true; },
                        // `jail` alone shows the status; `extension` alone, its usage.
                        [](const action::Jail& a) { return asks_for_usage(a.words, false); },
                        [](const action::Extension& a) { return asks_for_usage(a.words, true); },
                        [](const auto&) { return false; },
                    },
                    action);
}

bool asks_for_no_turn(const std::vector<std::string>& args, const Modes& modes) {
  const auto parsed = parse_args(args, modes.parse);
  return parsed && runs_no_turn(*parsed);
}

Modes without_workspace(Modes modes) {
  // Accepts whatever names are given and yields an empty set, so parsing can't fail over a tool
  // name here.
  modes.parse.normalize_allowed_tools = [](const std::vector<std::string>&) -> tl::expected<AllowedToolSet, CliError> {
    return AllowedToolSet{};
  };
  modes.parse.warn = nullptr;
  return modes;
}

RunResult run(const std::vector<std::string>& args, const Modes& modes, std::FILE* out) {
  auto parsed = parse_args(args, modes.parse);
  // Done before the dispatch, since a mode may run for long, and also after a failed parse, when
  // nothing will take up the early facts.
  if (!parsed || !builds_prompt_here(*parsed)) runtime::drop_git_facts_opened_early();
  if (!parsed) return tl::make_unexpected(std::move(parsed.error()));
  // There is no catch-all, unlike in runs_no_turn: an action added to CliAction without a case
  // here fails to compile.
  return std::visit(
      overloaded{
          [&](const action::Version&) { return write_all(out, version_report() + "\n"); },
          [&](const action::Help&) { return write_all(out, help_text(modes.slash_help())); },
          [&](const action::Serve& a) { return modes.serve(a); },
          [&](const action::ControlSocket& a) { return modes.control_socket(a); },
          [&](const action::Acp& a) { return modes.acp(a); },
          [&](const action::Interactive& a) {
            // Headless is tested first and so wins when both flags are set; the REPL is what
            // remains when neither is.
            if (a.headless) return modes.headless(a);
            if (a.tui) return modes.tui(a);
            return modes.repl(a);
          },
          [&](const action::Prompt& a) { return modes.prompt(a); },
          [&](const action::ResumeSession& a) { return modes.resume(a); },
          [&](const action::Doctor& a) { return modes.doctor(a); },
          [&](const action::Whoami& a) { return modes.whoami(a); },
          [&](const action::Account& a) { return modes.account(a); },
          [&](const action::Jail& a) { return modes.jail(a); },
          [&](const action::Extension& a) { return modes.extension(a); },
          [&](const action::Uninstall& a) { return modes.uninstall(a); },
          [&](const action::AgentRun& a) { return modes.agent_run(a); },
          [&](const action::Login& a) { return modes.login(a); },
          [&](const action::Logout& a) { return modes.logout(a); },
          [&](const action::Init& a) { return modes.init(a); },
          [&](const action::Update& a) { return modes.update(a); },
          [&](const action::Agents& a) { return modes.agents(a); },
          [&](const action::Skills& a) { return modes.skills(a); },
          [&](const action::PrintSystemPrompt& a) { return modes.print_system_prompt(a); },
          [&](const action::BootstrapPlan& a) { return modes.bootstrap_plan(a); },
          [&](const action::DumpManifests& a) { return modes.dump_manifests(a); },
      },
      *parsed);
}

}  // namespace tarvik
