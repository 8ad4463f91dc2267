/*
 * Takes one parsed slash command and carries it out through a single `std::visit`, returning
 * either an error or a flag the helpers call `save`. Arms hand their work to the report, git, web,
 * state and extension functions, then bring the outcome into that one result type with `say`,
 * `done_with` or `after`. Commands shared with the command table are turned back into text and
 * answered by its handler. The arms work on the same `runtime_` and `options_`, and the extension
 * commands may rebuild the runtime before returning. Features left to the TUI get a printed notice
 * and count as handled.
 */
#include "repl/live_cli.hpp"
#include "repl/state_commands.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/definitions.hpp"
#include "commands/handler.hpp"
#include "config/config_paths.hpp"
#include "render/terminal_renderer.hpp"
#include "config/service_settings.hpp"
#include "repl/dev_command.hpp"
#include "repl/doctor_report.hpp"
#include "repl/explore.hpp"
#include "repl/extension_commands.hpp"
#include "repl/git_workflow.hpp"
#include "repl/internal_prompt.hpp"
#include "repl/prompt_commands.hpp"
#include "repl/reports.hpp"
#include "repl/utility_commands.hpp"
#include "repl/web_commands.hpp"
#include "support/terminal_text.hpp"
#include "support/overloaded.hpp"

// The REPL's answer to each slash command: one arm per command, so a command
// without an arm fails to compile. An account or workspace flow the command
// line did not hand in answers as an unknown command.
namespace tarvik {
namespace {

namespace slash = commands::slash;
using Saved = ReplResult<bool>;

// A whole prompt by itself, sent when `/think` comes without text.
constexpr std::string_view kThinkDefault =
    "For the next prompt, use extended thinking — identify assumptions, consider alternatives, reason through edge "
    "cases, then answer.";
// Goes in front of the user's own text; the blank line at its end keeps that text a separate
// paragraph.
constexpr std::string_view kThinkPrefix =
    "Use extended thinking for this task. Before answering:\n1. Identify all assumptions and constraints\n2. Consider "
    "multiple approaches and their trade-offs\n3. Reason through edge cases and failure modes\n4. Only then provide "
    "your well-reasoned answer\n\n";

// Prints and passes the flag on in one expression, so an arm can be a single return. A failed
// write becomes the command's error. The flag is false unless the caller asks otherwise, as
// printing alone leaves the conversation unchanged.
Saved say(std::FILE* stream, std::string_view text, bool save = false) {
  if (auto written = render::write_and_flush(stream, text); !written) {
    return tl::make_unexpected(ReplError{written.error().message});
  }
  return save;
}

// The REPL's own commands report with their own error type.
Saved done_with(CommandResult<> done, bool save) {
  // CommandError and ReplError are separate types, so the message is moved from one to the other.
  // The flag is returned on success only.
  if (!done) return tl::make_unexpected(ReplError{std::move(done.error().message)});
  return save;
}

// Counterpart of `done_with` for functions that already fail with a ReplError: the error is passed
// on whole.
Saved after(ReplResult<void> done, bool save) {
  if (!done) return tl::make_unexpected(std::move(done.error()));
  return save;
}

// Rebuilds the typed line for handlers that take text: "/theme" with "dark" gives "/theme dark",
// and without an argument it stays "/theme" with no trailing space.
std::string with_argument(std::string text, const commands::Opt& argument) {
  if (argument) text += " " + *argument;
  return text;
}

}  // namespace

// Puts the keys and words that belong to the REPL itself in front of the command table's help, so
// the table's part follows its definitions without a second list here.
std::string render_repl_help() {
  return std::string(
             "REPL\n"
             "  /exit                Quit the REPL\n"
             "  /quit                Quit the REPL\n"
             "  /vim                 Toggle Vim keybindings\n"
             "  Up/Down              Navigate prompt history\n"
             "  Tab                  Complete slash commands\n"
             "  Ctrl-C               Clear input (or exit on empty prompt)\n"
             "  Shift+Enter/Ctrl+J   Insert a newline\n"
             "\n") +
         commands::render_slash_command_help();
}

// The lambdas ahead of the visit adapt the different kinds of handler to one return type. They
// capture by reference, which works because they are used only during this call. The returned flag
// is true for commit, think and exit; several state commands, such as model, resume and session,
// supply their own.
ReplResult<bool> LiveCli::handle_repl_command(commands::SlashCommand command) {
  std::FILE* out = options_.out;
  std::FILE* err = options_.err;
  // Commands whose REPL handler this build lacks.
  auto not_built = [&](std::string_view name) { return say(err, fmt::format("unknown slash command: /{}\n", name)); };
  // The information screens belong to the command table's own handler.
  auto screen = [&](const std::string& text) -> Saved {
    // The text is handled against the live session, and only the message of the result is used
    // here.
    auto result = commands::handle_slash_command(text, runtime_->session(), runtime::CompactionConfig{10, 100000});
    // A command the table's handler has no answer for prints nothing and is not an error.
    if (!result) return false;
    return say(out, result->message + "\n");
  };
  // Runs an ordinary conversation turn; the caller chooses the flag, which is returned only if the
  // turn succeeded.
  auto turn = [&](const std::string& prompt, bool save) { return after(run_turn(prompt), save); };
  // A lambda rather than a stored value, so the configuration folder and the trust state are
  // looked up when an extension command runs, and commands that don't need them skip the lookup.
  auto extensions = [&] { return ExtensionContext{options_.cwd, runtime::default_config_home(),
                                                     runtime::workspace_trust_of(runtime_->engine.trust), out}; };
  // A command that created or changed a definition or plugin rebuilds the
  // runtime, so the change is loaded at once.
  auto extension = [&](CommandResult<bool> reload) -> Saved {
    // Three outcomes: an error is passed on, true rebuilds the runtime, and false means nothing
    // has to be loaded again. If the rebuild fails, the command fails, even though the change
    // itself was already made.
    if (!reload) return tl::make_unexpected(ReplError{std::move(reload.error().message)});
    if (*reload) return after(reload_runtime_features(), false);
    return false;
  };
  auto service = [&](const std::function<ReplResult<void>()>& run, std::string_view name) -> ReplResult<void> {
    // An empty `std::function` throws when called, so a flow that wasn't handed in is caught here
    // and answered as an unknown command. That answer counts as success unless it can't be
    // written. `not_built` returns a different result type, so only its error is carried over.
    if (!run) {
      if (auto shown = not_built(name); !shown) return tl::make_unexpected(shown.error());
      return {};
    }
    return run();
  };

  // `std::visit` needs the same return type from every arm. Arms that mix a plain `false` or
  // `true` with a Saved result, or return only the plain value, therefore spell out `-> Saved`;
  // the others get it from the helper they return.
  return std::visit(
      support::overloaded{
          [&](const slash::Help&) { return say(out, render_repl_help() + "\n"); },
          [&](const slash::Status&) { return after(print_status(), false); },
          [&](const slash::Compact&) { return after(compact_conversation(*this), false); },
          [&](const slash::Model& c) { return set_model(*this, c.model, has_account_credentials()); },
          [&](const slash::Mode&) {
            return say(err,
                       "The /mode command is handled by the TUI orchestrator. Use the full TUI to change execution "
                       "mode interactively.\n");
          },
          [&](const slash::Permissions& c) { return set_permissions(*this, c.mode); },
          [&](const slash::Clear& c) { return clear_session(*this, c.confirm); },
          [&](const slash::Cost&) { return after(print_cost(*this), false); },
          [&](const slash::Resume& c) { return resume_session(*this, c.session_path); },
          [&](const slash::Config& c) -> Saved {
            // Trust is taken from the running engine rather than worked out again, so the report
            // describes the workspace the way the current runtime treats it.
            auto report = render_config_report(c.section, options_.cwd, runtime::default_config_home(),
                                               runtime::workspace_trust_of(runtime_->engine.trust));
            // The report carries a string, so it can't be given to `done_with` directly; its error
            // alone is wrapped again to reuse the conversion to ReplError. The memory and diff
            // arms do the same.
            if (!report) return done_with(tl::make_unexpected(report.error()), false);
            return say(out, *report + "\n");
          },
          [&](const slash::Memory&) -> Saved {
            // The date comes from the options rather than the clock, so the report uses the same
            // day as the rest of the REPL's setup.
            auto report = render_memory_report(options_.cwd, options_.today);
            if (!report) return done_with(tl::make_unexpected(report.error()), false);
            return say(out, *report + "\n");
          },
          [&](const slash::Init&) { return after(service(options_.services.init, "init"), false); },
          [&](const slash::Diff&) -> Saved {
            // Here trust is narrowed to a yes or no: any state other than Trusted counts as
            // untrusted.
            auto report = render_diff_report(options_.cwd, runtime_->engine.trust.state == runtime::TrustState::Trusted);
            if (!report) return done_with(tl::make_unexpected(report.error()), false);
            // A diff repeats the contents of workspace files, which may hold control sequences, so
            // it goes through `terminal_safe` for this stream before it is printed.
            return say(out, support::terminal_safe(out, *report) + "\n");
          },
          [&](const slash::Version&) { return say(out, options_.version_report + "\n"); },
          [&](const slash::Bughunter& c) { return done_with(run_bughunter(command_context(), c.scope), false); },
          [&](const slash::Branch&) { return say(err, "git branch commands not yet wired to REPL\n"); },
          [&](const slash::Worktree&) { return say(err, "git worktree commands not yet wired to REPL\n"); },
          [&](const slash::Commit&) { return done_with(run_commit(command_context()), true); },
          [&](const slash::CommitPushPr&) { return say(err, "commit-push-pr not yet wired to REPL\n"); },
          [&](const slash::Pr& c) { return done_with(run_pr(command_context(), c.context), false); },
          [&](const slash::Issue& c) { return done_with(run_issue(command_context(), c.context), false); },
          [&](const slash::Ultraplan& c) {
            // Adapter between two error types: the live client fails with a ReplError, while
            // `run_ultraplan` expects a CommandError. `done_with` turns it back at the end, so the
            // message survives both steps. The lambda holds `this`, so it must not outlive the
            // client.
            auto runner = [this](const std::string& prompt, bool tools,
                                 std::shared_ptr<InternalPromptProgressReporter> reporter) -> CommandResult<std::string> {
              auto answer = run_internal_prompt_text_with_progress(prompt, tools, std::move(reporter));
              if (!answer) return tl::make_unexpected(CommandError{answer.error().message});
              // The answer is moved out because the local result is about to go away, which spares
              // a copy of a possibly long text.
              return std::move(*answer);
            };
            return done_with(run_ultraplan(c.task, runner, out), false);
          },
          [&](const slash::Teleport& c) { return done_with(run_teleport(command_context(), c.target), false); },
          [&](const slash::DebugToolCall&) { return after(run_debug_tool_call(*this), false); },
          [&](const slash::Export& c) { return after(export_session(*this, c.path), false); },
          [&](const slash::Session& c) { return handle_session_command(*this, c.action, c.target); },
          [&](const slash::Plugins& c) { return extension(run_plugins_command(extensions(), c.action, c.target)); },
          [&](const slash::Agents& c) { return extension(run_agents_command(extensions(), c.args)); },
          [&](const slash::Skills& c) { return extension(run_skills_command(extensions(), c.args)); },
          [&](const slash::Image& c) -> Saved {
            // Nothing from this call reaches the result: the arm returns false however the call
            // went. The voice, speak and vision arms follow the same pattern, so a failure there
            // never turns into an error of the REPL.
            run_image(command_context(), c.prompt);
            return false;
          },
          [&](const slash::Voice& c) -> Saved {
            run_voice(command_context(), c.path);
            return false;
          },
          [&](const slash::Speak& c) -> Saved {
            run_speak(command_context(), c.text);
            return false;
          },
          [&](const slash::Vision& c) -> Saved {
            run_vision(command_context(), c.image_path);
            return false;
          },
          [&](const slash::Diagram& c) { return done_with(run_diagram(prompt_command_context(), c.description), false); },
          [&](const slash::Translate& c) {
            // Uses the prompt command context, as the diagram, knowledge and add-dir arms do,
            // where the neighbouring web and token commands take the plain command context.
            return done_with(run_translate(prompt_command_context(), c.language, c.text), false);
          },
          [&](const slash::Tokens& c) { return done_with(run_tokens(command_context(), c.input, options_.model), false); },
          [&](const slash::DiffReview& c) { return done_with(run_diff_review(command_context(), c.file), false); },
          [&](const slash::Scrape& c) { return done_with(run_scrape(command_context(), c.url, c.selector), false); },
          [&](const slash::Json& c) { return done_with(run_json(command_context(), c.url), false); },
          [&](const slash::Dev& c) {
            // The fields are given in declaration order: context, search path, answer descriptor.
            // The "Run now?" answer of `/dev test` is thus read from standard input. `c.args` is
            // passed on in one piece as the target, and `dev_screenshot` splits it into address
            // and file.
            const DevContext dev{prompt_command_context(), options_.search_path, STDIN_FILENO};
            return done_with(run_dev(dev, c.action, c.args), false);
          },
          [&](const slash::Mcp& c) { return done_with(run_mcp(extensions(), c.action, c.args), false); },
          [&](const slash::App&) {
            return say(err,
                       "The /app command is handled by the TUI orchestrator. Use the full TUI to manage connected "
                       "apps.\n");
          },
          [&](const slash::Knowledge& c) {
            // The settings are read at the moment of the command, so they aren't stored in the
            // REPL between two `/knowledge` calls.
            return done_with(run_knowledge(prompt_command_context(), c.query, runtime::knowledge_command_settings()),
                             false);
          },
          [&](const slash::Explore& c) { return done_with(run_explore(command_context(), c.target), false); },
          [&](const slash::Feedback& c) {
            // The check comes first because the message further down dereferences the text.
            if (!c.text) return say(err, "Usage: /feedback <your correction or comment>\n");
            // Nothing keeps feedback in the plain REPL: say so rather than
            // claim it was recorded.
            return say(err, fmt::format("Feedback not recorded (the plain REPL keeps no feedback): {}\n", *c.text));
          },
          [&](const slash::Doctor&) {
            // Unlike the config and memory reports, which return text for this function to print,
            // this one writes to `out` itself, so only its success or failure comes back.
            return done_with(print_doctor_report(out, options_.cwd, runtime::default_config_home(),
                                                 runtime::workspace_trust_of(runtime_->engine.trust), options_.model,
                                                 runtime::permission_mode_label(options_.permission_mode)),
                             false);
          },
          [&](const slash::Login&) -> Saved {
            // Tested before anything is printed, so a REPL without a login flow doesn't announce a
            // login it can't start.
            if (!options_.services.login) return not_built("login");
            // `say` flushes, so the line is visible before the login flow begins. A failed write
            // ends the command here and the login isn't attempted.
            if (auto shown = say(out, "  Launching Tarvik OTP login...\n\n"); !shown) return shown;
            if (auto done = options_.services.login(); !done) return tl::make_unexpected(done.error());
            // Reached only after a login that succeeded. Nothing in this arm reloads the runtime,
            // hence the hint to restart.
            return say(out, "\n  \x1b[2mRestart the CLI to use the new credentials.\x1b[0m\n");
          },
          [&](const slash::Logout&) -> Saved {
            if (!options_.services.logout) return not_built("logout");
            // A failed logout returns its error, so the restart hint appears only when the flow
            // finished.
            if (auto done = options_.services.logout(); !done) return tl::make_unexpected(done.error());
            return say(out, "  \x1b[2mRestart the CLI for changes to take effect.\x1b[0m\n");
          },
          [&](const slash::Vim&) { return say(out, "  Vim mode: toggle with Ctrl+V in the input editor.\n"); },
          [&](const slash::Think& c) {
            // `/think sort this list` sends the thinking instructions followed by "sort this
            // list"; a bare `/think` sends the default prompt as a turn of its own. Both pass true
            // for the flag, where `/ask` and `/user-prompt` pass false.
            return turn(c.prompt ? std::string(kThinkPrefix) + *c.prompt : std::string(kThinkDefault), true);
          },
          [&](const slash::Effort& c) {
            // The four combinations are taken one by one: neither, level only, category only,
            // both. The order matters: once this case is gone, a missing category means the level
            // is present, so the next branch can dereference it.
            if (!c.category && !c.level) {
              return say(out,
                         "  Current effort: medium\n  Options: /effort [category] <level>\n  Categories: explore, "
                         "research, code, write\n");
            }
            // The plain REPL has no effort setting to change: say so rather
            // than claim the level was set.
            if (!c.category) {
              return say(out, fmt::format("  Effort not changed: the plain REPL always uses medium ({} applies "
                                          "only in the TUI).\n",
                                          *c.level));
            }
            // Only a category was given; past this line both values are present, which the last
            // message relies on.
            if (!c.level) return say(out, fmt::format("  Showing config for: {}\n", *c.category));
            return say(out, fmt::format("  Effort for {} not changed: the plain REPL always uses medium ({} "
                                        "applies only in the TUI).\n",
                                        *c.category, *c.level));
          },
          [&](const slash::Route&) { return say(out, "  /route is only available in TUI mode.\n"); },
          [&](const slash::Context&) { return after(print_context(*this), false); },
          [&](const slash::Changelog& c) { return done_with(run_changelog(command_context(), c.since), false); },
          [&](const slash::AddDir& c) { return done_with(run_add_dir(prompt_command_context(), c.path), false); },
          // Only a line that is exactly "/exit" or "/quit" leaves the REPL;
          // the loop handles those before parsing.
          [&](const slash::Exit&) -> Saved { return true; },
          [&](const slash::Sidebar&) -> Saved { return false; },
          [&](const slash::Swarm&) { return say(err, "Swarm mode requires the TUI (remove --notui)\n"); },
          [&](const slash::Tarvik&) { return say(err, "Autonomous mode requires the TUI (remove --notui)\n"); },
          [&](const slash::Ask& c) {
            // Without a question no turn is run, so the conversation stays as it was.
            if (!c.question) return say(err, "Usage: /ask <question>\n");
            // The instruction and the question form one prompt for an ordinary turn, so both
            // become part of the conversation. Being brief and using no tools are asked for in the
            // wording; `run_turn` receives nothing but the text.
            return turn("Answer this question directly and concisely. Do NOT use any tools:\n\n" + *c.question, false);
          },
          [&](const slash::UserPrompt& c) {
            if (!c.prompt) return say(err, "Usage: /user-prompt <message>\n");
            // The text is sent exactly as given, with no instructions in front, which is what sets
            // it apart from `/ask` and `/think`.
            return turn(*c.prompt, false);
          },
          [&](const slash::Hooks&) { return say(err, "Use /hooks in the TUI mode for interactive hook management.\n"); },
          [&](const slash::Trust&) { return say(err, "Use /trust in the TUI mode.\n"); },
          [&](const slash::Undo&) { return say(err, "Use /undo in the TUI mode.\n"); },
          [&](const slash::Rules& c) {
            // The handler returns its answer as text for this arm to print. It goes to `err`, as
            // the output-style answer does, while the screens below go to `out`.
            return say(err, commands::handle_rules_slash_command(c.args, options_.cwd) + "\n");
          },
          [&](const slash::OutputStyle& c) {
            return say(err, commands::handle_output_style_slash_command(c.style, options_.cwd) + "\n");
          },
          [&](const slash::Theme& c) { return screen(with_argument("/theme", c.name)); },
          [&](const slash::About&) { return say(out, commands::render_about(options_.about) + "\n"); },
          [&](const slash::Tasks&) { return screen("/tasks"); },
          [&](const slash::Shortcuts&) { return screen("/shortcuts"); },
          [&](const slash::Restore& c) { return screen(with_argument("/restore", c.checkpoint)); },
          [&](const slash::Rewind& c) { return screen(with_argument("/rewind", c.steps)); },
          [&](const slash::Privacy&) { return screen("/privacy"); },
          [&](const slash::Profile&) { return screen("/profile"); },
          [&](const slash::Settings& c) { return screen(with_argument("/settings", c.section)); },
          [&](const slash::Commands&) { return screen("/commands"); },
          [&](const slash::Extensions& c) { return screen(with_argument("/extensions", c.args)); },
          [&](const slash::Auth&) { return screen("/auth"); },
          [&](const slash::Editor& c) { return screen(with_argument("/editor", c.command)); },
          [&](const slash::Docs& c) { return screen(with_argument("/docs", c.query)); },
          [&](const slash::TerminalSetup&) { return screen("/terminal-setup"); },
          [&](const slash::SetupGithub&) { return screen("/setup-github"); },
          [&](const slash::Footer& c) { return screen(with_argument("/footer", c.value)); },
          [&](const slash::Plan& c) { return screen(with_argument("/plan", c.description)); },
          [&](const slash::Copy& c) { return screen(with_argument("/copy", c.count)); },
          [&](const slash::LocalAi& c) { return screen(with_argument("/localai", c.action)); },
          [&](const slash::Desktop&) { return screen("/desktop"); },
          [&](const slash::Unknown& c) { return not_built(c.name); },
      },
      command.value);
}

}  // namespace tarvik
