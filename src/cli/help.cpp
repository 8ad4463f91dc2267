/*
 * Builds the version report and the help text as strings and leaves printing to the caller.
 * help_text joins fixed tables of finished lines through add_lines, with the version at the top
 * and the optional slash-command section between flags and examples. The tables are plain text
 * tied to no parser here, so a changed option has to be edited in them by hand.
 */
#include "cli/help.hpp"

#include <string_view>

#include <fmt/format.h>

#include "cli/build_info.hpp"

namespace tarvik {
namespace {

// Each element is one output line without its line feed, indentation included; descriptions sit
// four columns deeper than their syntax line. The commas matter: without one, two neighbouring
// literals would merge into a single line.
constexpr std::string_view kUsage[] = {
    "  tarvik [--model MODEL] [--allowedTools TOOL[,TOOL...]]",
    "      Start the interactive REPL",
    "  tarvik [--model MODEL] [--output-format text|json] prompt TEXT",
    "      Send one prompt and exit",
    "  tarvik [--model MODEL] [--output-format text|json] TEXT",
    "      Shorthand non-interactive prompt mode",
    "  tarvik --resume SESSION.json [/status] [/compact] [...]",
    "      Inspect or maintain a saved session without entering the REPL",
    "  tarvik dump-manifests",
    "  tarvik bootstrap-plan",
    "  tarvik agents",
    "  tarvik skills",
    "  tarvik system-prompt [--cwd PATH] [--date YYYY-MM-DD]",
    "  tarvik agent run [--max-turns N] [--verbose] TASK",
    "      Run an autonomous agent that completes the task without interaction",
    "  tarvik --serve [PORT]",
    "      Start the HTTP API server (default port: 3080)",
    "  tarvik --acp [--session-id ID] [--conversation-id ID]",
    "      Serve the Agent Client Protocol: JSON-RPC lines on stdin and stdout",
    "  tarvik --control-socket",
    "      Serve the control socket: JSON-RPC lines on a private Unix socket",
    "  tarvik login",
    "  tarvik logout",
    "  tarvik whoami",
    "  tarvik account [status | login [--email ADDR] | logout]",
    "  tarvik jail [status | set [PATH] | allow PATH | unallow PATH | enable | disable]",
    "  tarvik extension [list | install SOURCE [--force] | uninstall NAME | update NAME | info NAME]",
    "  tarvik doctor [--json]",
    "  tarvik update",
    "  tarvik uninstall",
    "  tarvik init",
};

// The --no-tui line really is one column short of the others.
constexpr std::string_view kFlags[] = {
    "  --model MODEL              Override the active model",
    "  --output-format FORMAT     Non-interactive output format: text or json",
    "  --permission-mode MODE     Set read-only, workspace-write, or danger-full-access",
    "  --dangerously-skip-permissions  Skip all permission checks",
    "  --allowedTools TOOLS       Restrict enabled tools (repeatable; comma-separated aliases "
    "supported)",
    "  --headless                 JSON-RPC mode: emit events as JSON Lines on stdout, read actions "
    "from stdin",
    "  --no-tui, --notui         Skip the Ink TUI and run the backend CLI directly (preferred flag: "
    "--notui)",
    "  --serve [PORT]             Start the HTTP API server (default port: 3080)",
    "  --version, -V              Print version and build information locally",
};

// Printed as written, with the escaped quotes appearing as plain ones. Defaults quoted here, such
// as port 3080, also appear in the usage and flag tables, so the three must change together.
constexpr std::string_view kExamples[] = {
    "  tarvik --model tarvik-beta \"summarize this repo\"",
    "  tarvik --output-format json prompt \"explain src/main.rs\"",
    "  tarvik --allowedTools read,glob \"summarize Cargo.toml\"",
    "  tarvik --resume session.json /status /diff /export notes.txt",
    "  tarvik agents",
    "  tarvik /skills",
    "  tarvik agent run --model tarvik-beta \"fix the failing tests\"",
    "  tarvik --serve                          Start API server on port 3080",
    "  tarvik --serve 8080                     Start API server on port 8080",
    "  tarvik login",
    "  tarvik doctor --json",
    "  tarvik init",
};

// The array length is deduced from the argument, so a table can gain or lose lines without a count
// to update. Each line gets its line feed here, the last one included.
template <std::size_t N>
void add_lines(std::string& out, const std::string_view (&lines)[N]) {
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
}

}  // namespace

std::string version_report() {
  // The split literal joins into one "Build date" row. The four placeholders are filled by
  // position, so the arguments must keep the order of the labels.
  return fmt::format(
      "Tarvik CLI\n  Version          {}\n  Git SHA          {}\n  Target           {}\n  Build "
      "date       {}",
      cli::build_info::kVersion, cli::build_info::kGitSha, cli::build_info::kTarget,
      cli::build_info::kBuildDate);
}

std::string help_text(const std::optional<SlashCommandHelp>& slash) {
  std::string out = fmt::format("tarvik v{}\n\nUsage:\n", cli::build_info::kVersion);
  add_lines(out, kUsage);
  out += "\nFlags:\n";
  add_lines(out, kFlags);
  // Without a table the section is replaced by a single line feed, which leaves one blank line
  // between the flags and the examples.
  if (slash) {
    out += "\nInteractive slash commands:\n";
    out += slash->help_text;
    // The table's text arrives without a final line feed: the first one here ends it, the second
    // makes a blank line.
    out += "\n\n";
    std::string listed;
    for (const auto& command : slash->resume_safe) {
      // The separator goes before each item except the first, so none trails. "status" without a
      // hint and "export" with the hint "[file]" give "/status, /export [file]".
      if (!listed.empty()) listed += ", ";
      listed += "/" + command.name;
      if (command.argument_hint) listed += " " + *command.argument_hint;
    }
    out += fmt::format("Resume-safe commands: {}\n", listed);
  } else {
    out += '\n';
  }
  out += "Examples:\n";
  add_lines(out, kExamples);
  return out;
}

}  // namespace tarvik
