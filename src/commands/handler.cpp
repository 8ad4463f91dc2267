/*
 * Answers a slash command typed in the REPL with ready-to-print text. handle_slash_command parses
 * the line, visits the parsed variant and pairs the message from the matching function with a
 * session. That session is a copy of the caller's, except after a compaction that removed
 * messages, when the shortened one is returned. The text functions take their facts from the
 * screen variables, the file system and fixed strings; launch_desktop_app is the one that also
 * starts processes. Paths under the user's home go through home_dir_compat, so the lookup rule
 * lives in one place, and a missing home leads to a fallback text or a shorter search, not to an
 * error.
 */
#include "commands/handler.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/slash.hpp"
#include "config/screen_variables.hpp"
#include "support/overloaded.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace commands {
namespace {

// Kept without a trailing slash, because each use appends its own "/" or "/page".
constexpr std::string_view kDocsBase = "https://docs.tarvik.dev/cli";
// The port is also spelled out in the `tarvik --serve 3080` lines of render_local_ai, so the two
// have to change together.
constexpr std::string_view kLocalEndpoint = "http://127.0.0.1:3080";
// The names render_theme accepts and lists, in display order. The size is explicit: dropping a
// name without lowering the 5 would leave an empty entry, which would then match an empty
// argument.
constexpr std::array<std::string_view, 5> kThemes = {"default", "nord", "tokyo-night", "catppuccin", "gruvbox"};

// Fills up to `width` with spaces, counting characters and not bytes, so that text such as "✓" or
// "—" still lines up. Longer text comes back uncut and simply pushes the next column to the right.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const auto chars = support::utf8_char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string lines(const std::vector<std::string>& parts) { return support::join(parts, "\n"); }

std::string theme_list() {
  std::string out;
  for (auto name : kThemes) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Reads a whole string as a decimal number. Missing text, an empty string, trailing characters and
// a value too large for `Int` all give none, so callers can supply their default with value_or.
// "+5" gives 5, while "++5", "-5" and "5x" give none.
template <class Int>
std::optional<Int> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars does not accept a leading plus, so a single one is removed by hand.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // Catches a bare "+", a second sign and a minus before parsing; the minus test keeps negative
  // input out even if `Int` were a signed type.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  Int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An overflow is reported through `ec`; stopping early, as at the "x" of "5x", shows only in
  // `end`. Both tests are needed to reject partial numbers.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

/// One listing line per entry of `dir`, in the order the system yields them.
template <class Line>
void list_dir(const std::filesystem::path& dir, std::vector<std::string>& out, Line line) {
  std::error_code ec;
  // The error-code form does not throw for a missing or unreadable directory: `ec` is set, the
  // loop is not entered and `out` stays as it was. Callers rely on this to pass directories that
  // may not exist.
  std::filesystem::directory_iterator it(dir, ec), end;
  // Advancing in the loop header means a skipped name still moves on. If advancing fails, the loop
  // ends and the lines gathered so far are kept.
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // File names can be arbitrary bytes on some systems; the lines built here are padded by
    // character count and shown as text, so a name that is not UTF-8 is left out.
    if (!support::is_valid_utf8(name)) continue;
    out.push_back(line(it->path().filename(), dir));
  }
}

// Builds a path for display: `a`/`b` under the home directory, or `fallback` unchanged when no
// home is known. The callers pass a "~/..." spelling as the fallback, which is meant to be read
// and not opened by this program.
std::string home_child(std::string_view a, std::string_view b, std::string_view fallback) {
  if (auto home = home_dir_compat()) return (*home / a / b).string();
  return std::string(fallback);
}

}  // namespace

// Finds the home directory from the screen variables, or none. Callers must handle none, usually
// by leaving out the per-user directory.
std::optional<std::filesystem::path> home_dir_compat() {
  const auto vars = runtime::screen_variables();
  // A home variable that is set decides alone: when it is empty the answer is none, and the user
  // profile is not consulted. The profile counts only when home is not set at all, and an empty
  // profile is treated like a missing one.
  if (vars.home) {
    if (vars.home->empty()) return std::nullopt;
    return std::filesystem::path(*vars.home);
  }
  if (vars.user_profile && !vars.user_profile->empty()) return std::filesystem::path(*vars.user_profile);
  return std::nullopt;
}

// Builds the help from slash_command_specs, so a command added to that table appears here without
// a change to this function.
std::string render_slash_command_help() {
  std::vector<std::string> out = {"Slash commands", "  [resume] means the command also works with --resume SESSION.json"};
  for (const auto& spec : slash_command_specs()) {
    std::string label = "/" + std::string(spec.name);
    if (spec.argument_hint) label += " " + std::string(*spec.argument_hint);
    // The label column is 20 characters wide. A 9-character label gets 11 spaces plus the
    // separating one; a 25-character label gets just the separating one, so its summary starts
    // further right.
    std::string line = "  " + pad(label, 20) + " " + std::string(spec.summary);
    if (!spec.aliases.empty()) {
      std::vector<std::string> aliases;
      for (auto alias : spec.aliases) aliases.push_back("/" + std::string(alias));
      line += " (aliases: " + support::join(aliases, ", ") + ")";
    }
    if (spec.resume_supported) line += " [resume]";
    out.push_back(std::move(line));
  }
  return lines(out);
}

// Lists the entries of the user's command directory first, then those of the one under the current
// directory. The lists are not merged: a name present in both gets two lines, told apart by the
// "from" part. The last extension is dropped, so "review.md" shows as "/review".
std::string render_commands_list() {
  std::vector<std::string> out = {"Custom slash commands"};
  std::vector<std::filesystem::path> dirs;
  if (auto home = home_dir_compat()) dirs.push_back(*home / ".tarvik" / "commands");
  // A relative path, resolved against the process's current directory, so the result depends on
  // where the program runs.
  dirs.push_back(std::filesystem::path(".tarvik") / "commands");
  for (const auto& dir : dirs)
    list_dir(dir, out, [](const std::filesystem::path& file, const std::filesystem::path& from) {
      return "  /" + pad(file.stem().string(), 20) + " (from " + from.string() + ")";
    });
  // `out` starts with its heading, so a size of 1 means neither directory gave a line. This test
  // has to come before the closing lines are added.
  if (out.size() == 1) {
    out.push_back("  No custom commands found.");
    out.push_back("  Add Markdown prompts under `.tarvik/commands/` to define your own.");
  }
  out.push_back("");
  out.push_back("Use /help to list built-in commands.");
  return lines(out);
}

// Works like render_commands_list on the extension directories, but prints the full entry name,
// because a dot in a folder name is not a file extension here.
std::string render_extensions() {
  std::vector<std::string> out = {"Extensions"};
  std::vector<std::filesystem::path> dirs;
  if (auto home = home_dir_compat()) dirs.push_back(*home / ".tarvik" / "extensions");
  dirs.push_back(std::filesystem::path(".tarvik") / "extensions");
  for (const auto& dir : dirs)
    list_dir(dir, out, [](const std::filesystem::path& file, const std::filesystem::path& from) {
      return "  " + pad(file.string(), 24) + "  (" + from.string() + "/)";
    });
  // As above, a lone heading means nothing was found.
  if (out.size() == 1) {
    out.push_back("  No extensions installed.");
    out.push_back("  Drop a folder under `.tarvik/extensions/<name>/` to add one.");
  }
  return lines(out);
}

// Without a name, shows the current theme and the choices. A name must match an entry of kThemes
// exactly, including case, so "Nord" gets the unknown-theme answer that lists the valid ones.
std::string render_theme(const std::optional<std::string>& name) {
  // An unset theme variable reads as "default". The value is shown as it is set and is not checked
  // against kThemes.
  const auto current = runtime::screen_variables().theme.value_or("default");
  if (!name) return lines({"Current theme: " + current, "Available: " + theme_list(), "Usage: /theme <name>"});
  for (auto theme : kThemes)
    if (theme == *name)
      return lines({fmt::format("Theme switched to `{}`.", *name), fmt::format("Set permanently with: TARVIK_THEME={}", *name),
                    "(restart `tarvik` to take effect)"});
  return fmt::format("Unknown theme `{}`. Available: {}.", *name, theme_list());
}

// Version, build date, SHA and target come from `facts`; the OS and architecture are taken from
// the support library instead.
std::string render_about(const AboutFacts& facts) {
  return lines({"Tarvik CLI", fmt::format("  Version       {}", facts.version),
                fmt::format("  Build date    {}", facts.build_date), fmt::format("  Git SHA       {}", facts.git_sha),
                fmt::format("  Target        {}", facts.target),
                fmt::format("  Host OS/Arch  {}/{}", support::build_os(), support::build_arch()), "  Config home   ~/.tarvik/",
                fmt::format("  Docs          {}/", kDocsBase)});
}

std::string render_tasks() {
  return lines({"Background tasks", "  Use /agents to manage active background agents.",
                "  Use Ctrl+B to send the current prompt to a background agent.",
                "  Use /skills to view tasks defined under `.tarvik/agents/`."});
}

std::string render_shortcuts() {
  return lines({"Keyboard shortcuts", "  Ctrl+C        Cancel current request", "  Ctrl+D        Exit",
                "  Ctrl+B        Run as background agent", "  Ctrl+E        Toggle sidebar",
                "  Ctrl+L        Clear screen", "  Ctrl+R        Reverse search history",
                "  Esc           Dismiss dialog / cancel", "  Tab           Autocomplete slash command",
                "  Shift+Tab     Cycle permission mode", "  ↑ / ↓         Navigate options",
                "  /             Start a slash command", "  ?             Show context-sensitive help",
                "Full reference: /shortcuts --all (or /help)."});
}

std::string render_privacy() {
  return lines({"Privacy & data handling", "  • Tarvik CLI processes prompts on-device by default.",
                "  • Model API calls are routed through Tarvik only.",
                "    Use OTP login or TARVIK_API_KEY for authentication.",
                "  • Sessions persist locally at: ~/.tarvik/sessions.db",
                "  • Credentials are encrypted at rest in: ~/.tarvik/credentials.json",
                "  • No telemetry is collected unless TARVIK_TELEMETRY=1 is set.",
                "  • To purge all local data: `rm -rf ~/.tarvik/`", fmt::format("Full policy: {}/privacy", kDocsBase)});
}

// The doubled backslashes make the escape sequences appear as readable text to copy, instead of
// sending control characters or a line break to the terminal.
std::string render_terminal_setup() {
  return lines({"Terminal setup", "  Shift+Enter newline (instead of submit):",
                "    iTerm2:   Preferences > Profiles > Keys > Key Mappings",
                "              Map Shift+Enter to send escape sequence `\\033\\015`",
                "    VS Code:  terminal.integrated.sendKeybindingsToShell = true",
                "    Windows Terminal: Settings > Actions > Add `sendInput \"\\n\"` for Shift+Enter",
                "  Mouse / clipboard:",
                "    On Windows, ensure 'QuickEdit' mode is off in Properties for paste to work."});
}

std::string render_setup_github() {
  return lines({"GitHub setup", "  1. Install gh CLI:    https://cli.github.com/", "  2. Sign in:           gh auth login",
                "  3. Verify:            gh auth status",
                "  Once authenticated, `/pr`, `/issue`, and `/commit-push-pr` work in this CLI."});
}

std::string render_restore(const std::optional<std::string>& checkpoint) {
  // Resolved before the branch because both answers print it.
  const auto dir = home_child(".tarvik", "checkpoints", "~/.tarvik/checkpoints/");
  if (checkpoint)
    return lines({fmt::format("Restoring from checkpoint `{}` is not yet wired in-process.", *checkpoint),
                  fmt::format("Workaround: `cp -r {}/{}/* .` then restart `tarvik`.", dir, *checkpoint)});
  return lines({fmt::format("Checkpoints live in: {}", dir), fmt::format("List: `ls {}`", dir),
                "Restore: `/restore <checkpoint-id>`", "Checkpoints are written automatically before destructive tool calls."});
}

std::string render_rewind(const std::optional<std::string>& steps) {
  // A missing or unreadable count means one step. "3" gives 3 and "0" stays 0, but "5000000000"
  // does not fit 32 bits and so also falls back to 1.
  const auto n = parse_unsigned<std::uint32_t>(steps).value_or(1);
  return lines({fmt::format("Rewind {0} step(s) — drops the last {0} message(s) from the active session.", n),
                "For code-level rewind, see /restore. Use /undo to reverse the latest file edit."});
}

// Shows the variables as they are set. Unlike home_dir_compat, an empty home is printed as blank
// here and does not count as missing.
std::string render_profile() {
  const auto v = runtime::screen_variables();
  // The user variable wins when set, then the username one, then "unknown".
  const auto user = v.user ? *v.user : v.username.value_or("unknown");
  const auto home = v.home ? *v.home : v.user_profile.value_or("(unset)");
  return lines({"Profile", "  OS user       " + user, "  Home          " + home,
                "  Shell         " + v.shell.value_or("(unset)"), "  Editor        " + v.editor.value_or("(unset)"),
                "  Use /auth for provider identity, /model for active model, /status for session details."});
}

// The section name is echoed without being checked against a list, so an unfamiliar one gets the
// same answer as a known one.
std::string render_settings(const std::optional<std::string>& section) {
  const auto file = home_child(".tarvik", "settings.json", "~/.tarvik/settings.json");
  if (section)
    return lines({fmt::format("Settings — section `{}`", *section), "  File: " + file,
                  "  Edit with $EDITOR, or use the specific commands:", "    /model, /theme, /permissions, /hooks, /trust"});
  return lines({"Settings live in: " + file, "Edit with: $EDITOR", "Quick toggles:", "  /model    — switch model",
                "  /theme    — change theme", "  /permissions — set tool permission mode", "  /hooks    — manage event hooks",
                "  /trust    — manage trusted directories"});
}

std::string render_auth() {
  const auto key = runtime::screen_variables().api_key;
  // An empty key counts as not configured. The text says just whether a key is present: it neither
  // prints the key nor tests that it works.
  const std::string status = key && !key->empty() ? "✓ configured" : "—";
  // "✓ configured" is 12 characters but 14 bytes; padding by characters adds 3 spaces, and "—"
  // gets 14, so the last column starts at the same place for both.
  return lines({"Tarvik authentication state", "  " + pad("Tarvik", 12) + "  " + pad(status, 15) + "  (env: TARVIK_API_KEY)",
                "", "Run `/login` to sign in with OTP or add an Tarvik API key."});
}

// Prints the export line for the user to add, since a program cannot change the environment of the
// shell that started it.
std::string render_editor(const std::optional<std::string>& command) {
  const auto current = runtime::screen_variables().editor.value_or("(unset)");
  if (command)
    return lines({fmt::format("To make `{}` your editor, add to your shell profile:", *command),
                  "  export EDITOR=" + *command, fmt::format("(currently: {})", current)});
  return lines({"Editor", "  Current EDITOR: " + current, "  Set with: export EDITOR=<command>",
                "  Examples: code -w, nano, vim, nvim, hx"});
}

std::string render_docs(const std::optional<std::string>& query) {
  // Spaces become "+", the usual form in a query string: "api key" gives "search?q=api+key".
  if (query) return lines({"Docs search", fmt::format("  {}/search?q={}", kDocsBase, support::replace_all(*query, " ", "+"))});
  return lines({"Docs", fmt::format("  Home          {}/", kDocsBase), fmt::format("  Getting started {}/quickstart", kDocsBase),
                fmt::format("  Configuration {}/configuration", kDocsBase),
                fmt::format("  Authentication {}/authentication", kDocsBase),
                fmt::format("  Server API    {}/server-api", kDocsBase)});
}

// Each state has three spellings, compared with case, so "ON" is answered as unknown along with a
// reminder of the usage.
std::string render_footer(const std::optional<std::string>& value) {
  if (!value)
    return lines({"Footer toggle", "  /footer on    — show status line", "  /footer off   — hide status line",
                  "The footer shows: model · permissions · token budget · uptime."});
  if (*value == "on" || *value == "show" || *value == "true") return "Footer / statusline ENABLED for this session.";
  if (*value == "off" || *value == "hide" || *value == "false") return "Footer / statusline HIDDEN for this session.";
  return fmt::format("Unknown footer value `{}`. Use: /footer [on|off]", *value);
}

std::string render_plan(const std::optional<std::string>& description) {
  if (description)
    return lines({"Plan mode — drafting plan for: " + *description,
                  "(Plan mode is enforced in the TUI; the next prompt will be read-only.)"});
  return lines({"Plan mode", "  Switches the next prompt to read-only / no-execution mode so the model drafts a plan first.",
                "  Usage: /plan [description of what to plan]",
                "  Toggle persistently with Shift+Tab cycling permission modes."});
}

std::string render_copy(const std::optional<std::string>& count) {
  // Follows the same default rule as render_rewind, but with 64 bits, so "5000000000" is kept here
  // where the rewind count would become 1.
  const auto n = parse_unsigned<std::uint64_t>(count).value_or(1);
  return lines({fmt::format("Copy last {} assistant response(s) to clipboard.", n),
                "Clipboard integration runs in the TUI layer; if nothing was copied your terminal may not expose a "
                "clipboard binding.",
                "Fallback: select with mouse + Ctrl+Shift+C (or Cmd+C on macOS)."});
}

// "serve" is another word for "start". Both start and status answer with a command for the user to
// run; no server is started or contacted from here.
std::string render_local_ai(const std::optional<std::string>& action) {
  if (!action)
    return lines({"Local OpenAI-compatible endpoint", "  Start:   /localai start   (or `tarvik --serve 3080`)",
                  "  Health:  /localai status", fmt::format("  Endpoint: {}/v1/chat/completions", kLocalEndpoint),
                  "  No additional auth needed — proxied through your Tarvik credential."});
  if (*action == "start" || *action == "serve")
    return lines({"Local OpenAI-compatible endpoint", "  Run in another shell:  tarvik --serve 3080",
                  fmt::format("  Then point clients at:  {}/v1/chat/completions", kLocalEndpoint)});
  if (*action == "status") return fmt::format("Local AI status — run `curl {}/health` to check.", kLocalEndpoint);
  return fmt::format("Unknown /localai action `{}`. Use: /localai [start|status]", *action);
}

// Tries the known install paths in order and takes the first that exists, system locations before
// those under the home directory. If none exists, the desktop's URL handler gets a chance, and
// after that the answer explains where to install from.
std::string launch_desktop_app() {
  std::vector<std::filesystem::path> candidates = {"/usr/bin/tarvik-desktop", "/usr/local/bin/tarvik-desktop",
                                                   "/opt/tarvik/tarvik", "/opt/Tarvik/tarvik"};
  if (auto home = home_dir_compat()) {
    candidates.push_back(*home / ".local/bin/tarvik-desktop");
    candidates.push_back(*home / "Applications/tarvik.AppImage");
    candidates.push_back(*home / "Applications/Tarvik.AppImage");
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With an error code, exists reports false instead of throwing, so a path that cannot be
    // examined is passed over like a missing one.
    if (!std::filesystem::exists(candidate, ec)) continue;
    // The application outlives this call, so it is started from a short-lived
    // shell: the shell is waited for here and the application, orphaned at
    // once, is reaped by the system instead of lingering as our zombie.
    support::Command command;
    // The path is passed as the argument after the script and becomes `$0`, so spaces or quotes in
    // it are not interpreted by the shell. The redirections cut the application off from our
    // terminal and output, and "&" lets the shell exit at once; the ten-second deadline therefore
    // applies to the shell and not to the application.
    command.argv = {"/bin/sh", "-c", "\"$0\" </dev/null >/dev/null 2>&1 &", candidate.string()};
    (void)support::run_process(command, {.deadline = std::chrono::seconds(10)});
    return "Launching Tarvik desktop: " + candidate.string();
  }
  support::Command open;
  open.argv = {"xdg-open", "tarvik://"};
  auto result = support::run_process(open, {});
  // Here the exit code decides: a failure to run xdg-open and a non-zero exit both lead to the
  // not-found text.
  if (result && result->exit_code == 0) return "Launching Tarvik desktop (via xdg-open tarvik://).";
  return lines({"Tarvik desktop app not found.", fmt::format("Install from: {}/#desktop", kDocsBase),
                "Looked for: tarvik-desktop binary in PATH, /opt/tarvik/, ~/.local/bin/, and ~/Applications/*.AppImage"});
}

// Returns none in two cases the caller cannot tell apart: the line did not parse as a slash
// command, or it is one that is not answered here. The passed session is not modified; the caller
// has to adopt the one in the result for a compaction to take effect.
std::optional<SlashCommandResult> handle_slash_command(std::string_view line, const runtime::Session& session,
                                                       const runtime::CompactionConfig& compaction) {
  const auto parsed = SlashCommand::parse(line);
  if (!parsed) return std::nullopt;
  // Wraps a message with a copy of the unchanged session. The return type is spelled out because
  // std::visit needs the same type from every alternative.
  auto answer = [&](std::string message) -> std::optional<SlashCommandResult> {
    return SlashCommandResult{std::move(message), session};
  };
  using namespace slash;
  // A lambda naming a command type is a better match than the generic one at the end, which
  // catches the rest. A new command type therefore compiles without an entry here and yields none
  // until one is added.
  return std::visit(
      support::overloaded{
          [&](const Help&) { return answer(render_slash_command_help()); },
          [&](const Compact&) -> std::optional<SlashCommandResult> {
            auto result = runtime::compact_session(session, compaction);
            // No removed messages means there was nothing to compact, so the original session goes
            // back with an explanation and not with a summary message.
            if (result.removed_message_count == 0)
              return SlashCommandResult{"Compaction skipped: session is below the compaction threshold.", session};
            // The count is formatted from `result` while the session is moved out of it, which
            // avoids copying the compacted messages.
            return SlashCommandResult{
                fmt::format("Compacted {} messages into a resumable system summary.", result.removed_message_count),
                std::move(result.compacted_session)};
          },
          [&](const Theme& c) { return answer(render_theme(c.name)); },
          [&](const About&) { return answer(render_about()); },
          [&](const Tasks&) { return answer(render_tasks()); },
          [&](const Shortcuts&) { return answer(render_shortcuts()); },
          [&](const Restore& c) { return answer(render_restore(c.checkpoint)); },
          [&](const Rewind& c) { return answer(render_rewind(c.steps)); },
          [&](const Privacy&) { return answer(render_privacy()); },
          [&](const Profile&) { return answer(render_profile()); },
          [&](const Settings& c) { return answer(render_settings(c.section)); },
          [&](const Commands&) { return answer(render_commands_list()); },
          [&](const Extensions&) { return answer(render_extensions()); },
          [&](const Auth&) { return answer(render_auth()); },
          [&](const Editor& c) { return answer(render_editor(c.command)); },
          [&](const Docs& c) { return answer(render_docs(c.query)); },
          [&](const TerminalSetup&) { return answer(render_terminal_setup()); },
          [&](const SetupGithub&) { return answer(render_setup_github()); },
          [&](const Footer& c) { return answer(render_footer(c.value)); },
          [&](const Plan& c) { return answer(render_plan(c.description)); },
          [&](const Copy& c) { return answer(render_copy(c.count)); },
          [&](const LocalAi& c) { return answer(render_local_ai(c.action)); },
          [&](const Desktop&) { return answer(launch_desktop_app()); },
          [](const auto&) -> std::optional<SlashCommandResult> { return std::nullopt; },
      },
      parsed->value);
}

}  // namespace commands
