/*
 * Splits a prompt into slash commands, orders them and words the task for each agent.
 * parse_command_chain cuts the text at command starts, parse_single_command reads each piece, and
 * link_dependencies notes which earlier command a piece waits for. build_execution_plan turns
 * those links into waves, and command_to_prompt supplies the agent's text. Dependencies are plain
 * indexes into the command vector, so its order must not change once they are set.
 */
#include "orchestrator/moe.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "support/utf8.hpp"

namespace orchestrator::moe {

namespace {

using router::ActionCategory;
using events::AgentType;

// Letters and digits in Unicode's sense: the Alphabetic property or a
// numeric general category.
bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // The Alphabetic property takes in letters of every script; the number categories below add
  // digits and signs such as "½".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct Char {
  char32_t cp;
  std::size_t offset;  // byte offset in the text
};

// decode_utf8_at moves pos past the character it reads, so the start is saved first. With the
// offset kept, the parser can compare neighbours by character and still cut the original text by
// bytes.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> chars;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    chars.push_back({support::decode_utf8_at(text, pos), at});
  }
  return chars;
}

struct DependencyRule {
  std::string_view command;
  std::vector<std::string_view> after;  // the first of these found earlier wins
};

// Each list is in order of preference, and a command gets at most one dependency: /commit after
// both /bughunter and /diff-review waits for /bughunter.
const DependencyRule kDependencyRules[] = {
    {"commit", {"bughunter", "diff-review"}},
    {"commit-push-pr", {"bughunter", "diff-review", "commit"}},
    {"pr", {"commit", "commit-push-pr"}},
    {"issue", {"bughunter"}},
};

void link_dependencies(std::vector<ChainedCommand>& commands) {
  // A repeated name keeps its last index, so only the last occurrence is linked. The keys are
  // views into the names in commands, which stay valid because only depends_on changes below.
  std::map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < commands.size(); ++i) last[commands[i].name] = i;
  for (const auto& rule : kDependencyRules) {
    auto me = last.find(rule.command);
    if (me == last.end()) continue;
    for (auto name : rule.after) {
      auto dep = last.find(name);
      // Links point only to a lower index, which rules out cycles. In "/commit /bughunter" the
      // commit has index 0 and waits for nothing.
      if (dep != last.end() && dep->second < me->second) {
        commands[me->second].depends_on = dep->second;
        break;
      }
    }
  }
}

}  // namespace

std::pair<ActionCategory, AgentType> classify_command(std::string_view name) {
  static constexpr std::string_view kExplore[] = {"diff",   "cost",    "json",    "doctor",    "status",     "tokens",
                                                  "scrape", "context", "explore", "bughunter", "diff-review"};
  static constexpr std::string_view kResearch[] = {"think", "ultraplan", "changelog", "knowledge"};
  static constexpr std::string_view kWrite[] = {"pr", "issue", "export", "diagram", "translate"};
  const auto listed = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  if (listed(kExplore)) return {ActionCategory::Explore, AgentType::Explore};
  if (listed(kResearch)) return {ActionCategory::Research, AgentType::Plan};
  if (listed(kWrite)) return {ActionCategory::Write, AgentType::General};
  return {ActionCategory::Code, AgentType::General};
}

std::optional<ChainedCommand> parse_single_command(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  ChainedCommand command;
  command.raw = std::string(text);
  const std::string_view rest = text.substr(1);
  std::size_t pos = 0;
  std::size_t name_end = rest.size();
  // At the first blank, at is its start while pos is already past it. For "/pr fix login" the name
  // ends at 2 and the arguments begin at 3, and a blank of several bytes is skipped whole.
  while (pos < rest.size()) {
    const std::size_t at = pos;
    if (support::is_unicode_whitespace(support::decode_utf8_at(rest, pos))) {
      name_end = at;
      break;
    }
  }
  command.name = std::string(rest.substr(0, name_end));
  if (name_end < rest.size()) command.args = std::string(support::trim_unicode(rest.substr(pos)));
  std::tie(command.category, command.agent_type) = classify_command(command.name);
  return command;
}

ParsedChain parse_command_chain(std::string_view text) {
  const std::string_view trimmed = support::trim_unicode(text);
  if (trimmed.empty() || trimmed.front() != '/') return PlainPrompt{std::string(trimmed)};
  const std::vector<Char> chars = decode(trimmed);
  const auto starts_command = [&](std::size_t i) {
    // The bounds test comes before chars[i + 1] is read, so a final "/" is no command. In "/diff
    // src/main" the second slash follows a letter and stays in the arguments.
    if (chars[i].cp != '/' || i + 1 >= chars.size() || !is_alphanumeric(chars[i + 1].cp)) return false;
    return i == 0 || support::is_unicode_whitespace(chars[i - 1].cp);
  };
  const auto segment = [&](std::size_t from, std::size_t to) {
    const std::size_t end = to < chars.size() ? chars[to].offset : trimmed.size();
    return support::trim_unicode(trimmed.substr(chars[from].offset, end - chars[from].offset));
  };

  std::vector<ChainedCommand> commands;
  std::optional<std::size_t> open;
  if (starts_command(0)) open = 0;
  // Runs one step past the last character so that the final command is closed too. "/diff src
  // /commit" has starts at 0 and 10, giving "/diff src" and "/commit".
  for (std::size_t i = 1; i <= chars.size(); ++i) {
    const bool at_end = i == chars.size();
    if (!at_end && !starts_command(i)) continue;
    if (open) {
      if (auto command = parse_single_command(segment(*open, i))) commands.push_back(std::move(*command));
    }
    open = i;
  }
  link_dependencies(commands);
  if (commands.size() < 2) return PlainPrompt{std::string(trimmed)};
  return commands;
}

MoePlan build_execution_plan(std::vector<ChainedCommand> commands) {
  MoePlan plan;
  std::vector<bool> done(commands.size(), false);
  for (;;) {
    std::vector<std::size_t> wave;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (done[i]) continue;
      const auto& dep = commands[i].depends_on;
      if (!dep || (*dep < done.size() && done[*dep])) wave.push_back(i);
    }
    // No command is left, or those left wait for something that can never be done, such as an
    // index out of range. Stopping keeps the loop finite; such commands appear in no wave.
    if (wave.empty()) break;
    // Marked only after the scan, so a command never shares a wave with the one it waits for.
    // "/bughunter /diff-review /commit" gives the waves 0, 1 and then 2.
    for (auto i : wave) done[i] = true;
    plan.waves.push_back(std::move(wave));
  }
  // Moved last because the loop above still reads depends_on.
  plan.commands = std::move(commands);
  return plan;
}

// commit and changelog have fixed wording and do not use their arguments. A name without a branch
// of its own reaches the generic lines at the end.
std::string command_to_prompt(const ChainedCommand& command) {
  const std::string& name = command.name;
  const std::string& args = command.args;
  const auto or_default = [&](std::string_view fallback) { return args.empty() ? std::string(fallback) : args; };
  if (name == "commit") {
    return "Review the current git diff. Generate a concise, descriptive commit message following conventional "
           "commits. Then stage and commit the changes.";
  }
  if (name == "changelog") return "Generate a changelog from recent git commits.";
  if (name == "pr") {
    return fmt::format(
        "Create a pull request for {}. Write a clear title and description summarizing the changes.",
        or_default("the current branch changes"));
  }
  if (name == "issue") return fmt::format("Draft a GitHub issue for: {}", or_default("a bug or feature"));
  if (name == "ultraplan") {
    return fmt::format("Create a detailed multi-step implementation plan for: {}", or_default("the current task"));
  }
  if (name == "diagram") return fmt::format("Create a Mermaid diagram for: {}", args);
  if (name == "translate") return fmt::format("Translate: {}", args);
  if (name == "bughunter") {
    return fmt::format(
        "You are a senior security and reliability engineer. Systematically inspect the codebase{} for:\n"
        "1. Logic bugs\n2. Error handling gaps\n3. Security issues\n4. Concurrency bugs\n"
        "Report each finding with file path, line number, severity, and fix.",
        args.empty() ? std::string() : fmt::format(" (scope: {})", args));
  }
  if (name == "diff-review") {
    return fmt::format("Review the git diff{} and provide actionable code review feedback.",
                       args.empty() ? std::string() : fmt::format(" for {}", args));
  }
  if (args.empty()) return fmt::format("Execute the /{} command.", name);
  return fmt::format("Execute /{}: {}", name, args);
}

}  // namespace orchestrator::moe
