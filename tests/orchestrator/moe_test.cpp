/*
 * Tests how a prompt holding several slash commands is split, ordered and turned into agent
 * prompts. parse_command_chain yields either a plain prompt or a list of commands, each with its
 * arguments, agent type and an optional index of the command it waits for. build_execution_plan
 * takes over that list and groups the indices into waves, where a command comes in a later wave
 * than the one it depends on. command_to_prompt and classify_command are also checked on single
 * commands.
 */
#include "orchestrator/moe.hpp"

#include <gtest/gtest.h>

namespace orchestrator::moe {
namespace {

// The chain's names, or none for a plain prompt.
std::optional<std::vector<std::string>> names(const ParsedChain& parsed) {
  // get_if gives a null pointer when the variant holds a PlainPrompt, which is how that case is
  // told from a chain.
  const auto* chain = std::get_if<std::vector<ChainedCommand>>(&parsed);
  if (!chain) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : *chain) out.push_back(c.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(CommandChain, FindsCommandStarts) {
  struct Case {
    const char* text;
    std::optional<Names> names;  // none: a plain prompt
  };
  // A command starts at a "/" that opens the text or follows white space and is itself followed by
  // a letter or digit. Fewer than two such starts make the whole text a plain prompt.
  const Case cases[] = {
      {"/bughunter src /diff-review /commit /pr", Names{"bughunter", "diff-review", "commit", "pr"}},
      {"/commit", std::nullopt},                     // one command is a prompt
      {"please /commit /pr", std::nullopt},          // must start with "/"
      {"/a/b /c", Names{"a/b", "c"}},                // "/" after a letter starts nothing
      {"/bughunter /", std::nullopt},                // a bare "/" stays in the arguments
      {"/ note /a /b", Names{"a", "b"}},             // text before the first start is dropped
      {"  /x\u3000/y  ", Names{"x", "y"}},           // Unicode white space
      {"/x /\u00e9t\u00e9 /y", Names{"x", "\u00e9t\u00e9", "y"}},  // letters beyond ASCII
      {"/x /-y", std::nullopt},                      // "-" is not alphanumeric
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names(parse_command_chain(c.text)), c.names);
  }
}

// Only the outer blanks go; the lone "/" stays, as it is part of what the user wrote.
TEST(CommandChain, PlainPromptIsTheTrimmedText) {
  const auto parsed = parse_command_chain("  /bughunter /  ");
  ASSERT_TRUE(std::holds_alternative<PlainPrompt>(parsed));
  EXPECT_EQ(std::get<PlainPrompt>(parsed).text, "/bughunter /");
}

TEST(CommandChain, DependencyRunsInLaterWaves) {
  auto parsed = parse_command_chain("/bughunter src /diff-review /commit /pr");
  auto chain = std::get<std::vector<ChainedCommand>>(parsed);
  EXPECT_EQ(chain[0].args, "src");
  EXPECT_EQ(chain[0].raw, "/bughunter src");
  EXPECT_EQ(chain[0].agent_type, events::AgentType::Explore);
  // The commit waits for the bughunter at index 0, not for the diff-review just before it, and the
  // pull request waits for the commit at index 2. This gives three waves, with 0 and 1 side by
  // side in the first.
  EXPECT_EQ(chain[2].depends_on, 0u);
  EXPECT_EQ(chain[3].depends_on, 2u);
  EXPECT_FALSE(chain[1].depends_on);
  EXPECT_NE(command_to_prompt(chain[0]).find("the codebase (scope: src) for:\n"), std::string::npos);

  // The plan takes the commands over, so every check on the chain has to come before this move.
  const MoePlan plan = build_execution_plan(std::move(chain));
  EXPECT_EQ(plan.waves, (std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}}));
  EXPECT_EQ(plan.commands.size(), 4u);
}

// A dependency is set only if the command waited for stands earlier, so "/commit /bughunter" runs
// as one wave. With a repeated name only its last occurrence waits: in "/bughunter /commit
// /commit" the first commit shares wave one with the bughunter and the second follows. Waves list
// indices in text order, so an independent "/pr" at index 2 can run before the "/issue" at index
// 1.
TEST(CommandChain, DependenciesPointBackwardsToLastOccurrences) {
  struct Case {
    const char* text;
    std::vector<std::optional<std::size_t>> depends_on;
    std::vector<std::vector<std::size_t>> waves;
  };
  const Case cases[] = {
      {"/commit /bughunter", {std::nullopt, std::nullopt}, {{0, 1}}},
      {"/commit /commit /bughunter", {std::nullopt, std::nullopt, std::nullopt}, {{0, 1, 2}}},
      {"/bughunter /commit /commit", {std::nullopt, std::nullopt, 0}, {{0, 1}, {2}}},
      {"/diff-review /bughunter /commit-push-pr", {std::nullopt, std::nullopt, 1}, {{0, 1}, {2}}},
      {"/bughunter /issue x /pr", {std::nullopt, 0, std::nullopt}, {{0, 2}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = std::get<std::vector<ChainedCommand>>(parse_command_chain(c.text));
    std::vector<std::optional<std::size_t>> deps;
    for (const auto& command : chain) deps.push_back(command.depends_on);
    EXPECT_EQ(deps, c.depends_on);
    EXPECT_EQ(build_execution_plan(std::move(chain)).waves, c.waves);
  }
}

// Names are case-sensitive. "PR" gets the same Code and General pair as "swarm", and further down
// its prompt is the generic one, not the pull request text.
TEST(CommandChain, ClassifiesNamesExactly) {
  const struct {
    const char* name;
    router::ActionCategory category;
    events::AgentType type;
  } cases[] = {
      {"diff-review", router::ActionCategory::Explore, events::AgentType::Explore},
      {"knowledge", router::ActionCategory::Research, events::AgentType::Plan},
      {"translate", router::ActionCategory::Write, events::AgentType::General},
      {"swarm", router::ActionCategory::Code, events::AgentType::General},
      {"PR", router::ActionCategory::Code, events::AgentType::General},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [category, type] = classify_command(c.name);
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(type, c.type);
  }
}

// Arguments are handled per command: "/commit" and "/changelog" ignore them, "/issue" and
// "/ultraplan" have a default for missing ones, and "/diagram" leaves the place empty. "/PR" and
// "/swarm" get a generic sentence, whose form depends on whether arguments are present.
TEST(CommandChain, Prompts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/commit ignored", "Review the current git diff. Generate a concise, descriptive commit message following "
                          "conventional commits. Then stage and commit the changes."},
      {"/changelog x", "Generate a changelog from recent git commits."},
      {"/pr", "Create a pull request for the current branch changes. Write a clear title and description "
              "summarizing the changes."},
      {"/pr feature x", "Create a pull request for feature x. Write a clear title and description summarizing the "
                        "changes."},
      {"/issue", "Draft a GitHub issue for: a bug or feature"},
      {"/ultraplan", "Create a detailed multi-step implementation plan for: the current task"},
      {"/diagram", "Create a Mermaid diagram for: "},
      {"/translate hola", "Translate: hola"},
      {"/bughunter", "You are a senior security and reliability engineer. Systematically inspect the codebase for:\n"
                     "1. Logic bugs\n2. Error handling gaps\n3. Security issues\n4. Concurrency bugs\n"
                     "Report each finding with file path, line number, severity, and fix."},
      {"/diff-review", "Review the git diff and provide actionable code review feedback."},
      {"/diff-review  src/a.cpp ", "Review the git diff for src/a.cpp and provide actionable code review feedback."},
      {"/PR", "Execute the /PR command."},
      {"/swarm  three agents", "Execute /swarm: three agents"},
  };
  for (const auto& [text, prompt] : cases) {
    SCOPED_TRACE(text);
    auto command = parse_single_command(text);
    ASSERT_TRUE(command);
    EXPECT_EQ(command_to_prompt(*command), prompt);
  }
  // Text that does not begin with "/" is no command. A bare "/" is accepted here with an empty
  // name, although the chain parser does not count it as a start.
  EXPECT_FALSE(parse_single_command(""));
  EXPECT_FALSE(parse_single_command("commit"));
  EXPECT_EQ(parse_single_command("/")->name, "");
}

}  // namespace
}  // namespace orchestrator::moe
