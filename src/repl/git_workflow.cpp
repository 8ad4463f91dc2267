/*
 * Turns git output and conversation text into prompts for the model, and the model's answers into
 * commits, pull requests, issues or printed text. The commands that need the answer back, such as
 * run_commit and run_pr, get it through ask_model and clean it before git or gh receives it;
 * run_changelog and run_diff_review instead hand their prompt to run_turn as a turn. Calls into
 * the runtime layer pass through lifted, which turns that layer's errors into CommandError, so a
 * command can return at the first failure. The workspace_trusted flag has to travel with each git
 * or gh call, since the runtime layer decides from it how the program may run.
 */
#include "repl/git_workflow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "exec/git_commands.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Appended after the cut, so a truncated text can exceed the caller's limit by the 13 characters
// of this marker.
constexpr std::string_view kEllipsisTruncated = "\n\u2026[truncated]";

std::string trimmed(std::string_view text) { return std::string(support::trim_unicode(text)); }

// Program output is bytes that may not be valid UTF-8, so it is made valid before the Unicode trim
// reads it as text.
std::string lossy_trimmed(std::string_view bytes) { return trimmed(support::utf8_lossy(bytes)); }

// White space alone counts as blank, so git output of just "\n" is treated like no output at all.
bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// Everything these commands print may carry text of the model, the
// repository or git, none of which may drive the terminal.
void print(const CommandContext& ctx, std::string_view text) { support::write_model_text(ctx.out, text); }

// For git steps where success alone matters: standard output is dropped and a failure becomes an
// error that the runtime layer words using `what`. `input`, when given, is what git reads on its
// stdin.
CommandResult<> git_checked(const CommandContext& ctx, const std::vector<std::string>& args, std::string_view what,
                           std::optional<std::string> input = std::nullopt) {
  auto run = runtime::git_checked(ctx.cwd, args, what, ctx.workspace_trusted, std::move(input));
  if (!run) return tl::make_unexpected(CommandError{std::move(run.error().message)});
  return {};
}

// The repository layer's failure as this command's.
template <class T>
CommandResult<T> lifted(runtime::GitResult<T> result) {
  // Only the message survives the conversion. A caller that needs another field of the runtime
  // error, such as `refused`, must call the runtime function directly.
  if (!result) return tl::make_unexpected(CommandError{std::move(result.error().message)});
  return std::move(*result);
}

std::string fenced(std::string_view first_line, std::string_view body) {
  return fmt::format("{}\n\n```\n{}\n```", first_line, body);
}

struct DraftKind {
  std::string_view noun;        // "PR", "Issue"
  std::string_view parse_error; // when the answer has no title/body
  std::string_view body_file;
  std::string_view gh_group;    // "pr", "issue"
};

constexpr DraftKind kPr{"PR", "failed to parse generated PR title/body", "tarvik-pr-body.md", "pr"};
constexpr DraftKind kIssue{"Issue", "failed to parse generated issue title/body", "tarvik-issue-body.md", "issue"};

// Creates the PR or issue with `gh`, or prints the draft when `gh` is
// missing or fails, so the generated text is never lost.
CommandResult<> create_with_gh(const CommandContext& ctx, const DraftKind& kind, std::string_view answer) {
  auto parsed = parse_titled_body(sanitize_generated_message(answer));
  // Without both markers there is no title to show or send, so this is an error and not a printed
  // draft.
  if (!parsed) return tl::make_unexpected(CommandError{std::string(kind.parse_error)});
  // Built before gh is looked for, because several of the exits below print it.
  const std::string draft = fmt::format("{} draft\n  Title            {}\n\n{}\n", kind.noun, parsed->title, parsed->body);
  if (!command_exists()) {
    print(ctx, draft);
    return {};
  }
  // `path` has to stay in scope until run_gh has returned, as gh reads the body from that file
  // while it runs.
  auto path = write_temp_text_file(kind.body_file, parsed->body);
  if (!path) return tl::make_unexpected(path.error());
  // Calls the runtime function and not this file's run_gh wrapper: the wrapper reduces the error
  // to its message, and the `refused` flag is needed below.
  auto run = runtime::run_gh(ctx.cwd,
                             {std::string(kind.gh_group), "create", "--title", parsed->title, "--body-file",
                              path->path.string()},
                             ctx.workspace_trusted);
  if (!run) {
    // gh refused in an untrusted repository: the draft is still the user's.
    if (run.error().refused) print(ctx, draft);
    return tl::make_unexpected(CommandError{std::move(run.error().message)});
  }
  // gh ran but exited with a failure. The user gets the draft to use by hand, and the command
  // itself still returns success.
  if (!succeeded(*run)) {
    print(ctx, draft);
    return {};
  }
  // On success gh prints the address of what it created on standard output; the placeholder keeps
  // the URL row filled when it printed nothing.
  std::string url = lossy_trimmed(run->out);
  if (url.empty()) url = "<unknown>";
  print(ctx, fmt::format("{}\n  Result           created\n  Title            {}\n  URL              {}\n", kind.noun,
                         parsed->title, url));
  return {};
}

// The way to the model for commands that need the answer as a value. A context without
// internal_prompt gives an error here, before the callback is used. `tools` is passed on
// unchanged: run_bughunter asks with true, the drafting commands with false.
CommandResult<std::string> ask_model(const CommandContext& ctx, const std::string& prompt, bool tools) {
  if (!ctx.internal_prompt) return tl::make_unexpected(CommandError{"no model is available for internal prompts"});
  return ctx.internal_prompt(prompt, tools);
}

}  // namespace

CommandResult<support::ProcessResult> run_captured(const fs::path& cwd, const std::vector<std::string>& argv) {
  return lifted(runtime::run_captured(cwd, argv));
}

bool succeeded(const support::ProcessResult& result) { return runtime::succeeded(result); }

CommandResult<std::string> lenient_output(const fs::path& cwd, const std::vector<std::string>& argv) {
  return lifted(runtime::lenient_output(cwd, argv));
}

CommandResult<support::ProcessResult> run_gh(const fs::path& cwd, const std::vector<std::string>& args,
                                             bool workspace_trusted) {
  return lifted(runtime::run_gh(cwd, args, workspace_trusted));
}

CommandResult<support::ProcessResult> run_git(const fs::path& cwd, const std::vector<std::string>& args,
                                              bool workspace_trusted) {
  return lifted(runtime::run_git(cwd, args, workspace_trusted));
}

CommandResult<std::string> lenient_git_output(const fs::path& cwd, const std::vector<std::string>& args,
                                              bool workspace_trusted) {
  return lifted(runtime::lenient_git_output(cwd, args, workspace_trusted));
}

CommandResult<std::string> git_output(const fs::path& cwd, const std::vector<std::string>& args,
                                      bool workspace_trusted) {
  return lifted(runtime::git_output(cwd, args, workspace_trusted));
}

// The limit counts characters, not bytes, so the cut never splits a UTF-8 sequence. With limit 4,
// "ab  cdef" is cut to "ab  ", loses its trailing spaces and becomes "ab" plus the marker. Text
// within the limit is trimmed at both ends, while a cut text is trimmed at its end only.
std::string truncate_for_prompt(std::string_view text, std::size_t limit) {
  if (support::utf8_char_count(text) <= limit) return trimmed(text);
  std::string out(support::trim_end_unicode(text.substr(0, support::utf8_prefix_bytes_for_chars(text, limit))));
  out += kEllipsisTruncated;
  return out;
}

// Walks the conversation from the newest message back and then reverses the picks, which yields
// the latest messages in reading order. With limit 2 and user texts A, B, C it picks C and B and
// returns "1. B\n2. C". The numbers count the picks, not positions in the conversation.
std::string recent_user_context(std::span<const runtime::ConversationMessage> messages, std::size_t limit) {
  std::vector<std::string> picked;
  for (auto it = messages.rbegin(); it != messages.rend() && picked.size() < limit; ++it) {
    if (it->role != runtime::MessageRole::User) continue;
    for (const auto& block : it->blocks) {
      if (const auto* text = std::get_if<runtime::TextBlock>(&block)) {
        picked.push_back(trimmed(text->text));
        // One text per message: later text blocks of the same message are left out. A user message
        // without a text block adds nothing and does not use up the limit.
        break;
      }
    }
  }
  if (picked.empty()) return "<no prior user messages>";
  std::reverse(picked.begin(), picked.end());
  std::string out;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}. {}", i + 1, picked[i]);
  }
  return out;
}

// Trims twice because removing the backticks exposes new white space: "```\nfix: x\n```" first
// becomes "\nfix: x\n" and then "fix: x". Input made of backticks and white space alone ends up
// empty, which run_commit checks for.
std::string sanitize_generated_message(std::string_view text) {
  std::string_view view = support::trim_unicode(text);
  while (!view.empty() && view.front() == '`') view.remove_prefix(1);
  while (!view.empty() && view.back() == '`') view.remove_suffix(1);
  return support::replace_all(support::trim_unicode(view), "\r\n", "\n");
}

// Reads line by line until a title turns up, so an introduction before it is skipped.
// "Sure:\nTITLE: Fix\nBODY:\nText" gives the title "Fix" and the body "Text". The offsets 6 and 5
// are the lengths of "TITLE:" and "BODY:" and must change with them.
std::optional<TitledBody> parse_titled_body(std::string_view text) {
  const std::string clean = sanitize_generated_message(text);
  std::optional<std::string> title;
  // A view into `clean`, which therefore must stay alive and unmodified while the lines are read.
  std::string_view rest = clean;
  while (!title) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("TITLE:")) title = trimmed(line.substr(6));
    // Tested after the line was examined, so a last line without a line end can still supply the
    // title.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!title) return std::nullopt;
  const std::size_t marker = clean.find("BODY:");
  if (marker == std::string::npos) return std::nullopt;
  return TitledBody{std::move(*title), trimmed(std::string_view(clean).substr(marker + 5))};
}

CommandResult<TempTextFile> write_temp_text_file(std::string_view name, std::string_view contents) {
  return lifted(runtime::write_temp_text_file(name, contents));
}

bool command_exists() { return runtime::gh_available(); }

CommandResult<std::string> render_diff_report(const fs::path& cwd, bool workspace_trusted) {
  // Two kinds of failure come back separately: an error here means there is no result to look at,
  // while a git that ran and failed is reported in `failure` below. The `:(exclude)` pathspec
  // makes git itself leave out .omx.
  auto read = lifted(runtime::read_git(cwd, {"diff", "--", ":(exclude).omx"}, workspace_trusted));
  if (!read) return tl::make_unexpected(read.error());
  // Outside a repository too git's failure is the answer: there is no
  // working tree to call clean.
  if (read->failure) {
    return tl::make_unexpected(CommandError{runtime::git_failure_error("git diff", *read->failure).message});
  }
  const std::string& diff = read->result.out;
  // Invalid bytes are an error here, unlike in the lenient helpers, so a report never shows
  // replaced characters as if they were the file's content.
  if (!support::is_valid_utf8(diff)) return tl::make_unexpected(CommandError{"git diff: output is not valid UTF-8"});
  if (blank(diff)) return std::string("Diff\n  Result           clean working tree\n  Detail           no current changes");
  return fmt::format("Diff\n\n{}", support::trim_end_unicode(diff));
}

// The order matters: the status check comes before staging so that an unchanged workspace is left
// alone, and staging comes before the summary so that new files show up in it. Once `git add -A`
// has succeeded, a later error returns with the changes still staged.
CommandResult<> run_commit(const CommandContext& ctx) {
  auto status = git_output(ctx.cwd, {"status", "--short"}, ctx.workspace_trusted);
  if (!status) return tl::make_unexpected(status.error());
  if (blank(*status)) {
    print(ctx, "Commit\n  Result           skipped\n  Reason           no workspace changes\n");
    return {};
  }
  if (auto added = git_checked(ctx, {"add", "-A"}, "git add -A"); !added) return added;
  // --cached compares the index with HEAD, which is what the commit will record.
  auto stat = git_output(ctx.cwd, {"diff", "--cached", "--stat"}, ctx.workspace_trusted);
  if (!stat) return tl::make_unexpected(stat.error());
  const std::string prompt = fmt::format(
      "Generate a git commit message in plain text Lore format only. Base it on this staged diff "
      "summary:\n\n{}\n\nRecent conversation context:\n{}",
      truncate_for_prompt(*stat, 8000), recent_user_context(ctx.messages, 6));
  auto answer = ask_model(ctx, prompt, false);
  if (!answer) return tl::make_unexpected(answer.error());
  const std::string message = sanitize_generated_message(*answer);
  // Stops before git commit when cleaning leaves nothing, for example when the answer was an empty
  // code fence.
  if (blank(message)) return tl::make_unexpected(CommandError{"generated commit message was empty"});
  auto path = write_temp_text_file("tarvik-commit-message.txt", message);
  if (!path) return tl::make_unexpected(path.error());
  // The message reaches git on its stdin: in a workspace that is not
  // trusted git is kept to the workspace and sees no file of the engine's.
  if (auto committed = git_checked(ctx, {"commit", "--file=-"}, "git commit", message); !committed) {
    return committed;
  }
  print(ctx, fmt::format("Commit\n  Result           created\n  Message file     {}\n\n{}\n", path->path.string(),
                         trimmed(message)));
  return {};
}

// The hint goes into the prompt as given, or as "none". The summary is capped at 10000 characters
// before the model sees it, and the answer must keep the TITLE:/BODY: layout that
// parse_titled_body looks for, so the prompt and the parser have to change together.
CommandResult<> run_pr(const CommandContext& ctx, const std::optional<std::string>& hint) {
  auto stat = git_output(ctx.cwd, {"diff", "--stat"}, ctx.workspace_trusted);
  if (!stat) return tl::make_unexpected(stat.error());
  const std::string prompt = fmt::format(
      "Generate a pull request title and body from this conversation and diff summary. Output plain text in "
      "this format exactly:\nTITLE: <title>\nBODY:\n<body markdown>\n\nContext hint: {}\n\nDiff summary:\n{}",
      hint.value_or("none"), truncate_for_prompt(*stat, 10000));
  auto answer = ask_model(ctx, prompt, false);
  if (!answer) return tl::make_unexpected(answer.error());
  return create_with_gh(ctx, kPr, *answer);
}

// Works from the conversation alone and runs no git command before asking the model. The context
// is bounded twice: at most 10 user messages, then 10000 characters for them together.
CommandResult<> run_issue(const CommandContext& ctx, const std::optional<std::string>& hint) {
  const std::string prompt = fmt::format(
      "Generate a GitHub issue title and body from this conversation. Output plain text in this format "
      "exactly:\nTITLE: <title>\nBODY:\n<body markdown>\n\nContext hint: {}\n\nConversation context:\n{}",
      hint.value_or("none"), truncate_for_prompt(recent_user_context(ctx.messages, 10), 10000));
  auto answer = ask_model(ctx, prompt, false);
  if (!answer) return tl::make_unexpected(answer.error());
  return create_with_gh(ctx, kIssue, *answer);
}

CommandResult<> run_bughunter(const CommandContext& ctx, const std::optional<std::string>& scope) {
  const std::string prompt = fmt::format(
      "You are /bughunter. Inspect {} and identify the most likely bugs or correctness issues. Prioritize "
      "concrete findings with file paths, severity, and suggested fixes. Use tools if needed.",
      scope.value_or("the current repository"));
  auto answer = ask_model(ctx, prompt, true);
  if (!answer) return tl::make_unexpected(answer.error());
  // The answer is printed as it came, without parsing, since no other program reads it.
  print(ctx, *answer + "\n");
  return {};
}

// Tries the requested range first and then the latest commits. In a repository with 5 commits
// HEAD~20 does not exist, so the first log prints nothing on standard output and the second lists
// what there is. A valid range without commits takes the same fallback, which is why the second
// prompt names no starting point.
CommandResult<> run_changelog(const CommandContext& ctx, const std::optional<std::string>& since_arg) {
  const std::string since = since_arg.value_or("HEAD~20");
  auto log = lenient_git_output(ctx.cwd, {"log", "--oneline", "--no-merges", since + "..HEAD"}, ctx.workspace_trusted);
  if (!log) return tl::make_unexpected(log.error());
  if (!blank(*log)) {
    return run_turn(ctx, fenced(fmt::format("Generate a changelog from these git commits since {}. Group by "
                                            "category (Features, Fixes, Improvements). Be concise.",
                                            since),
                                *log));
  }
  // The first log may fail for a starting point that does not exist; this
  // one fails only with git itself, which is said, never "no commits".
  auto recent = lifted(
      runtime::repository_output(ctx.cwd, {"log", "--oneline", "--no-merges", "-20"}, ctx.workspace_trusted));
  if (!recent) return tl::make_unexpected(recent.error());
  if (!blank(*recent)) {
    return run_turn(ctx, fenced("Generate a changelog from these git commits. Group by category (Features, "
                                "Fixes, Improvements). Be concise.",
                                *recent));
  }
  print(ctx, "  No commits found.\n");
  return {};
}

// With a path the review covers that path alone; an empty diff ends the command before a turn is
// spent on it.
CommandResult<> run_diff_review(const CommandContext& ctx, const std::optional<std::string>& path) {
  std::vector<std::string> args{"diff"};
  if (path) {
    // The separator makes git read the next argument as a path even when it looks like an option
    // or matches a branch name.
    args.push_back("--");
    args.push_back(*path);
  }
  // Empty outside a repository; a git that fails is said, never "no changes".
  auto diff = lifted(runtime::repository_output(ctx.cwd, args, ctx.workspace_trusted));
  if (!diff) return tl::make_unexpected(diff.error());
  if (blank(*diff)) {
    print(ctx, "  No changes to review (git diff is empty).\n");
    return {};
  }
  const std::string prompt = support::join(
      {
          "You are a senior code reviewer. Review this git diff with a critical eye.",
          "",
          "Check for:",
          "1. **Bugs** \u2014 logic errors, off-by-one, null/undefined access, race conditions",
          "2. **Security** \u2014 injection, XSS, hardcoded secrets, unsafe deserialization",
          "3. **Performance** \u2014 unnecessary allocations, O(n^2) loops, missing caching",
          "4. **Error handling** \u2014 swallowed errors, missing edge cases, panic paths",
          "5. **API contract** \u2014 breaking changes, missing validation, wrong HTTP methods",
          "",
          "For each issue found: state the file, line, severity (critical/warning/info), and fix.",
          "If the changes are clean, say \"LGTM\" with a brief summary of what was changed.",
          "",
          "```diff",
          *diff,
          "```",
      },
      "\n");
  return run_turn(ctx, prompt);
}

}  // namespace tarvik
