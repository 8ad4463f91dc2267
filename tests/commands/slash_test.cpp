/*
 * Feeds typed lines to the slash command parser and compares the variant value that comes back.
 * One test runs a table of lines with their expected values, another walks the parser's own table
 * so that names and aliases agree, and the last two pin the table's layout and the helper that
 * extracts the raw text after a name. Lines that are not commands give no value, while an
 * unrecognised name gives Unknown, and the tests keep these two outcomes apart.
 */
#include "commands/slash.hpp"

#include <gtest/gtest.h>

namespace commands {
namespace {

using namespace slash;

struct ParseCase {
  std::string line;
  std::optional<SlashCommand::Value> expected;  // none: not a slash command
};

// Returns the variant type rather than Tarvik itself, so that a row can use it directly as its
// expected value. The first four arguments share a type, so a swapped pair would still compile.
SlashCommand::Value tarvik(Opt task, Opt goal, Opt criteria, Opt schedule, std::optional<std::uint32_t> turns) {
  return Tarvik{std::move(task), std::move(goal), std::move(criteria), std::move(schedule), turns};
}

// Names are case-sensitive: "/Help" is Unknown. Blanks or a second slash before the name are
// accepted, but a command taking free text then loses it, as "//think deeply" shows. Free text
// such as that of /think keeps its inner spacing, while /translate joins its words with single
// spaces. A lone word after /effort goes to the second field if it is a level such as "high",
// otherwise to the first; two words fill the fields in order.
TEST(SlashCommandParse, ReadsEveryShapeOfTheTable) {
  // In the tarvik rows a flag's value runs over several words up to the next known flag, and words
  // outside any value form the task. A flag without a value leaves its field empty, and a repeated
  // one replaces the earlier value, so "--goal a --goal" ends with no goal. Unknown flags such as
  // "-x" stay in the task. A turn count that does not parse also falls into the task: 4294967296
  // is one above the 32-bit maximum, whereas "+7" reads as 7.
  const std::vector<ParseCase> cases = {
      {"hello", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"  /help  ", Help{}},
      {"/", Unknown{""}},
      {"/   ", Unknown{""}},
      {"/Help", Unknown{"Help"}},
      {"/foo bar baz", Unknown{"foo"}},
      {"//help", Help{}},
      {"/ help", Help{}},
      {"//think deeply", Think{std::nullopt}},
      {"/ think deeply", Think{std::nullopt}},
      {"/think a   b", Think{"a   b"}},
      {"/model a b", Model{"a"}},
      {"/help me please", Help{}},
      {"/translate fr  hello    world", Translate{"fr", "hello world"}},
      {"/clear --confirm extra", Clear{true}},
      {"/clear confirm", Clear{false}},
      {"/clear", Clear{false}},
      {"/effort high", Effort{std::nullopt, "high"}},
      {"/effort code", Effort{"code", std::nullopt}},
      {"/budget w", Effort{"w", std::nullopt}},
      {"/effort code high", Effort{"code", "high"}},
      {"/effort high code extra", Effort{"high", "code"}},
      {"/effort", Effort{}},
      {"/hooks add PreToolUse echo hi", Hooks{"add", "PreToolUse", "echo hi"}},
      {"/hooks", Hooks{}},
      {"/worktree add ../wt feature extra", Worktree{"add", "../wt", "feature"}},
      {"/tarvik fix the build --goal green CI -n 5 --criteria make test",
       tarvik("fix the build", "green CI", "make test", std::nullopt, 5u)},
      {"/qx --max-turns x do it", tarvik("x do it", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"/tarvik -x run", tarvik("-x run", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"/tarvik --goal", tarvik(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"/tarvik go -goal far -s", tarvik("go -goal far", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"/tarvik --goal a --goal -n +7", tarvik(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7u)},
      {"/tarvik -n 4294967296", tarvik("4294967296", std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"/q", Exit{}},
      {"/quit", Exit{}},
      {"/exit now", Exit{}},
      {"/rate 5", Feedback{"5"}},
      {"/fb", Feedback{}},
      {"/plugins install ./demo", Plugins{"install", "./demo"}},
      {"/marketplace", Plugins{}},
      {"/plugin create Demo   Tool", Plugins{"create", "Demo Tool"}},
      {"/agents   create  x ", Agents{"create  x"}},
      {"/skills", Skills{}},
      {"/img a  cat", Image{"a  cat"}},
      {"/vision pic.png what is it", Vision{"pic.png", "what is it"}},
      {"/scrape https://x h1", Scrape{"https://x", "h1"}},
      {"/api https://x", Json{"https://x"}},
      {"/session switch abc", Session{"switch", "abc"}},
      {"/branch", Branch{}},
      {"/style terse", OutputStyle{"terse"}},
      {"/rules src/main.py", Rules{"src/main.py"}},
      {"/keys", Shortcuts{}},
      {"/serve start", LocalAi{"start"}},
      {"/open-app", Desktop{}},
      {"/ext list", Extensions{"list"}},
      {"/statusline on", Footer{"on"}},
      {"/rewind 3 4", Rewind{"3"}},
      {"/ctx", Context{}},
      {"/up do it", UserPrompt{"do it"}},
      {"/btw why", Ask{"why"}},
      {"/revert", Undo{}},
      {"/release-notes v1", Changelog{"v1"}},
      {"/add-directory  ../other dir ", AddDir{"../other dir"}},
  };
  for (const auto& c : cases) {
    const auto parsed = SlashCommand::parse(c.line);
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.line;
      continue;
    }
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.line;
    // Variant equality needs the same alternative as well as equal contents. The index in the
    // message tells which alternative was chosen instead.
    EXPECT_TRUE(parsed->value == *c.expected) << c.line << " parsed as variant " << parsed->value.index();
  }
}

TEST(SlashCommandParse, EveryTableNameAndAliasReachesItsOwnCommand) {
  for (const auto& spec : slash_command_specs()) {
    std::vector<std::string_view> names{spec.name};
    names.insert(names.end(), spec.aliases.begin(), spec.aliases.end());
    const auto primary = SlashCommand::parse("/" + std::string(spec.name));
    ASSERT_TRUE(primary);
    // Without this check, a name and its alias that both fell through to Unknown would have equal
    // indexes and pass.
    EXPECT_FALSE(std::holds_alternative<Unknown>(primary->value)) << spec.name;
    for (auto name : names) {
      const auto parsed = SlashCommand::parse("/" + std::string(name));
      ASSERT_TRUE(parsed) << name;
      EXPECT_EQ(parsed->value.index(), primary->value.index()) << name;
    }
  }
}

// Positions are pinned as well as contents, so adding, removing or moving a row means updating
// these numbers. The size check is fatal, which keeps specs[26] within bounds. The resume list is
// compared in order too, not as a set.
TEST(SlashCommandTable, HasItsRowsInOrderWithFourteenResumeRows) {
  const auto& specs = slash_command_specs();
  ASSERT_EQ(specs.size(), 65u);
  EXPECT_EQ(specs.front().name, "help");
  EXPECT_EQ(specs[26].name, "plugin");
  EXPECT_EQ(specs.back().name, "output-style");
  std::vector<std::string_view> resume;
  for (const auto* spec : resume_supported_slash_commands()) resume.push_back(spec->name);
  EXPECT_EQ(resume, (std::vector<std::string_view>{"help", "status", "compact", "clear", "cost", "config", "memory",
                                                   "init", "diff", "version", "export", "agents", "skills",
                                                   "context"}));
}

// Blanks before the slash and around the remainder are dropped, but the gap inside "a  b"
// survives. A bare name gives no value rather than an empty string. The double slash gives none
// either, in line with the "//think deeply" row above.
TEST(SlashCommandParse, RemainderNeedsTheNameRightAfterOneSlash) {
  EXPECT_EQ(remainder_after_command("  /think  a  b ", "think"), "a  b");
  EXPECT_EQ(remainder_after_command("/think", "think"), std::nullopt);
  EXPECT_EQ(remainder_after_command("//think a", "think"), std::nullopt);
}

}  // namespace
}  // namespace commands
