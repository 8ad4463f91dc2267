/*
 * Runs the commands that list and create agents, skills, plugins, rules and output styles against
 * real files in a temporary folder, and compares the text they return. The small parsers for
 * names, TOML lines and front matter are checked first, without any files. The remaining tests
 * mostly share a fixture that gives each one its own home and project folder and points the
 * environment there before a command runs. They then write definition files, call a handler with
 * the project folder and compare whole cards, so a change in spacing or order shows up as a
 * failure.
 */
#include "commands/definitions.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/env_scope.hpp"
#include "commands/slash.hpp"
#include "plugins/manager.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, as opening a file does not, and replaces what the file held. The
// stream is a temporary, so the text is flushed and the file closed by the end of the statement.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(DefinitionNames, NormaliseAndDisplay) {
  // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends are
  // dropped. In "Ünïcode" the first letter is lost at the edge and "ï" turns into the dash of
  // "n-code". The result is cut at 64 characters, and a name with nothing left gives no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Code Reviewer!!  ", "code-reviewer"}, {"__x__", "x"}, {"Ünïcode", "n-code"}, {"!!!", std::nullopt},
      {std::string(100, 'a'), std::string(64, 'a')}, {"My_Agent!!", "my-agent"}};
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalize_definition_name(raw), expected) << raw;
  EXPECT_EQ(display_name_for("code-reviewer"), "Code Reviewer");
  // The empty piece between the two dashes adds no extra space.
  EXPECT_EQ(display_name_for("a--b"), "A B");
}

TEST(DefinitionValues, TomlLinesAndFrontMatter) {
  EXPECT_EQ(parse_toml_string("name = \"x\"", "name"), "x");
  // Only the exact form key, space, equals sign, space and a non-empty double-quoted value is
  // read. The last text is asked for a longer key that begins with "model", to show that a key is
  // not matched by its beginning.
  for (const auto* text : {"name= \"x\"", "name = \"\"", "name = 'x'", "name = \"x\" # c", "model = \"m\""})
    EXPECT_EQ(parse_toml_string(text, text[0] == 'm' ? "model_reasoning_effort" : "name"), std::nullopt) << text;
  // A line that has the key but an unreadable value is skipped, and the search goes on to the next
  // one.
  EXPECT_EQ(parse_toml_string("name = x\nname = \"y\"\n", "name"), "y");
  // Results come in the order of the keys asked for, so [0] is the name. Without an opening `---`
  // nothing counts as front matter.
  EXPECT_EQ(parse_frontmatter_keys("name: a\n---\n", {"name", "description"})[0], std::nullopt);
  // When a key is repeated, the last value wins.
  EXPECT_EQ(parse_frontmatter_keys("---\nname: 'A'\nname: B\n---\n", {"name", "description"})[0], "B");
  EXPECT_EQ(parse_frontmatter_keys("---\nname:\n---\n", {"name", "description"})[0], std::nullopt);
}

class DefinitionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(cwd());
    // The commands find the user's definitions through these variables, so they must be set before
    // a handler is called; otherwise the real home folder could end up in the expected listings.
    env_.set("HOME", home().string()).unset("USERPROFILE").unset("ROREZ_EZID");
    env_.set("TARVIK_CONFIG_HOME", (home() / ".tarvik").string());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path cwd() const { return dir_.path() / "work" / "repo"; }
  // Declared before env_, so it is destroyed after it: members go in reverse order.
  support::TempDir dir_ = support::TempDir::create("definitions").value();
  testing_support::EnvScope env_;
};

// Three files share one name, and the first root in the order `.pilcrow`, project `.tarvik`, user
// `.tarvik` wins. "Reviewer" and "reviewer" count as the same name.
TEST_F(DefinitionCommands, AgentsShadowByRootOrderAndPilcrowFirst) {
  write(cwd() / ".pilcrow/agents/a.toml", "name = \"reviewer\"\nmodel = \"m1\"\n");
  write(cwd() / ".tarvik/agents/b.md", "---\nname: Reviewer\ndescription: d\n---\n");
  write(home() / ".tarvik/agents/c.md", "---\nname: reviewer\n---\n");
  // Without front matter the agent takes its name from the file.
  write(home() / ".tarvik/agents/solo.md", "no front matter\n");
  const auto text = handle_agents_slash_command(std::nullopt, cwd());
  ASSERT_TRUE(text) << text.error().message;
  // The count leaves out shadowed entries: four files give two active agents, reviewer and solo. A
  // shadowed entry is still listed, with the root that hides it.
  EXPECT_EQ(*text,
            "Agents\n  2 active agents\n\nProject (.pilcrow):\n  reviewer · m1\n\nProject (.tarvik):\n"
            "  (shadowed by Project (.pilcrow)) Reviewer · d\n\nUser (~/.tarvik):\n"
            "  (shadowed by Project (.pilcrow)) reviewer\n  solo");
}

TEST_F(DefinitionCommands, CreatingAnAgentTwiceKeepsTheFirstFile) {
  const auto first = handle_agents_slash_command("create x", cwd());
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("Result           created"), std::string::npos);
  const auto file = cwd() / ".tarvik/agents/x.md";
  // Different content from what the command wrote, so an overwrite by the second call would be
  // noticed.
  write(file, "edited\n");
  const auto second = handle_agents_slash_command("create x", cwd());
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("Result           already exists"), std::string::npos);
  EXPECT_EQ(slurp(file), "edited\n");
}

TEST_F(DefinitionCommands, AgentArgumentsProblemsComeBackOnTheUsageCard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"create", "  Unexpected       create"},
      {"create ###", "  Unexpected       create error: invalid agent name `###`"},
      {"create x --scope", "  Unexpected       create error: missing value for --scope"},
      {"create x --scope team", "  Unexpected       create error: unsupported scope `team`"},
  };
  for (const auto& [args, last] : cases) {
    const auto text = handle_agents_slash_command(args, cwd());
    // Bad arguments are not an error of the handler: it returns the usage card, with the problem
    // as its last line.
    ASSERT_TRUE(text) << args;
    EXPECT_TRUE(text->ends_with(last)) << *text;
  }
  // The scope may also be given as a bare last word. The file name uses the normalised name,
  // my-agent, and the prompt its display form, My Agent.
  const auto user = handle_agents_slash_command("create My_Agent!! user", cwd());
  ASSERT_TRUE(user);
  EXPECT_NE(slurp(home() / ".tarvik/agents/my-agent.md").find("You are the My Agent agent."), std::string::npos);
}

TEST_F(DefinitionCommands, SkillsListLegacyCommandsAndCreatedSkills) {
  // A skill is a folder with a SKILL.md, and without front matter the folder gives the name. The
  // command file of the same name is listed too but shadowed, and a loose .md file directly under
  // `skills` is ignored.
  write(cwd() / ".tarvik/skills/deploy/SKILL.md", "just text\n");
  write(cwd() / ".tarvik/commands/deploy.md", "run it\n");
  write(cwd() / ".tarvik/skills/loose.md", "ignored\n");
  ASSERT_TRUE(handle_skills_slash_command("create lint-check", cwd()));
  const auto again = handle_skills_slash_command("create lint-check", cwd());
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("already exists"), std::string::npos);
  const auto text = handle_skills_slash_command("list", cwd());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "Skills\n  2 available skills\n\nProject (.tarvik):\n"
            "  lint-check · [TODO: describe what lint-check helps with] · isolated user-skills\n  deploy\n"
            "  (shadowed by Project (.tarvik)) deploy · legacy /commands");
}

TEST_F(DefinitionCommands, PluginScaffoldIsValidJsonForAnyNameAndNeverOverwrites) {
  const auto root = dir_.path() / "plug";
  // The quote and the backslash both need escaping in JSON, so a manifest pasted together from raw
  // text would not parse back to this name.
  const std::string name = "we\"ird\\name";
  const auto made = scaffold_plugin_source(root, name);
  // The outer value says the call worked, the inner one whether files were written. A second call
  // on the same folder therefore succeeds with false.
  ASSERT_TRUE(made && *made);
  const auto manifest = nlohmann::json::parse(slurp(root / ".tarvik-plugin/plugin.json"));
  EXPECT_EQ(manifest["name"], name);
  EXPECT_EQ(manifest["description"], "[TODO: describe the " + name + " plugin]");
  write(root / ".tarvik-plugin/plugin.json", "mine");
  const auto again = scaffold_plugin_source(root, "other");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(slurp(root / ".tarvik-plugin/plugin.json"), "mine");
}

TEST(PluginCards, CreateCardShowsTheListedEnabledFlag) {
  plugins::PluginSummary summary;
  summary.metadata.id = "demo@external";
  summary.metadata.name = "demo";
  summary.enabled = false;
  const auto card = render_plugin_create_report("demo", "/p/demo", "demo@external", summary, true);
  // The status follows summary.enabled, false here, even though the last argument is true.
  EXPECT_TRUE(card.ends_with("  Status           disabled")) << card;
  EXPECT_EQ(render_plugins_report({}), "Plugins\n  No plugins installed.");
}

TEST_F(DefinitionCommands, PluginsInstallThroughTheParsedCommandThenListShowsItEnabled) {
  plugins::PluginManagerConfig config;
  config.config_home = home() / ".tarvik";
  // A folder that is never created, so no bundled plugin can get into the exact listings below.
  config.bundled_root = dir_.path() / "no-bundled";
  plugins::PluginManager manager(config);
  ASSERT_TRUE(scaffold_plugin_source(cwd() / "demo", "demo"));
  auto run = [&](const std::string& line) {
    const auto parsed = SlashCommand::parse(line);
    // Throws if the line parsed to another command. The reference points into `parsed`, which
    // therefore has to stay alive until the handler returns.
    const auto& command = std::get<slash::Plugins>(parsed->value);
    return handle_plugins_slash_command(command.action, command.target, manager, cwd());
  };
  const auto installed = run("/plugins install " + (cwd() / "demo").string());
  ASSERT_TRUE(installed) << installed.error().message;
  // Installing changes what is active and asks for a reload; listing does not.
  EXPECT_TRUE(installed->reload_runtime);
  const auto listed = run("/plugins list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->message, "Plugins\n  demo                 v0.1.0     enabled");
  EXPECT_FALSE(listed->reload_runtime);
  // A missing name is answered with a usage message in a successful result, not with an error.
  const auto usage = run("/plugins enable");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->message, "Usage: /plugins enable <name>");
  // Actions are matched by exact case, so LIST is unknown and is quoted back.
  const auto unknown = run("/plugins LIST");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->message.find("'LIST'"), std::string::npos);

  // A plugin whose manifest no longer reads is not listed, but can still
  // be switched off by its id.
  write(config.config_home / "plugins/installed/demo-external/.tarvik-plugin/plugin.json", "{}");
  EXPECT_EQ(run("/plugins list")->message, "Plugins\n  No plugins installed.");
  const auto disabled = run("/plugins disable demo@external");
  ASSERT_TRUE(disabled) << disabled.error().message;
  EXPECT_EQ(disabled->message, "Plugins\n  Result           disabled demo@external\n  Status           disabled");
  EXPECT_EQ(run("/plugins disable nothing@external").error().message,
            "plugin `nothing@external` is not installed or discoverable");
}

TEST_F(DefinitionCommands, RulesForAPathAndTheirListingWords) {
  // With no front matter to limit it, this rule is global and matches any path asked about below.
  write(cwd() / ".tarvik/rules/style.md", "Always be brief.\n");
  const auto listing = handle_rules_slash_command(std::nullopt, cwd());
  // Blank text and "list" give the same listing as no argument at all.
  for (const auto* args : {"list", "   "}) EXPECT_EQ(handle_rules_slash_command(std::string(args), cwd()), listing);
  EXPECT_EQ(handle_rules_slash_command("src/main.py", cwd()), "Rules matching 'src/main.py':\n\n  style — global\n");
  // With a capital letter this is not a listing word, so it is taken as a path.
  EXPECT_EQ(handle_rules_slash_command("Help", cwd()), "Rules matching 'Help':\n\n  style — global\n");
  fs::remove_all(cwd() / ".tarvik/rules");
  EXPECT_EQ(handle_rules_slash_command("docs/x.md", cwd()), "No rules match path: docs/x.md");
}

TEST_F(DefinitionCommands, OutputStyleLookUpAndUnknownNames) {
  EXPECT_EQ(handle_output_style_slash_command("terse", cwd()), "Unknown style: terse\nAvailable: none");
  write(cwd() / ".tarvik/output-styles/terse.md", "---\nname: terse\n---\nShort answers.\n");
  // Style names are compared by exact case, while the spaces around " terse " in the next call are
  // trimmed.
  EXPECT_EQ(handle_output_style_slash_command("Terse", cwd()), "Unknown style: Terse\nAvailable: terse");
  const auto found = handle_output_style_slash_command(" terse ", cwd());
  EXPECT_TRUE(found.starts_with("Output style set to: terse\n\nShort answers.")) << found;
  EXPECT_EQ(handle_output_style_slash_command("--help", cwd()),
            "Usage: /output-style [name|list]\n\nList available output styles or set the active style.\n"
            "Create styles by adding .md files to .tarvik/output-styles/.");
}

}  // namespace
}  // namespace commands
