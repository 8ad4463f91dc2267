// Commands that turn the state of the user's git repository, or a path the
// user names, into a task for the primary agent. They only read the
// repository (git diff, log, worktree list); the agent does any writing.

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/slash_dispatch.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

// Commits the changelog covers unless the user names another count.
constexpr std::uint32_t kChangelogCommits = 20;

// Standard output of `git <args>` in the workspace; outside a repository it
// is empty. Where git fails, or does not run in an untrusted workspace, the
// command answers why and stops: none of its prompts is worth sending
// without what git would have shown, and no failure is "no changes".
tl::expected<std::string, std::string> git(AgentOrchestrator& o, const std::vector<std::string>& args) {
  auto output = workspace_git_output(o, args);
  if (!output) warn(o, output.error());
  return output;
}

// An unsigned 32-bit decimal with an optional leading "+"; anything else
// (a sign, letters, an overflow) is the default count.
std::uint32_t changelog_count(const Args& args) {
  if (!args) return kChangelogCommits;
  std::string_view digits = support::trim_unicode(*args);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return kChangelogCommits;
  return value;
}

void diff(AgentOrchestrator& o, const Args&) {
  const auto shown = git(o, {"diff"});
  if (!shown) return;
  const std::string& text = *shown;
  if (blank(text)) {
    info(o, "No uncommitted changes.");
    return;
  }
  info(o, fmt::format("```diff\n{}\n```", text));
}

void diff_review(AgentOrchestrator& o, const Args&) {
  const auto shown = git(o, {"diff"});
  if (!shown) return;
  const std::string& text = *shown;
  if (blank(text)) {
    warn(o, "No uncommitted changes to review.");
    return;
  }
  submit(o, fmt::format("Review this git diff for bugs, issues, and improvements. For each issue found, state the "
                        "file, line, severity, and a suggested fix.\n\n```diff\n{}\n```",
                        text));
}

void changelog(AgentOrchestrator& o, const Args& args) {
  const auto shown = git(o, {"log", "--oneline", fmt::format("-{}", changelog_count(args))});
  if (!shown) return;
  const std::string& log = *shown;
  if (blank(log)) {
    warn(o, "No commits found in the repository.");
    return;
  }
  submit(o, fmt::format("Generate a well-formatted changelog from these recent commits. Group by category (Features, "
                        "Bug Fixes, Refactoring, Documentation, etc.) and use markdown formatting.\n\nRecent "
                        "commits:\n{}",
                        log));
}

void pr(AgentOrchestrator& o, const Args&) {
  const auto shown = git(o, {"log", "main..HEAD", "--oneline"});
  if (!shown) return;
  const std::string& log = *shown;
  if (blank(log)) {
    warn(o, "No commits ahead of main. Nothing to create a PR from.");
    return;
  }
  const auto changed = git(o, {"diff", "--stat", "main..HEAD"});
  if (!changed) return;
  const std::string& files = *changed;
  submit(o, fmt::format("Based on these commits and changed files, write a PR title and description. Include a "
                        "summary of changes and testing notes.\n\nCommits (main..HEAD):\n{}\n\nChanged files:\n{}",
                        log, files));
}

void issue(AgentOrchestrator& o, const Args& args) {
  submit(o, fmt::format("Help create or manage a GitHub issue. Use the `gh` CLI tool to interact with GitHub. If the "
                        "user specified details, use those. Otherwise ask what they need (create new issue, list "
                        "issues, close an issue, etc.).{}",
                        user_request(args)));
}

void commit_push_pr(AgentOrchestrator& o, const Args&) {
  const auto unstaged = git(o, {"diff"});
  if (!unstaged) return;
  const auto staged = git(o, {"diff", "--cached"});
  if (!staged) return;
  submit(o, fmt::format("Do the following steps in order:\n1. Stage all changes with `git add -A`\n2. Generate a "
                        "concise commit message following conventional commits and run `git commit`\n3. Push to "
                        "remote with `git push` (set upstream if needed with `git push -u origin HEAD`)\n4. Create a "
                        "PR using `gh pr create` with a good title and description\n\nHere is the current diff for "
                        "context:\n```diff\n{}\n{}\n```",
                        *staged, *unstaged));
}

void worktree(AgentOrchestrator& o, const Args& args) {
  const auto listed = git(o, {"worktree", "list"});
  if (!listed) return;
  const std::string& list = *listed;
  // Like /branch: the prompt promises to follow the user's instructions, so
  // it carries them.
  submit(o, fmt::format("Help manage git worktrees. Current worktrees:\n{}\n\nIf the user provided additional "
                        "instructions after /worktree, follow those. Otherwise explain what worktrees are available "
                        "and offer to create, remove, or switch.{}",
                        list, user_request(args)));
}

void bughunter(AgentOrchestrator& o, const Args& args) {
  submit(o, fmt::format("Analyze `{}` for bugs, security issues, and code quality problems. Read the file(s), then "
                        "report each issue with:\n- **Severity**: critical / high / medium / low\n- **Location**: "
                        "file and line number\n- **Issue**: what is wrong\n- **Fix**: suggested fix with code\n\n"
                        "Focus on real bugs (logic errors, null/undefined access, race conditions, security "
                        "vulnerabilities), not style nitpicks.",
                        args ? *args : std::string(".")));
}

void teleport(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /teleport <file path>\n\nExample: /teleport src/main.rs");
    return;
  }
  submit(o, fmt::format("Navigate to and open the file: {}. Read it and explain its purpose, structure, and key "
                        "exports.",
                        *args));
}

const CommandRow kRows[] = {
    {{"diff", "d"}, diff},
    {{"diff-review", "review", "dr"}, diff_review},
    {{"changelog", "release-notes"}, changelog},
    {{"pr"}, pr},
    {{"issue"}, issue},
    {{"commit-push-pr", "cpp"}, commit_push_pr},
    {{"worktree", "wt"}, worktree},
    {{"bughunter", "bh"}, bughunter},
    {{"teleport"}, teleport},
};

}  // namespace

std::span<const CommandRow> git_commands() { return kRows; }

}  // namespace orchestrator::slash
