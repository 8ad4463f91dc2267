// Commands that do no work of their own: each turns its argument, and for
// some the output of git or ls, into a task for the primary agent, which
// does the work with its tools.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/slash_dispatch.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

std::string output_of(const AgentOrchestrator& o, const std::vector<std::string>& argv) {
  return program_output(argv, o.config.cwd);
}

void commit(AgentOrchestrator& o, const Args&) {
  // The work tree's diff first: where there is none to commit from (a bare
  // repository), git says so, where the index's diff alone would show every
  // file of HEAD deleted.
  auto unstaged = workspace_git_output(o, {"diff"});
  if (!unstaged) {
    warn(o, unstaged.error());
    return;
  }
  auto diff = workspace_git_output(o, {"diff", "--cached"});
  if (diff && blank(*diff)) diff = std::move(unstaged);
  if (!diff) {
    warn(o, diff.error());
    return;
  }
  if (blank(*diff)) {
    warn(o, "No changes detected (staged or unstaged). Nothing to commit.");
    return;
  }
  submit(o, fmt::format("Based on the following git diff, generate a concise commit message following conventional "
                        "commits format (e.g. feat:, fix:, refactor:, docs:, chore:). Then stage the changes (if not "
                        "already staged) and run `git commit -m '<message>'`.\n\n```diff\n{}\n```",
                        *diff));
}

void branch(AgentOrchestrator& o, const Args& args) {
  const auto listed = workspace_git_output(o, {"branch", "-a"});
  if (!listed) {
    warn(o, listed.error());
    return;
  }
  const std::string& branches = *listed;
  // The prompt tells the agent to follow what the user asked for, so it has
  // to carry what the user asked for.
  submit(o, fmt::format("List all branches and help the user manage them. If the user provided additional "
                        "instructions after /branch, follow those. Current branches:\n{}{}",
                        branches, user_request(args)));
}

void explore(AgentOrchestrator& o, const Args&) {
  const std::string listing = output_of(o, {"ls", "-la"});
  submit(o, fmt::format("Explore this codebase. The working directory is: {}\n\nTop-level listing:\n{}\n\nRead key "
                        "files (package.json, Cargo.toml, README.md, etc.) to understand the project structure, then "
                        "provide a comprehensive summary of what this project is, its tech stack, and its "
                        "architecture.",
                        o.config.cwd.string(), listing));
}

// A command whose argument is required: its usage when the argument is
// absent, else the template filled with the whole argument (even empty).
void with_argument(AgentOrchestrator& o, const Args& args, std::string_view usage,
                   fmt::format_string<const std::string&> prompt) {
  if (!args) {
    warn(o, std::string(usage));
    return;
  }
  submit(o, fmt::format(prompt, *args));
}

void scrape(AgentOrchestrator& o, const Args& args) {
  with_argument(o, args, "Usage: /scrape <url> [instructions]\n\nExample: /scrape https://example.com extract all links",
                "Scrape the following URL and extract the requested data: {}");
}

void vision(AgentOrchestrator& o, const Args& args) {
  with_argument(o, args, "Usage: /vision <image path or URL>\n\nExample: /vision screenshot.png",
                "Analyze this image: {}. Describe what you see in detail, including layout, text, colors, and any "
                "notable elements.");
}

void ask(AgentOrchestrator& o, const Args& args) {
  with_argument(o, args, "Usage: /ask <question>\n\nExample: /ask what is the difference between TCP and UDP",
                "Answer this question: {}");
}

void dev(AgentOrchestrator& o, const Args& args) {
  with_argument(o, args,
                "Usage: /dev <instruction>\n\nExamples:\n  /dev open https://example.com and take a screenshot\n  "
                "/dev fill out the login form with test@example.com\n  /dev navigate to the settings page and "
                "change the theme\n\nUses Playwright browser automation via MCP tools.",
                "Use browser automation (Playwright) to: {}\n\nYou have these MCP browser tools available:\n"
                "- browser_navigate: Go to a URL\n- browser_click: Click on an element (use CSS selectors or text)\n"
                "- browser_type: Type text into an input field\n- browser_screenshot: Take a screenshot of the "
                "current page\n- browser_evaluate: Run JavaScript in the page context\n- browser_wait: Wait for an "
                "element or condition\n- browser_select: Select an option from a dropdown\n- browser_hover: Hover "
                "over an element\n- browser_scroll: Scroll the page\n\nNavigate, click, type, fill forms, and "
                "screenshot as needed to complete the task.");
}

void diagram(AgentOrchestrator& o, const Args& args) {
  const std::string subject = args ? *args : "the architecture of this project";
  submit(o, fmt::format("Create a diagram for: {}. Use Mermaid syntax and save to a .md file in the working directory.",
                        subject));
}

const CommandRow kRows[] = {
    {{"commit", "ci"}, commit},
    {{"branch", "br"}, branch},
    {{"scrape"}, scrape},
    {{"vision", "describe-image"}, vision},
    {{"explore", "repo-explore"}, explore},
    {{"diagram", "diag", "mermaid"}, diagram},
    {{"dev", "browser", "playwright"}, dev},
    {{"ask", "btw"}, ask},
};

}  // namespace

std::span<const CommandRow> prompt_commands() { return kRows; }

}  // namespace orchestrator::slash
