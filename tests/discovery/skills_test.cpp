/*
 * Checks how skills and commands are found, parsed, listed and expanded into prompts. The fixture
 * tests write files under temporary config homes and follow them through the ordered discovery
 * roots, the three file readers and the definitions brought by extensions. The template tests then
 * expand prompts, where the arguments go in first and the words follow one numbered step at a
 * time. A slow pass-by-pass expansion serves as the reference for the real one, on hand-worked
 * cases, on seeded random ones and at the size limit, and a last test checks that time grows in
 * step with the word count.
 */
#include "discovery/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_homes.hpp"
#include "processor_time.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// The assistant home, when a test sets one, lives in the same temp directory.
class SkillsTest : public testing_support::ConfigHomesTest {
 protected:
  SkillsTest() : ConfigHomesTest("tarvik-skills-test") {}
  void SetUp() override {
    ConfigHomesTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be looked
    // at here before the folders it prepares are used.
    if (HasFatalFailure()) return;
    fs::create_directories(workspace());
    // A value inherited from the surrounding environment would move the last two roots, so tests
    // start without one and set it themselves when they need it.
    env_.unset("ROREZ_EZID");
  }
  // Writes `text` as a skill named `name` into a root of either kind.
  static void add(const SkillDiscoveryRoot& r, const std::string& name, std::string_view text) {
    // A Skills root holds a folder per skill with a SKILL.md inside, while a Commands root holds
    // plain .md files named after the command.
    write(r.kind == SkillRootKind::Skills ? r.path / name / "SKILL.md" : r.path / (name + ".md"), text);
  }
  // Returns the first definition of that name, or null. The pointer refers into the vector passed
  // in.
  static const SkillDefinition* find(const std::vector<SkillDefinition>& skills, std::string_view name) {
    auto it = std::find_if(skills.begin(), skills.end(), [&](const auto& s) { return s.name == name; });
    return it == skills.end() ? nullptr : &*it;
  }
  // Each call overwrites the same file, so a test may parse many texts in turn. The folder name
  // "my-skill" is what a skill without a name of its own falls back to.
  std::optional<SkillDefinition> parse_text(std::string_view text) {
    const fs::path dir = root() / "one" / "my-skill";
    write(dir / "SKILL.md", text);
    return parse_skill_md(dir / "SKILL.md", dir, DefinitionSource::Project);
  }
};

TEST_F(SkillsTest, RootsInPrecedenceOrder) {
  // Set before the roots are asked for, because the last two of them are built from this variable.
  env_.set("ROREZ_EZID", (root() / "rorez").string());
  const fs::path ws = workspace();
  const auto M = DefinitionSource::Managed, P = DefinitionSource::Project, U = DefinitionSource::User;
  const auto C = SkillRootKind::Commands, S = SkillRootKind::Skills;
  // Managed roots come first, then the workspace's .tarvik, then the user's home; the other
  // assistants' folders follow, workspace before home. Within a group commands come before skills,
  // and "user-skills" before "skills".
  const std::vector<SkillDiscoveryRoot> expected = {
      {managed() / "commands", C, M},
      {managed() / "skills", S, M},
      {ws / ".tarvik" / "commands", C, P},
      {ws / ".tarvik" / "user-skills", S, P},
      {ws / ".tarvik" / "skills", S, P},
      {user() / "commands", C, U},
      {user() / "user-skills", S, U},
      {user() / "skills", S, U},
      {ws / ".ardent" / "commands", C, P},
      {ws / ".ardent" / "skills", S, P},
      {ws / ".pilcrow" / "commands", C, P},
      {ws / ".pilcrow" / "skills", S, P},
      {home() / ".ardent" / "commands", C, U},
      {home() / ".ardent" / "skills", S, U},
      {root() / "rorez" / "commands", C, U},
      {root() / "rorez" / "skills", S, U},
  };
  const auto roots = skill_discovery_roots(ws);
  // The loop below indexes both lists by the same number, so their sizes must agree first.
  ASSERT_EQ(roots.size(), expected.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(roots[i].path, expected[i].path);
    EXPECT_EQ(roots[i].kind, expected[i].kind);
    EXPECT_EQ(roots[i].source, expected[i].source);
  }

  // Every root is really read, and a name found in several is taken from the
  // earliest: remove the winner and the next root's copy takes over.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The prompt carries the index of its root, which later shows which copy won.
    add(expected[i], "shared", "---\ndescription: shared\n---\nfrom " + std::to_string(i));
    // A name found in this root alone, which shows that the root is read and at which place in the
    // order.
    add(expected[i], "only" + std::to_string(i), "x");
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // In round i the copies of "shared" in the roots before i are already gone, so root i holds
    // the winner.
    const auto skills = load_skills(ws);
    std::vector<std::string> singles;
    for (const auto& s : skills) {
      if (s.name != "shared") singles.push_back(s.name);
    }
    std::vector<std::string> want;
    for (std::size_t j = 0; j < expected.size(); ++j) want.push_back("only" + std::to_string(j));
    // No sorting is needed: once "shared" is filtered out, a root contributes a single name, so
    // the order of the names is the order of the roots.
    EXPECT_EQ(singles, want);

    const auto* shared = find(skills, "shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->prompt, "from " + std::to_string(i));
    EXPECT_EQ(shared->source, expected[i].source);
    EXPECT_EQ(shared->kind, expected[i].kind == C ? SkillKind::Command : SkillKind::Skill);
    // A skill is a folder and a command a single file; remove_all deletes either.
    fs::remove_all(expected[i].kind == S ? expected[i].path / "shared" : expected[i].path / "shared.md");
  }
}

TEST_F(SkillsTest, RootsFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    std::vector<const char*> unset;
    // With everything present there are 16 roots: 2 managed, 3 in the workspace's .tarvik, 3 of
    // the user, 4 of other assistants in the workspace, 2 under the home folder and 2 in the
    // assistant home.
    std::size_t count;
    // Expected path of the last root (the assistant home's skills), if any.
    std::optional<fs::path> last;
  };
  const fs::path ws = workspace();
  // Without a home folder four roots go, 16 - 4 = 12: the assistant home is dropped with the rest
  // although its variable is set. Without a managed home 14 remain. Losing the user's config home
  // and the home folder as well leaves just the 3 + 4 roots that belong to the workspace.
  const Case cases[] = {
      {"pilcrow folder under home by default", {}, {}, 16, home() / ".pilcrow" / "skills"},
      // An empty assistant home makes its folders relative to the current directory.
      {"empty ROREZ_EZID", {{"ROREZ_EZID", ""}}, {}, 16, fs::path("skills")},
      {"USERPROFILE stands in for HOME", {{"USERPROFILE", "/profile"}}, {"HOME"}, 16,
       fs::path("/profile/.pilcrow/skills")},
      {"an empty HOME still counts", {{"HOME", ""}}, {}, 16, fs::path(".pilcrow/skills")},
      {"no home folder drops the other assistants' home roots",
       {{"ROREZ_EZID", "/r"}},
       {"HOME", "USERPROFILE"},
       12,
       std::nullopt},
      {"no managed home", {}, {"TARVIK_MANAGED_CONFIG"}, 14, home() / ".pilcrow" / "skills"},
      {"no user config home either", {}, {"TARVIK_MANAGED_CONFIG", "TARVIK_CONFIG_HOME", "HOME"}, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that every case has a scope of its own.
    EnvScope scope;
    for (const auto& [k, v] : c.set) scope.set(k, v);
    for (const char* k : c.unset) scope.unset(k);
    // A machine-wide managed home would stand in for the unset variable.
    if (!support::env_raw("TARVIK_MANAGED_CONFIG") && fs::exists("/etc/tarvik-cli")) continue;
    const auto roots = skill_discovery_roots(ws);
    EXPECT_EQ(roots.size(), c.count);
    if (c.last) {
      ASSERT_FALSE(roots.empty());
      EXPECT_EQ(roots.back().path, *c.last);
    } else {
      ASSERT_FALSE(roots.empty());
      // The workspace's roots depend on none of these variables, so the last of them ends the list
      // once the home roots are gone.
      EXPECT_EQ(roots.back().path, ws / ".pilcrow" / "skills");
    }
  }
}

TEST_F(SkillsTest, ProjectPrecedenceEdges) {
  const fs::path project = workspace() / ".tarvik";
  write(project / "skills" / "deploy" / "SKILL.md", "from skills");
  // Within one home "user-skills" ranks above "skills", so this copy wins over the one written
  // just before and over the user's.
  write(project / "user-skills" / "deploy" / "SKILL.md", "from user-skills");
  write(user() / "skills" / "deploy" / "SKILL.md", "from user");
  write(managed() / "skills" / "review" / "SKILL.md", "managed review");
  write(project / "skills" / "review" / "SKILL.md", "project review");
  // Needs a file system that tells "deploy" from "Deploy"; otherwise this would overwrite the
  // first file of the test.
  write(project / "skills" / "Deploy" / "SKILL.md", "capital");

  // Definitions handed in directly, standing for what extensions would bring. "review" is also
  // found in the folders and must lose; "lint" is new and must be added.
  std::vector<SkillDefinition> extension(2);
  extension[0].name = "review";
  extension[0].prompt = "extension review";
  extension[1].name = "lint";
  extension[1].prompt = "extension lint";
  const auto skills = load_skills(workspace(), extension);

  ASSERT_NE(find(skills, "deploy"), nullptr);
  EXPECT_EQ(find(skills, "deploy")->prompt, "from user-skills");
  ASSERT_NE(find(skills, "review"), nullptr);
  EXPECT_EQ(find(skills, "review")->prompt, "managed review");
  ASSERT_NE(find(skills, "Deploy"), nullptr) << "names differing in case are different";
  EXPECT_EQ(find(skills, "Deploy")->prompt, "capital");
  // These are "deploy", "review", "Deploy" and "lint".
  ASSERT_EQ(skills.size(), 4u);
  EXPECT_EQ(skills.back().name, "lint") << "extension definitions come after the folders";
  // Called without definitions, load_skills looks for extensions by itself. None are installed
  // here, so the three folder skills remain.
  EXPECT_EQ(load_skills(workspace()).size(), 3u);
}

TEST_F(SkillsTest, ExtensionsContributeAfterTheFolders) {
  write(workspace() / ".tarvik" / "skills" / "review" / "SKILL.md", "folder review");
  const fs::path ext = workspace() / ".tarvik" / "extensions" / "brand";
  // Four entries share one file or point at a missing one to separate what the manifest says from
  // what the file says. The entry's name always wins here; its description wins when given, even
  // when empty; and "gone" is dropped because its file does not exist.
  write(ext / "tarvik-extension.json", R"({"name":"brand",
    "skills":[{"name":"voice","path":"skills/v/SKILL.md"},
              {"name":"review","path":"skills/v/SKILL.md"},
              {"name":"blank","path":"skills/v/SKILL.md","description":""},
              {"name":"gone","path":"skills/missing/SKILL.md"}],
    "commands":[{"name":"ship","path":"commands/ship.md","description":"Ship it"}]})");
  // The name in this front matter must not show up, while its description is used for "voice",
  // whose entry gives none.
  write(ext / "skills" / "v" / "SKILL.md", "---\nname: ignored\ndescription: From the file\n---\nSpeak ${TARVIK_SKILL_DIR}");
  // Here the entry does have a description, "Ship it", so "file text" must lose.
  write(ext / "commands" / "ship.md", "---\ndescription: file text\n---\nship $ARGUMENTS");
  write(user() / "extensions" / "u" / "tarvik-extension.json",
        R"({"name":"user-ext","commands":[{"name":"tidy","path":"tidy.md"}]})");
  write(user() / "extensions" / "u" / "tidy.md", "tidy up");

  const auto skills = load_skills(workspace());
  std::vector<std::string> names;
  for (const auto& skill : skills) names.push_back(skill.name);
  // Folder skills come first, then the project extension's skills and commands in manifest order,
  // then the user's extension. The extension's own "review" is missing because the folder already
  // has that name.
  EXPECT_EQ(names, (std::vector<std::string>{"review", "voice", "blank", "ship", "tidy"}));

  const SkillDefinition* voice = find(skills, "voice");
  EXPECT_EQ(voice->description, "From the file");
  EXPECT_EQ(voice->source, DefinitionSource::Project);
  EXPECT_EQ(voice->kind, SkillKind::Skill);
  // The skill directory is the folder of the file itself, found by resolving the entry's relative
  // path against the extension's root, and not that root.
  EXPECT_EQ(voice->skill_dir, ext / "skills" / "v");
  EXPECT_EQ(find(skills, "review")->prompt, "folder review") << "a folder skill hides an extension's";
  EXPECT_EQ(find(skills, "blank")->description, "");
  EXPECT_EQ(find(skills, "ship")->description, "Ship it");
  EXPECT_EQ(find(skills, "ship")->kind, SkillKind::Command);
  // The source follows the place where the extension was found, the user's home in this case.
  EXPECT_EQ(find(skills, "tidy")->source, DefinitionSource::User);
}

TEST_F(SkillsTest, OneFolderReadsOnlyWhatItsKindTakes) {
  const fs::path skills_dir = root() / "skills";
  write(skills_dir / "packed" / "SKILL.md", "packed");
  // A folder counts as a skill only through a SKILL.md, so another Markdown file in it does not
  // help.
  write(skills_dir / "empty-folder" / "notes.md", "not a skill");
  write(skills_dir / "flat.md", "flat");
  write(skills_dir / "upper.MD", "wrong case");
  write(skills_dir / "notes.txt", "ignored");
  write(skills_dir / "open.md", "---\nname: never closed\n");
  write(skills_dir / "bad.md", "\xff\xfe not utf-8");
  // A directory whose name ends in .md must not be taken for a flat skill file.
  fs::create_directories(skills_dir / "dir.md");

  // Sorted because the order within one root is that of the directory listing.
  auto names = [](std::vector<SkillDefinition> found) {
    std::vector<std::string> out;
    for (const auto& s : found) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto skills = load_skills_from_root({skills_dir, SkillRootKind::Skills, DefinitionSource::User});
  EXPECT_EQ(names(skills), (std::vector<std::string>{"flat", "packed"}));
  for (const auto& s : skills) {
    EXPECT_EQ(s.kind, SkillKind::Skill);
    // A flat file has no folder of its own, so it gets no skill directory.
    EXPECT_EQ(s.skill_dir.has_value(), s.name == "packed");
  }

  // The same folder read as a Commands root: "packed" disappears because folders are not looked
  // into, while flat.md is accepted by both kinds.
  const auto commands = load_skills_from_root({skills_dir, SkillRootKind::Commands, DefinitionSource::User});
  EXPECT_EQ(names(commands), (std::vector<std::string>{"flat"})) << "folders are no commands";
  EXPECT_EQ(commands[0].kind, SkillKind::Command);

  // A root that does not exist is an empty one, not an error.
  EXPECT_TRUE(load_skills_from_root({root() / "missing", SkillRootKind::Skills, DefinitionSource::User}).empty());
}

TEST_F(SkillsTest, SkillFilesThatLinkOutOfTheirFolderAreSkipped) {
  const fs::path skills_dir = root() / "skills";
  const fs::path outside = root() / "elsewhere";
  write(outside / "secret.md", "---\ndescription: someone else's\n---\nsecret");
  write(outside / "folder" / "SKILL.md", "someone else's skill");
  write(skills_dir / "inside" / "SKILL.md", "kept");
  fs::create_directories(skills_dir / "file-link");
  // Three ways of leaving the root follow: a real folder whose SKILL.md is a link, a folder that
  // is itself a link, and a flat file that is a link. All of them must be skipped.
  fs::create_symlink(outside / "secret.md", skills_dir / "file-link" / "SKILL.md");
  fs::create_directory_symlink(outside / "folder", skills_dir / "folder-link");
  fs::create_symlink(outside / "secret.md", skills_dir / "flat-link.md");
  // The target of this link lies within the root, so it is accepted and named after the link,
  // which yields a second skill from the same file.
  fs::create_directory_symlink(skills_dir / "inside", skills_dir / "alias");  // stays inside
  // A pipe waits for a writer that never comes: it is no skill file.
  ASSERT_EQ(::mkfifo((skills_dir / "pipe.md").c_str(), 0600), 0);

  std::vector<std::string> names;
  for (const auto& s : load_skills_from_root({skills_dir, SkillRootKind::Skills, DefinitionSource::User})) {
    names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "inside"}));

  fs::create_directories(root() / "commands");
  // The same rule holds for a Commands root.
  fs::create_symlink(outside / "secret.md", root() / "commands" / "cmd.md");
  EXPECT_TRUE(load_skills_from_root({root() / "commands", SkillRootKind::Commands, DefinitionSource::User}).empty());
}

TEST_F(SkillsTest, SkillFileFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SkillDefinition&)> check;
  };
  // The texts go through parse_text, so the folder is "my-skill" throughout. Each row checks just
  // the fields it is about; what is common to all rows is checked in the loop below.
  const Case cases[] = {
      {"no front matter: folder name, whole file as prompt", "\n\nDo it $ARGUMENTS\n\n",
       [](const SkillDefinition& s) {
         EXPECT_EQ(s.name, "my-skill");
         EXPECT_EQ(s.description, "");
         EXPECT_EQ(s.prompt, "\n\nDo it $ARGUMENTS\n\n");
         // These are the defaults: the user may invoke the skill, the model may too, and there is
         // no argument hint.
         EXPECT_TRUE(s.user_invocable);
         EXPECT_FALSE(s.disable_model_invocation);
         EXPECT_FALSE(s.argument_hint);
       }},
      {"closing marker inside a value", "---\ndescription: a --- b\nname: x\n---\nbody",
       [](const SkillDefinition& s) {
         // The closing marker is searched as text, so the one inside the value ends the front
         // matter. The name line then belongs to the prompt, and the name falls back to the
         // folder's.
         EXPECT_EQ(s.description, "a");
         EXPECT_EQ(s.name, "my-skill");
         EXPECT_EQ(s.prompt, "b\nname: x\n---\nbody");
       }},
      {"empty name", "---\nname:\n---\nbody", [](const SkillDefinition& s) { EXPECT_EQ(s.name, ""); }},
      {"quotes stripped, doubles then singles", "---\ndescription: \"'Ship it'\"\nname: '\"x\"'\n---\n",
       [](const SkillDefinition& s) {
         // Double quotes are stripped first and single ones after, once each. "'Ship it'" loses
         // both pairs, while '"x"' starts with a single quote, so its double quotes survive.
         EXPECT_EQ(s.description, "Ship it");
         EXPECT_EQ(s.name, "\"x\"");
         EXPECT_EQ(s.prompt, "");
       }},
      {"description aliases, later line wins", "---\ndesc: one\nsummary: two\n---\n",
       [](const SkillDefinition& s) { EXPECT_EQ(s.description, "two"); }},
      {"keys are case-sensitive", "---\nName: other\nDescription: d\n---\n",
       [](const SkillDefinition& s) {
         // "Name" is an unknown key, so the folder name stands.
         EXPECT_EQ(s.name, "my-skill");
         EXPECT_EQ(s.description, "");
       }},
      {"only exact false turns user invocation off", "---\nuser-invocable: False\n---\n",
       [](const SkillDefinition& s) { EXPECT_TRUE(s.user_invocable); }},
      {"user-invocable false", "---\nuser-invocable: \"false\"\n---\n",
       [](const SkillDefinition& s) { EXPECT_FALSE(s.user_invocable); }},
      {"camel-case user invocation", "---\nuserInvocable: false\n---\n",
       [](const SkillDefinition& s) { EXPECT_FALSE(s.user_invocable); }},
      {"empty user-invocable gives true", "---\nuser-invocable: false\nuser-invocable:\n---\n",
       [](const SkillDefinition& s) { EXPECT_TRUE(s.user_invocable); }},
      {"only exact true disables model invocation", "---\ndisable-model-invocation: yes\n---\n",
       [](const SkillDefinition& s) { EXPECT_FALSE(s.disable_model_invocation); }},
      {"camel-case model invocation", "---\ndisableModelInvocation: true\n---\n",
       [](const SkillDefinition& s) { EXPECT_TRUE(s.disable_model_invocation); }},
      {"empty hint is present", "---\nargument-hint:\n---\n",
       [](const SkillDefinition& s) { EXPECT_EQ(s.argument_hint, std::optional<std::string>("")); }},
      {"optional texts set, then an empty value clears",
       "---\nallowedTools: Read Grep, Bash\nmodel: m\neffort: high\ncontext: fork\nagent: a\nshell: bash\n"
       "model:\nshell: ''\n---\n",
       [](const SkillDefinition& s) {
         // The tool list is kept as one string and is not split.
         EXPECT_EQ(s.allowed_tools, std::optional<std::string>("Read Grep, Bash"));
         // The second model line is empty and takes back the "m" set before it; shell is cleared
         // in the same way by a pair of quotes with nothing inside. An empty argument-hint
         // differs, as it counts as present.
         EXPECT_FALSE(s.model);
         EXPECT_EQ(s.effort, std::optional<std::string>("high"));
         EXPECT_EQ(s.context, std::optional<std::string>("fork"));
         EXPECT_EQ(s.agent, std::optional<std::string>("a"));
         EXPECT_FALSE(s.shell);
       }},
      {"inline paths with a trailing comma", "---\npaths: [\"src/*.ts\", 'lib/**',]\n---\n",
       [](const SkillDefinition& s) { EXPECT_EQ(s.paths, (std::vector<std::string>{"src/*.ts", "lib/**"})); }},
      {"path items, blank and hyphen lines keep the list",
       "---\npaths:\n  - \"a/*\"\n\n-\n- 'b'\n-name: ignored\n- c\ndescription: d\n- d\n---\n",
       [](const SkillDefinition& s) {
         // An item needs a hyphen followed by a blank. "-name: ignored" is therefore neither an
         // item nor a key, and the list goes on to "c". The description line is a key and ends the
         // list, so "- d" is lost.
         EXPECT_EQ(s.paths, (std::vector<std::string>{"a/*", "b", "c"}));
         EXPECT_EQ(s.description, "d");
       }},
      {"a plain paths value is one item, later items add nothing", "---\npaths: src/**\n- x\npaths: [y]\n---\n",
       [](const SkillDefinition& s) { EXPECT_EQ(s.paths, (std::vector<std::string>{"src/**", "y"})); }},
      {"a key inside a list ends it and is read", "---\npaths:\n- a\nmodel: m\n- b\n---\n",
       [](const SkillDefinition& s) {
         // The line that closes the list is not swallowed; it is read as a key in its own right.
         EXPECT_EQ(s.paths, (std::vector<std::string>{"a"}));
         EXPECT_EQ(s.model, std::optional<std::string>("m"));
       }},
      {"crlf lines and a key with spaces around the colon", "---\r\nname : n\r\n---\r\nbody\r\n",
       [](const SkillDefinition& s) {
         // Blanks around the key are trimmed, and so are the carriage returns at the line ends and
         // around the body.
         EXPECT_EQ(s.name, "n");
         EXPECT_EQ(s.prompt, "body");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto skill = parse_text(c.text);
    // Asserted because the checks below dereference the result.
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->kind, SkillKind::Skill);
    EXPECT_EQ(skill->source, DefinitionSource::Project);
    EXPECT_EQ(skill->skill_dir, std::optional<fs::path>(root() / "one" / "my-skill"));
    c.check(*skill);
  }
}

TEST_F(SkillsTest, FilesThatYieldNothing) {
  // Blanks before the opening marker do not hide it, so this counts as front matter that is never
  // closed, and not as a skill without any.
  EXPECT_FALSE(parse_text("  ---\nname: x\nno closing marker\n"));
  // 0xc3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xbf after it; 0x28 is a
  // plain "(", so the text is invalid.
  EXPECT_FALSE(parse_text("valid start \xc3\x28 invalid"));
  // The file exists and is readable, so the next check can fail solely for want of a folder name
  // to use as the skill's name.
  write(root() / "SKILL.md", "x");
  EXPECT_FALSE(parse_skill_md(root() / "SKILL.md", "/", DefinitionSource::User)) << "no folder name";
  EXPECT_FALSE(parse_skill_md(root() / "absent.md", root(), DefinitionSource::User));
  // Neither "/" nor a path ending in ".." has a file name that could become a command name.
  EXPECT_FALSE(parse_command_file("/", DefinitionSource::User));
  EXPECT_FALSE(parse_command_file(root() / "x" / "..", DefinitionSource::User));
}

// The same front matter read by the three readers: each takes its own keys.
TEST_F(SkillsTest, EachReaderTakesItsOwnKeys) {
  // Holds the camel-case spelling of both switches on purpose, as the readers differ in whether
  // they accept it.
  const std::string text =
      "---\ndescription: d\nargument-hint: [env]\nallowed-tools: Read\nmodel: m\neffort: e\ncontext: c\n"
      "agent: a\nshell: sh\npaths: p\nuserInvocable: false\ndisableModelInvocation: true\n---\nbody";
  const fs::path skills_dir = root() / "skills";
  write(skills_dir / "folder" / "SKILL.md", text);
  write(skills_dir / "flat.md", text);
  write(root() / "commands" / "cmd.md", text);
  // Read directly and not through the root, since the root's listing would hold this skill beside
  // the flat one.
  auto folder = parse_skill_md(skills_dir / "folder" / "SKILL.md", skills_dir / "folder", DefinitionSource::User);
  const auto skills = load_skills_from_root({skills_dir, SkillRootKind::Skills, DefinitionSource::User});
  const auto* flat = find(skills, "flat");
  const auto command = parse_command_file(root() / "commands" / "cmd.md", DefinitionSource::Managed);
  ASSERT_TRUE(folder && flat && command);

  // The reader for a skill folder takes the whole set of keys.
  EXPECT_EQ(folder->shell, std::optional<std::string>("sh"));
  EXPECT_EQ(folder->context, std::optional<std::string>("c"));
  EXPECT_EQ(folder->agent, std::optional<std::string>("a"));
  EXPECT_EQ(folder->paths, (std::vector<std::string>{"p"}));
  EXPECT_FALSE(folder->user_invocable);
  EXPECT_TRUE(folder->disable_model_invocation);

  // A flat file in a Skills root gives its hint, tools, model and effort. Context, agent, shell
  // and paths are left alone, and the camel-case switches have no effect.
  EXPECT_EQ(flat->argument_hint, std::optional<std::string>("[env]"));
  EXPECT_EQ(flat->allowed_tools, std::optional<std::string>("Read"));
  EXPECT_EQ(flat->model, std::optional<std::string>("m"));
  EXPECT_EQ(flat->effort, std::optional<std::string>("e"));
  EXPECT_FALSE(flat->context || flat->agent || flat->shell || flat->skill_dir);
  EXPECT_TRUE(flat->paths.empty());
  EXPECT_TRUE(flat->user_invocable) << "only the hyphenated key is read in a flat file";
  EXPECT_FALSE(flat->disable_model_invocation);

  // A command file gives a description and a prompt; its name is the file's stem. The other keys
  // are passed over and the fields keep their defaults.
  EXPECT_EQ(command->name, "cmd");
  EXPECT_EQ(command->description, "d");
  EXPECT_EQ(command->prompt, "body");
  EXPECT_EQ(command->kind, SkillKind::Command);
  EXPECT_EQ(command->source, DefinitionSource::Managed);
  EXPECT_FALSE(command->argument_hint || command->allowed_tools || command->model || command->effort ||
               command->skill_dir);
  EXPECT_TRUE(command->user_invocable);
  EXPECT_FALSE(command->disable_model_invocation);
}

TEST(SkillsListing, SingleModelOnlySkill) {
  SkillDefinition skill;
  skill.name = "deploy";
  skill.argument_hint = "[env]";
  skill.description = "Ship it";
  skill.user_invocable = false;
  skill.source = DefinitionSource::Project;
  // The hint follows the name, the marks follow the description, and a group without entries has
  // no heading although the first line still counts it. The counts do not change the wording: one
  // skill is "1 skills".
  EXPECT_EQ(format_skills_list({skill}),
            "Skills & Commands (1 skills, 0 commands):\n"
            "\n"
            "  Skills:\n"
            "    /deploy [env] — Ship it [model-only] [project]\n"
            "\n"
            "Use /<name> [arguments] to invoke.");
}

TEST(SkillsListing, SkillsThenCommands) {
  auto make = [](std::string name, SkillKind kind, DefinitionSource source, std::string description,
                 std::optional<std::string> hint) {
    SkillDefinition d;
    d.name = std::move(name);
    d.kind = kind;
    d.source = source;
    d.description = std::move(description);
    d.argument_hint = std::move(hint);
    return d;
  };
  // The kinds are mixed on purpose: the listing must separate them and keep the given order within
  // each, "plan" before "lint" and "review" before "ship". The empty hint of "plan" must leave no
  // extra blank after the name.
  const std::vector<SkillDefinition> list = {
      make("review", SkillKind::Command, DefinitionSource::User, "", std::nullopt),
      make("plan", SkillKind::Skill, DefinitionSource::Managed, "", std::string()),
      make("ship", SkillKind::Command, DefinitionSource::Managed, "Ship", std::string("[x]")),
      make("lint", SkillKind::Skill, DefinitionSource::User, "Lint", std::nullopt),
  };
  EXPECT_EQ(format_skills_list(list),
            "Skills & Commands (2 skills, 2 commands):\n"
            "\n"
            "  Skills:\n"
            "    /plan — (no description) [managed]\n"
            "    /lint — Lint [user]\n"
            "\n"
            "  Commands:\n"
            "    /review — (no description) [user]\n"
            "    /ship — Ship [managed]\n"
            "\n"
            "Use /<name> [arguments] to invoke.");
  // With commands alone the Skills heading goes away together with the blank line after its
  // entries.
  EXPECT_EQ(format_skills_list({list[0]}),
            "Skills & Commands (0 skills, 1 commands):\n\n  Commands:\n    /review — (no description) [user]\n\n"
            "Use /<name> [arguments] to invoke.");
}

TEST(SkillsListing, EmptyListIsTheHelpText) {
  const std::string help = format_skills_list({});
  EXPECT_TRUE(help.starts_with("No custom skills or commands found.\n\nTarvik loads skills from `.tarvik/` first;"));
  EXPECT_TRUE(help.ends_with("\n$0, $1, ... are replaced with positional args.\n"
                             "${TARVIK_SKILL_DIR} expands to the skill directory path."));
  EXPECT_NE(help.find("\n.tarvik/user-skills/<name>/SKILL.md     (project-authored)\n"), std::string::npos);
  EXPECT_NE(help.find("\nargument-hint: \"[arg1] [arg2]\"\nuser-invocable: true\n"), std::string::npos);
  // Pins the number of lines, so text added or lost between the parts checked above is noticed
  // too. Changing the help means changing this count.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 30);
}

TEST(SkillTemplate, Expansion) {
  struct Case {
    const char* name;
    const char* text;
    const char* arguments;
    std::optional<fs::path> skill_dir;
    const char* expected;
  };
  // $ARGUMENTS is replaced first, then $0, $1 and so on, each over the whole text as it then
  // stands. That is why "$10" becomes "b0" even with eleven words: the step for $1 has taken its
  // first two characters. A placeholder without a word, like "$2" for two words, stays as written.
  const Case cases[] = {
      {"words and the whole text", "Deploy $0 to $1 ($ARGUMENTS)", "web prod", std::nullopt,
       "Deploy web to prod (web prod)"},
      {"arguments untrimmed, words without blanks", "[$ARGUMENTS] <$0|$1|$2>", "  a   b ", std::nullopt,
       "[  a   b ] <a|b|$2>"},
      {"quotes do not group", "$0|$1", "\"two words\"", std::nullopt, "\"two|words\""},
      {"$10 taken by the step for $1", "$10", "a b", std::nullopt, "b0"},
      {"$10 with eleven words", "$10", "a b c d e f g h i j k", std::nullopt, "b0"},
      {"text brought in is expanded again", "$ARGUMENTS", "a $0", std::nullopt, "a a"},
      {"a word brings in a later placeholder", "$0", "$1 z", std::nullopt, "z"},
      {"empty arguments", "<$ARGUMENTS> $0 $1", "", std::nullopt, "<> $0 $1"},
      {"unicode white space separates words", "$1", "a\u00a0b\u3000c", std::nullopt, "b"},
      {"skill folder", "${TARVIK_SKILL_DIR}/run.sh ${TARVIK_SKILL_DIR}", "", fs::path("/s/deploy"),
       "/s/deploy/run.sh /s/deploy"},
      {"no folder keeps the placeholder", "${TARVIK_SKILL_DIR}/run.sh", "x", std::nullopt,
       "${TARVIK_SKILL_DIR}/run.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillDefinition skill;
    skill.prompt = c.text;
    skill.skill_dir = c.skill_dir;
    EXPECT_EQ(execute_skill(skill, c.arguments), c.expected);
  }
  // An empty prompt stays empty; the arguments are not appended to it.
  EXPECT_EQ(execute_skill(SkillDefinition{}, "anything"), "");
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

TEST(SkillTemplate, SelfReferencingArgumentsCannotBlowUp) {
  // Each word doubles the text when expanded; 40 words would need 2^40 bytes.
  std::string arguments = "$1";
  // Word 1 is "$2$2", word 2 is "$3$3" and so on, so a step replaces each placeholder by two of
  // the next.
  for (int i = 1; i < 40; ++i) arguments += fmt::format(" ${}${}", i + 1, i + 1);
  const std::string out = expand_prompt_template("$0", arguments, std::nullopt);
  // After the step for $20 the text is 2^20 copies of "$21", which is 3 MiB. The next step would
  // make 6 MiB, so expansion stops there, below the limit of 4 MiB.
  EXPECT_LE(out.size(), 4u << 20);
  EXPECT_GT(out.size(), 1u << 20);  // the early steps were still applied
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// The expansion as defined: one whole-text pass of plain replacement per
// word, stopping before the first pass that would pass 4 MiB. Slow on many
// words, which is why the engine does not do it this way.
void replace_each(std::string& text, std::string_view from, std::string_view to) {
  // The search runs over the old text and resumes behind each hit, so what has just been inserted
  // is not searched again in the same pass. It can only be picked up by a later one.
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
    out.append(text, start, hit - start);
    out.append(to);
  }
  // Adds what follows the last hit, or the whole text when there was none.
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

std::string expand_pass_by_pass(std::string_view text, std::string_view arguments) {
  std::string out(text);
  // The arguments go in as given, with their outer and doubled blanks, before any word is placed.
  // This pass is not held to the size limit.
  replace_each(out, "$ARGUMENTS", arguments);
  const auto words = split_unicode_words(arguments);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string placeholder = "$" + std::to_string(i);
    std::size_t hits = 0;
    // Stepping on by one character cannot count a hit twice, as a placeholder has its dollar at
    // the front and nowhere else.
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + 1)) ++hits;
    // Works out the size after the pass without doing it. Subtracting first cannot wrap, because
    // the hits lie inside the text. The loop ends here instead of skipping the word, so later
    // steps do not run even if they would fit; a text already over the limit also ends it when the
    // step has no hits.
    if (out.size() - hits * placeholder.size() + hits * words[i].size() > (4u << 20)) break;
    replace_each(out, placeholder, words[i]);
  }
  return out;
}

TEST(SkillTemplate, AgreesWithPassByPassOnTrickyCases) {
  std::string eleven = "a b c d e f g h i j k";
  struct Case {
    const char* name;
    std::string text;
    std::string arguments;
    std::string expected;
  };
  // The wanted results are worked out by hand. In "$$1" with "10" as word 1, the step for $1 gives
  // "$10", which the step for $10 turns into "K". In "$123" the step for $1 brings in a dollar,
  // giving "$23", and the step for $2 leaves "x3".
  const Case cases[] = {
      {"a dollar before a word of letters stays", "$$1", eleven, "$b"},
      {"digits brought in join a dollar before them", "$$1", "x 10 c d e f g h i j K", "K"},
      {"a word ending in a dollar joins the digits after it", "$01", "$ x", "x"},
      {"a word that is a dollar joins the next placeholder", "$0$1", "$ 2 z", "z"},
      {"what a step brings in waits for later steps", "$1", "a $1", "$1"},
      {"two in a row, the first lengthened by the second", "$2$1", "a 1 Z", "Z1"},
      {"a waiting dollar keeps its step when lengthened", "$1$1", eleven, "bb"},
      {"idle dollar lengthened into a later step", "$$1", "a 5 c d e f", "f"},
      {"leading zero is only the step for zero", "$01 $00", "x", "x1 x0"},
      {"$10 goes to the step for $1", "$10", eleven, "b0"},
      {"placeholders brought in by $ARGUMENTS", "$ARGUMENTS", "$1$0 $2 q", "qq$0 q q"},
      {"a chain of words", "$0", "$1 $2 $3 end", "end"},
      {"a word running into the text's digits", "$123", "a $ x y", "x3"},
      {"no words", "$0 $ARGUMENTS", "", "$0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is held to the same results as the engine, so the random tests below compare
    // against something that has itself been checked.
    EXPECT_EQ(expand_pass_by_pass(c.text, c.arguments), c.expected);
    EXPECT_EQ(expand_prompt_template(c.text, c.arguments, std::nullopt), c.expected);
  }
}

struct TemplateCase {
  std::string text;
  std::string arguments;
};

TemplateCase random_case(std::mt19937& random) {
  // Repeated characters raise their odds: three draws in ten give a dollar, which makes
  // placeholders, and dollars running into digits, common.
  const char text_alphabet[] = {'$', '$', '$', '0', '1', '1', '2', '9', 'a', ' '};
  const char word_alphabet[] = {'$', '$', '0', '1', '1', '2', '3', 'b'};
  TemplateCase c;
  // Up to 13 pieces, about one in twelve of them $ARGUMENTS.
  for (std::size_t n = random() % 14; n > 0; --n) {
    c.text += random() % 12 == 0 ? std::string("$ARGUMENTS") : std::string(1, text_alphabet[random() % 10]);
  }
  // Leading blanks here and doubled blanks below make the raw arguments differ from the words
  // joined by single blanks, which $ARGUMENTS must preserve.
  c.arguments = random() % 4 == 0 ? " " : "";
  // Up to 14 words of one to three characters, so placeholders with two digits sometimes have a
  // word of their own.
  for (std::size_t words = random() % 15; words > 0; --words) {
    for (std::size_t n = 1 + random() % 3; n > 0; --n) c.arguments += word_alphabet[random() % 8];
    c.arguments += random() % 3 == 0 ? "  " : " ";
  }
  return c;
}

// Words that are "$" and a number hand a placeholder on to another step;
// mixed with other words, the hand-overs must give what the passes give.
TemplateCase case_whose_words_name_other_words(std::mt19937& random) {
  const char text_alphabet[] = {'$', '$', '0', '1', '2', '5', 'a', ' '};
  // At least one word and at most 25, so that chains can run through the one-digit steps into the
  // two-digit ones.
  const std::size_t word_count = 1 + random() % 25;
  TemplateCase c;
  for (std::size_t n = random() % 16; n > 0; --n) {
    c.text += random() % 10 == 0 ? std::string("$ARGUMENTS") : std::string(1, text_alphabet[random() % 8]);
  }
  for (std::size_t i = 0; i < word_count; ++i) {
    switch (random() % 6) {
      case 0: c.arguments += "x"; break;
      // Names some word from 0 to 29, which may lie before this one, after it or past the end. A
      // third of the time a 7 is added, so that "$5" becomes "$57" and digits are left behind a
      // hand-over.
      case 1: c.arguments += "$" + std::to_string(random() % 30) + (random() % 3 == 0 ? "7" : ""); break;
      case 2: c.arguments += std::to_string(random() % 12); break;
      // Gives "$00" to "$02", where the step for $0 takes the front and leaves a digit.
      case 3: c.arguments += "$0" + std::to_string(random() % 3); break;
      // Two values in six land here and name a word one to three places ahead, which builds the
      // chains this family is for.
      default: c.arguments += "$" + std::to_string(i + 1 + random() % 3); break;
    }
    c.arguments += " ";
  }
  return c;
}

// 30000 random cases of a family, drawn from one seed, are checked in
// slices that are tests of their own, so that each stays well inside its
// time limit on a loaded machine. A slice draws the cases before its own
// (drawing is cheap) and checks only its own, so together the slices check
// exactly the cases of one run.
constexpr int kRandomRounds = 30000;
// Has to divide kRandomRounds without a remainder, or the last rounds would belong to no slice.
// Here each slice checks 5000.
constexpr int kSlices = 6;

void check_slice(std::uint32_t seed, TemplateCase (*draw)(std::mt19937&), int slice) {
  // Slice 2, for example, checks rounds 10000 to 14999.
  const int begin = kRandomRounds / kSlices * slice;
  const int end = kRandomRounds / kSlices * (slice + 1);
  std::mt19937 random(seed);
  for (int round = 0; round < end; ++round) {
    // Drawn before the skip below, because the generator must move on as it would in a single run.
    const TemplateCase c = draw(random);
    if (round < begin) continue;
    // Puts both inputs in the failure message, so a case can be copied into the table above.
    SCOPED_TRACE("text [" + c.text + "] arguments [" + c.arguments + "]");
    ASSERT_EQ(expand_prompt_template(c.text, c.arguments, std::nullopt), expand_pass_by_pass(c.text, c.arguments));
  }
}

// Adds nothing to the base; the parameter is the number of the slice, counted from 0.
class SkillTemplateRandom : public ::testing::TestWithParam<int> {};

TEST_P(SkillTemplateRandom, AgreesWithPassByPassOnRandomInputs) { check_slice(20240611, random_case, GetParam()); }

TEST_P(SkillTemplateRandom, AgreesWithPassByPassWhereWordsNameOtherWords) {
  // Uses a seed of its own, so the two families do not share one sequence.
  check_slice(20240612, case_whose_words_name_other_words, GetParam());
}

// Range leaves out its end, so the slices are 0 to 5.
INSTANTIATE_TEST_SUITE_P(Slices, SkillTemplateRandom, ::testing::Range(0, kSlices),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives names such as "1of6". GoogleTest accepts only letters, digits
                           // and underscores here, which rules out a slash.
                           return std::to_string(info.param + 1) + "of" + std::to_string(kSlices);
                         });

TEST(SkillTemplate, SizeLimitStopsAtTheSameStep) {
  struct Case {
    const char* name;
    std::string text;
    std::string arguments;
  };
  std::string doubling = "$1";
  // Thirty words, each but the first holding its successor twice, which passes the limit long
  // before the words run out.
  for (int i = 1; i < 30; ++i) doubling += " $" + std::to_string(i + 1) + "$" + std::to_string(i + 1);
  std::string many_zeros;
  // 2200000 placeholders of two bytes make 4400000 bytes, just over the 4194304 of the limit.
  // Replacing them by "x" halves that, so the step is allowed although the text began too large.
  for (int i = 0; i < 2200000; ++i) many_zeros += "$0";
  // In the third case "xy" is as long as "$0", so the first step cannot shrink the text and
  // nothing is replaced, not even the "$1" at the end. In the last, the word of 5 MiB stops the
  // first step, and the short "x" for $1 must not be placed either.
  const Case cases[] = {
      {"doubling words", "$0", doubling},
      {"a text past the limit that a step brings back under it", many_zeros, "x y"},
      {"a text past the limit that no step can bring back", many_zeros + many_zeros + "$1", "xy zz"},
      {"a step over the limit keeps the later ones from running", "$0 $1", std::string(5u << 20, 'w') + " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_prompt_template(c.text, c.arguments, std::nullopt), expand_pass_by_pass(c.text, c.arguments));
  }
}

// The expansion of `words` words both ways below, checked each time it runs.
struct WordExpansion {
  // Builds the inputs and the expected outputs once, so that run() spends its time on expanding
  // and comparing.
  explicit WordExpansion(int words) {
    plain_text = "all: $ARGUMENTS\n";
    for (int i = 0; i < words; ++i) {
      const std::string word = "w" + std::to_string(i);
      plain_arguments += word + " ";
      // "$12" is taken by the step for $1 and becomes "w1" followed by the leftover "2", which is
      // the same text as word 12. The expected list can therefore name the words directly.
      plain_text += "$" + std::to_string(i) + ",";
      listed += word + ",";
      // Word i is "$" and i + 1, so every placeholder is rewritten at every
      // later step: "$12" becomes "$22", ..., "$102", "$112", ... and ends as
      // "$N" followed by the "2" it had after its first step's number.
      chained_arguments += "$" + std::to_string(i + 1) + " ";
      // With 4000 words, "$12" ends as "$4000" followed by its "2", that is "$40002". The first
      // word, "$1", has no digits left over and ends as "$4000", which names no word and so stays.
      chained_expected += "$" + std::to_string(words) + std::to_string(i + 1).substr(1) + " ";
    }
  }

  void run() const {
    const std::string plain = expand_prompt_template(plain_text, plain_arguments, std::nullopt);
    // The template is nothing but $ARGUMENTS, so the placeholders arrive with the arguments and
    // the steps work on inserted text.
    const std::string chained = expand_prompt_template("$ARGUMENTS", chained_arguments, std::nullopt);
    // The trailing blank of the arguments is part of the expected text, because $ARGUMENTS keeps
    // them untrimmed.
    EXPECT_EQ(plain, "all: " + plain_arguments + "\n" + listed) << "plain words, each placeholder in the template";
    EXPECT_EQ(chained, chained_expected) << "every word names the next";
  }

  std::string plain_arguments;
  std::string plain_text;
  // What the row of placeholders in plain_text must turn into.
  std::string listed;
  std::string chained_arguments;
  std::string chained_expected;
};

TEST(SkillTemplate, FortyThousandWordsExpandQuickly) {
  // Both are built before the measurement, so building them does not count towards it.
  const WordExpansion four_thousand(4000);
  const WordExpansion forty_thousand(40000);
  // Linear work grows ten times (fifteen measured here); work per word that
  // grows with the word count would grow a hundred times. The margin covers
  // what allocation and page faults add on a busy machine, and the
  // sanitizers' allocator, which alone measured 42 times.
  const auto growth = testing_support::growth_within(60, [&] { four_thousand.run(); }, [&] { forty_thousand.run(); });
  // The bound is the same number that is passed to growth_within above; the two have to be changed
  // together.
  EXPECT_LT(growth.times(), 60) << "4000 words: " << std::chrono::duration_cast<std::chrono::microseconds>(growth.small).count()
                                << " us, 40000 words: "
                                << std::chrono::duration_cast<std::chrono::microseconds>(growth.large).count() << " us";
}

}  // namespace
}  // namespace runtime
