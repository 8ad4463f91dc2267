/*
 * Carries out the REPL commands that report on or change the running conversation. The changing
 * ones follow one pattern: a new runtime is built from a session, put in place of the old one with
 * `replace_runtime`, and only then reported. Text goes out through `print`, and `printed` pairs it
 * with the flag that asks the loop to save. Mistakes in usage are mostly answered with a printed
 * hint and false, while failures to load or write come back as a ReplError. All of them work on
 * the state held in the LiveCli passed in.
 */
#include "repl/state_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/service_settings.hpp"
#include "engine/compact.hpp"
#include "render/terminal_renderer.hpp"
#include "repl/session_commands.hpp"
#include "repl/state_reports.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

// The result of `fwrite` isn't looked at: a short write sets the stream's error flag, which
// `ferror` checks after the flush. That flag stays set until something clears it, so one failed
// write makes later calls on the same stream fail as well.
ReplResult<void> print(LiveCli& cli, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), cli.out());
  if (std::fflush(cli.out()) != 0 || std::ferror(cli.out()))
    return tl::make_unexpected(ReplError{"failed to write to standard output"});
  return {};
}

// The save flag reaches the caller only if the text was written; an output error takes its place.
ReplResult<bool> printed(LiveCli& cli, std::string_view text, bool save) {
  if (auto done = print(cli, text); !done) return tl::make_unexpected(done.error());
  return save;
}

// Everything but the session comes from `cli`, so a setting that the new runtime should pick up
// must be stored there before this call.
ReplResult<std::unique_ptr<ReplRuntime>> rebuild(LiveCli& cli, runtime::Session session) {
  return build_runtime(cli.options().cwd, cli.runtime_spec(std::move(session)));
}

// Loads the session a reference names and builds a runtime for it; nothing
// of the REPL changes until both succeed.
ReplResult<std::pair<SessionHandle, std::unique_ptr<ReplRuntime>>> load_for_switch(LiveCli& cli,
                                                                                     const std::string& reference) {
  auto handle = resolve_session_reference(cli.options().cwd, reference);
  if (!handle) return tl::make_unexpected(ReplError{handle.error().message});
  auto session = load_session_file(cli.options().cwd, *handle);
  if (!session) return tl::make_unexpected(ReplError{session.error().message});
  auto built = rebuild(cli, std::move(*session));
  if (!built) return tl::make_unexpected(built.error());
  // Handle and runtime are returned together because the caller must install both: the runtime
  // holds the conversation, and the handle names the file it is saved to.
  return std::make_pair(std::move(*handle), std::move(*built));
}

}  // namespace

bool has_account_credentials() {
  const auto vars = runtime::account_credential_variables();
  // A variable that is set but empty counts as unset, so an empty token doesn't hide a key that is
  // filled in.
  return (vars.auth_token && !vars.auth_token->empty()) || (vars.api_key && !vars.api_key->empty());
}

ReplResult<bool> set_model(LiveCli& cli, const std::optional<std::string>& name, bool has_credentials) {
  const auto& session = cli.runtime().session();
  const auto report = format_model_report(cli.model(), session.messages.size(), cli.runtime().turns().usage().turns);
  // Without a name nothing changes. The model list begins with a line break of its own, so the one
  // added here leaves a blank line after the report.
  if (!name) return printed(cli, report + "\n" + format_available_models(has_credentials), false);
  // Whatever was asked for, the program has one model.
  const std::string target(kOnlyModel);
  // Nothing is rebuilt when the model is already in use.
  if (cli.model() == target) return printed(cli, report + "\n", false);
  // The target goes into the spec alone; the name kept in `cli` changes only after the build has
  // succeeded.
  auto spec = cli.runtime_spec(session);
  spec.model = target;
  auto built = build_runtime(cli.options().cwd, std::move(spec));
  // A failed build is shown as a report and not returned as an error. The old runtime and model
  // name are still in place at this point, which is what the text tells the user.
  if (!built) return printed(cli, format_model_switch_failed(target, built.error().message, cli.model()), false);
  const std::string previous = cli.model();
  // `session` refers into the runtime that the next call replaces, so the count is taken now. The
  // previous name is copied for the same reason, before `set_model_name` changes it.
  const auto count = session.messages.size();
  cli.replace_runtime(std::move(*built));
  cli.set_model_name(target);
  return printed(cli, format_model_updated(previous, target, count), true);
}

ReplResult<bool> set_permissions(LiveCli& cli, const std::optional<std::string>& text) {
  const std::string current(runtime::permission_mode_label(cli.permission_mode()));
  if (!text) return printed(cli, format_permissions_report(current) + "\n", false);
  // Surrounding whitespace is ignored for the comparison, but the error below quotes the text as
  // it was typed.
  const std::string trimmed(support::trim_unicode(*text));
  if (!is_switchable_permission_label(trimmed)) {
    return tl::make_unexpected(ReplError{fmt::format(
        "unsupported permission mode '{}'. Use read-only, workspace-write, or danger-full-access.", *text)});
  }
  if (trimmed == current) return printed(cli, format_permissions_report(current) + "\n", false);
  // The result is dereferenced without a check, so each label that
  // `is_switchable_permission_label` accepts must also be known to `permission_mode_from_label`.
  // The mode is stored first because `rebuild` takes it from `cli`.
  cli.set_permission_mode_value(*runtime::permission_mode_from_label(trimmed));
  auto built = rebuild(cli, cli.runtime().session());
  if (!built) return tl::make_unexpected(built.error());
  cli.replace_runtime(std::move(*built));
  return printed(cli, format_permissions_updated(current, trimmed) + "\n", true);
}

ReplResult<void> compact_conversation(LiveCli& cli) {
  auto result = runtime::compact_session(cli.runtime().session(), runtime::CompactionConfig{10, 100000});
  // Counted before the compacted session is moved into the rebuild, after which it can't be read
  // any more.
  const auto kept = result.compacted_session.messages.size();
  auto built = rebuild(cli, std::move(result.compacted_session));
  if (!built) return tl::make_unexpected(built.error());
  cli.replace_runtime(std::move(*built));
  // This command returns no save flag, so it saves by itself, after the new runtime is in place.
  // That happens even when compaction removed nothing, in which case the report says "skipped".
  if (auto saved = cli.save_session(); !saved) return saved;
  return print(cli, format_compact_report(result.removed_message_count, kept) + "\n");
}

ReplResult<bool> clear_session(LiveCli& cli, bool confirm) {
  if (!confirm)
    return printed(cli, "clear: confirmation required; run /clear --confirm to start a fresh session.\n", false);
  // The fresh session gets a file name of its own, taken from the clock in the options; the
  // earlier session's file isn't touched here.
  auto handle = create_managed_session_handle(cli.options().cwd, cli.options().now_millis());
  if (!handle) return tl::make_unexpected(ReplError{handle.error().message});
  cli.set_session_handle(*handle);
  // An empty session goes in, while model and permission mode come from `cli` and so survive the
  // clearing.
  auto built = rebuild(cli, runtime::Session{});
  if (!built) return tl::make_unexpected(built.error());
  cli.replace_runtime(std::move(*built));
  return printed(cli,
                 format_session_cleared(cli.model(), runtime::permission_mode_label(cli.permission_mode()), handle->id),
                 true);
}

ReplResult<void> print_cost(LiveCli& cli) {
  // The totals are summed from the usage recorded in the messages, so after a resume they include
  // what the loaded file recorded. The report has no final line break, hence the one added here.
  return print(cli, format_cost_report(recorded_usage(cli.runtime().session().messages).cumulative) + "\n");
}

ReplResult<void> print_context(LiveCli& cli) {
  const auto& session = cli.runtime().session();
  // Two sources are mixed: the turn count comes from the runtime's own tracker, the token totals
  // from the messages. This report already ends its last line, so nothing is appended.
  return print(cli, format_context_report(session.messages.size(), cli.runtime().turns().usage().turns,
                                         runtime::estimate_session_tokens(session),
                                         recorded_usage(session.messages).cumulative, cli.model()));
}

ReplResult<void> run_debug_tool_call(LiveCli& cli) {
  auto text = format_debug_tool_call(cli.runtime().session().messages);
  // Having no tool call in the conversation is an error here and not an empty report.
  if (!text) return tl::make_unexpected(ReplError{text.error().message});
  return print(cli, *text);
}

ReplResult<bool> handle_session_command(LiveCli& cli, const std::optional<std::string>& action,
                                        const std::optional<std::string>& target) {
  // No action at all means "list".
  if (!action || *action == "list") {
    // The listing reads through the opened folder, and the same object supplies the path shown in
    // the heading.
    auto folder = open_sessions_folder(cli.options().cwd);
    if (!folder) return tl::make_unexpected(ReplError{folder.error().message});
    auto sessions = list_managed_sessions(*folder);
    if (!sessions) return tl::make_unexpected(ReplError{sessions.error().message});
    return printed(cli, render_session_list(folder->root(), *sessions, cli.session_handle().id), false);
  }
  // An unknown action only prints a hint, so the loop goes on and isn't asked to save.
  if (*action != "switch") {
    return printed(cli,
                   fmt::format("Unknown /session action '{}'. Use /session list or /session switch <session-id>.\n",
                               *action),
                   false);
  }
  if (!target) return printed(cli, "Usage: /session switch <session-id>\n", false);
  auto loaded = load_for_switch(cli, *target);
  if (!loaded) return tl::make_unexpected(loaded.error());
  // Runtime and handle change together; with only one replaced, the next save would write one
  // conversation into the file of another.
  cli.replace_runtime(std::move(loaded->second));
  cli.set_session_handle(loaded->first);
  // The message count is read from the new runtime, since the loaded session was moved into it.
  return printed(cli,
                 fmt::format("Session switched\n  Active session   {}\n  File             {}\n  Messages         {}\n",
                             loaded->first.id, loaded->first.path.string(), cli.runtime().session().messages.size()),
                 true);
}

ReplResult<bool> resume_session(LiveCli& cli, const std::optional<std::string>& reference) {
  if (!reference) return printed(cli, "Usage: /resume <session-path>\n", false);
  auto loaded = load_for_switch(cli, *reference);
  if (!loaded) return tl::make_unexpected(loaded.error());
  // The same switch as in `handle_session_command`; only the report differs. Its turn count is the
  // number of messages that carry usage.
  cli.replace_runtime(std::move(loaded->second));
  cli.set_session_handle(loaded->first);
  const auto& messages = cli.runtime().session().messages;
  return printed(cli,
                 fmt::format("Session resumed\n  Session file     {}\n  Messages         {}\n  Turns            {}\n",
                             loaded->first.path.string(), messages.size(), recorded_usage(messages).turns),
                 true);
}

ReplResult<void> export_session(LiveCli& cli, const std::optional<std::string>& requested) {
  const auto& session = cli.runtime().session();
  // A relative name is resolved against the working directory, and the same path is then used for
  // writing and for the report.
  const auto path = resolve_export_path(requested, session.messages, cli.options().cwd);
  if (auto written = write_export(path, session, cli.options().cwd); !written) return tl::make_unexpected(ReplError{written.error().message});
  return print(cli, export_report(path, session.messages.size()) + "\n");
}

}  // namespace tarvik
