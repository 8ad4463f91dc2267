/*
 * Applies slash commands to a saved session one after another, with no engine running. run_resume
 * loads the file, parses each text in turn and passes it to run_command, whose visitor picks the
 * handler. Each handler gives back either the session the next command works on, with a message,
 * or an error text that ends the run. The session is carried in memory between commands; /compact
 * and /clear also write it to the file it came from before they hand it back, so later commands
 * and the file agree.
 */
#include "cli/resume.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/init_command.hpp"
#include "commands/definitions.hpp"
#include "commands/slash.hpp"
#include "config/config_paths.hpp"
#include "config/folder_trust.hpp"
#include "config/process_settings.hpp"
#include "engine/compact.hpp"
#include "engine/session.hpp"
#include "repl/git_workflow.hpp"
#include "repl/reports.hpp"
#include "repl/session_commands.hpp"
#include "repl/state_reports.hpp"
#include "support/clock.hpp"
#include "support/overloaded.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
namespace slash = commands::slash;

// What one command leaves: the session to go on with and what to print.
struct Outcome {
  // Replaces the session run_resume holds, so a handler that changes nothing must still return a
  // copy of the one it was given.
  runtime::Session session;
  // Printed with a newline after the command; nothing is printed when it is not set.
  std::optional<std::string> message;
};
using Step = tl::expected<Outcome, std::string>;

// For input that parses as a slash command but has no handler in run_command; text that does not
// parse gets a different message in run_resume.
constexpr std::string_view kUnsupported = "unsupported resumed slash command";

// Turns the lookup's error into plain text, so that handlers can return it directly as their own
// Step error.
tl::expected<fs::path, std::string> working_dir() {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error().message());
  return *cwd;
}

// Joins a report that may have failed with the session to go on with. On failure the session is
// dropped, which is harmless because run_resume still holds its own and stops there.
template <class T>
Step with_message(runtime::Session session, tl::expected<T, CommandError> text) {
  if (!text) return tl::make_unexpected(text.error().message);
  return Outcome{std::move(session), std::string(*text)};
}

// A resumed session's commands run without an engine; they judge the
// workspace's trust themselves, as the engine would.
bool trusted(const fs::path& cwd) { return runtime::discover_trust(cwd).state == runtime::TrustState::Trusted; }

// Latest usage and turns come from recorded_usage, while the cumulative figure is added up here
// over the messages. Changes neither the session nor its file.
Step status(const runtime::Session& session, const fs::path& path, PermissionMode mode) {
  auto cwd = working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error());
  auto context = status_context(path, *cwd, runtime::default_config_home(), support::today_utc(), trusted(*cwd));
  if (!context) return tl::make_unexpected(context.error().message);
  const auto recorded = recorded_usage(session.messages);
  StatusUsage usage;
  usage.latest = recorded.latest;
  // Messages without recorded usage add nothing to the sum, though they still count in
  // message_count below.
  for (const auto& message : session.messages)
    if (message.usage) usage.cumulative = runtime::add_usage(usage.cumulative, *message.usage);
  usage.message_count = session.messages.size();
  usage.turns = recorded.turns;
  usage.estimated_tokens = 0;
  return Outcome{session, format_status_report("restored-session", usage, permission_mode_label(mode), *context)};
}

// Saves the compacted session over the file even when no message was removed. A failed save is
// returned as the error, so the compaction is neither reported nor carried on.
Step compact(const runtime::Session& session, const fs::path& path) {
  // A ceiling of 0 compacts whatever is older than the kept messages.
  auto result = runtime::compact_session(session, runtime::CompactionConfig{10, 0});
  if (auto saved = result.compacted_session.save_to_path(path); !saved) return tl::make_unexpected(saved.error().message);
  // Counted before the next statement moves the session out: braces evaluate left to right, so
  // reading the size inside them would look at a moved-from session.
  const auto kept = result.compacted_session.messages.size();
  return Outcome{std::move(result.compacted_session), format_compact_report(result.removed_message_count, kept)};
}

// Without confirmation this is a success that carries a hint: the file stays untouched, the status
// stays 0 and the following commands still see the full session.
Step clear(const runtime::Session& session, const fs::path& path, bool confirm) {
  if (!confirm) return Outcome{session, "clear: confirmation required; rerun with /clear --confirm"};
  runtime::Session empty;
  // Written before it is returned, so a failed save never reports a cleared session.
  if (auto saved = empty.save_to_path(path); !saved) return tl::make_unexpected(saved.error().message);
  return Outcome{std::move(empty), fmt::format("Cleared resumed session file {}.", path.string())};
}

// Writes the transcript to a target worked out from the requested path, the messages and the
// working directory; the session passes through unchanged.
Step export_transcript(const runtime::Session& session, const std::optional<std::string>& requested) {
  auto cwd = working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error());
  const auto target = resolve_export_path(requested, session.messages, *cwd);
  if (auto written = write_export(target, session, *cwd); !written) return tl::make_unexpected(written.error().message);
  return Outcome{session, export_report(target, session.messages.size())};
}

// Shared by /agents and /skills, which differ only in the handler passed in; its I/O error becomes
// the command's error text.
Step definitions(const runtime::Session& session, const std::optional<std::string>& args,
                 tl::expected<std::string, support::IoError> (*handler)(const std::optional<std::string>&,
                                                                         const fs::path&)) {
  auto cwd = working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error());
  auto text = handler(args, *cwd);
  if (!text) return tl::make_unexpected(text.error().message);
  return Outcome{session, std::move(*text)};
}

// Acts on the working directory, not on the session, which is only passed along.
Step init(const runtime::Session& session) {
  auto cwd = working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error());
  auto report = initialize_repo(*cwd);
  if (!report) return tl::make_unexpected(report.error());
  return Outcome{session, report->render()};
}

// Every alternative must yield a Step, hence the explicit return types where a lambda returns a
// bare Outcome. The generic lambda at the end takes each command without a case of its own, so a
// newly added command compiles and is refused until it gets one here.
Step run_command(const commands::SlashCommand& command, const runtime::Session& session, const fs::path& path,
                 const ResumeServices& services) {
  // Looks the directory up only when a command calls it, so /help, /cost and /version still work
  // where the working directory can't be determined.
  const auto cwd_then = [&](auto&& body) -> Step {
    auto cwd = working_dir();
    if (!cwd) return tl::make_unexpected(cwd.error());
    return body(*cwd);
  };
  return std::visit(
      support::overloaded{
          [&](const slash::Help&) -> Step { return Outcome{session, services.repl_help()}; },
          [&](const slash::Status&) { return status(session, path, services.permission_mode); },
          [&](const slash::Compact&) { return compact(session, path); },
          [&](const slash::Clear& c) { return clear(session, path, c.confirm); },
          [&](const slash::Cost&) -> Step {
            return Outcome{session, format_cost_report(recorded_usage(session.messages).cumulative)};
          },
          [&](const slash::Config& c) {
            return cwd_then([&](const fs::path& cwd) {
              return with_message(session, render_config_report(c.section, cwd, runtime::default_config_home(),
                                                                   runtime::judge_workspace_trust(cwd)));
            });
          },
          [&](const slash::Memory&) {
            return cwd_then([&](const fs::path& cwd) {
              return with_message(session, render_memory_report(cwd, support::today_utc()));
            });
          },
          [&](const slash::Init&) { return init(session); },
          [&](const slash::Diff&) {
            return cwd_then([&](const fs::path& cwd) { return with_message(session, render_diff_report(cwd, trusted(cwd))); });
          },
          [&](const slash::Version&) -> Step { return Outcome{session, version_report()}; },
          [&](const slash::Export& e) { return export_transcript(session, e.path); },
          [&](const slash::Agents& a) { return definitions(session, a.args, commands::handle_agents_slash_command); },
          [&](const slash::Skills& s) { return definitions(session, s.args, commands::handle_skills_slash_command); },
          [&](const auto&) -> Step { return tl::make_unexpected(std::string(kUnsupported)); },
      },
      command.value);
}

}  // namespace

// Status 1 means the session could not be loaded, 2 that a command was refused or failed. The
// first such command ends the run, but what earlier ones wrote stays written.
RunResult run_resume(const action::ResumeSession& request, const ResumeServices& services, std::FILE* out,
                     std::FILE* err) {
  const fs::path path = request.session_path;
  auto loaded = runtime::Session::load_from_path(path);
  if (!loaded) {
    fmt::print(err, "failed to restore session: {}\n", loaded.error().message);
    return 1;
  }
  runtime::Session session = std::move(*loaded);
  if (request.commands.empty()) {
    fmt::print(out, "Restored session from {} ({} messages).\n", request.session_path, session.messages.size());
    return 0;
  }
  for (const auto& text : request.commands) {
    // Parsed only when its turn comes: with "/compact" followed by an unknown text, the file is
    // already compacted when status 2 is returned.
    const auto command = commands::SlashCommand::parse(text);
    if (!command) {
      fmt::print(err, "unsupported resumed command: {}\n", text);
      return 2;
    }
    auto outcome = run_command(*command, session, path, services);
    if (!outcome) {
      fmt::print(err, "{}\n", outcome.error());
      return 2;
    }
    // The next command works on this result: after "/clear --confirm", a following "/cost" reports
    // on the empty session.
    session = std::move(outcome->session);
    if (outcome->message) fmt::print(out, "{}\n", *outcome->message);
    // Flushed after each command so that its message is out before a later command's error appears
    // on the other stream.
    std::fflush(out);
  }
  return 0;
}

}  // namespace tarvik
