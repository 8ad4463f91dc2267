/*
 * Runs run_skill against skill folders made on disk and checks which SKILL.md answers a name, what
 * the result holds, and which names and files are turned down. The fixture enters a hosted context
 * before each test; a test that needs visible skills or other roots calls enter again. Skill files
 * may be written after entering, because the lookup goes to the disk when run_skill is called.
 * Most tests reduce a result to a string with text_of or path_of, so that one table can expect
 * paths and errors alike. The last test calls skill_description directly.
 */
#include "exec/skill_tool.hpp"

#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "env_scope.hpp"
#include "support/files.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Workspace, configuration home and home folder under one temp dir; the
// workspace and configuration home come from a hosted context, as in a
// server-side turn.
class SkillToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("skill-tool-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    fs::create_directories(ws());
    // HOME moves into the temp folder and the other two are cleared, so that values inherited from
    // the machine do not reach the lookup. Tests that want ROREZ_EZID set it themselves.
    env_.set("HOME", home().string()).unset("USERPROFILE").unset("ROREZ_EZID");
    enter({});
  }
  // Leaves the context while the temp folder it points to still exists.
  void TearDown() override { guard_.reset(); }

  void enter(std::vector<runtime::SkillDefinition> visible, std::optional<runtime::TurnRoots> roots = std::nullopt) {
    // The old context must be left before the new one is entered. The reset below builds its
    // argument first, so without this line the old guard would be destroyed after the new context
    // had been entered, out of order.
    guard_.reset();
    runtime::HostedExecutionContext context{ws(), config_home(), std::move(visible), std::nullopt};
    // Without roots, the lookup covers the configuration home and the home folders as well as the
    // workspace; folder_roots(ws()) limits it to the workspace.
    context.roots = std::move(roots);
    // `new` builds the guard straight from the returned value, so its type need not be movable;
    // make_unique would need a move.
    guard_.reset(new runtime::HostedExecutionContextGuard(runtime::enter_hosted_execution_context(std::move(context))));
  }
  fs::path ws() const { return dir_->path() / "ws"; }
  fs::path config_home() const { return dir_->path() / "cfg"; }
  fs::path home() const { return dir_->path() / "home"; }
  // Tests rely on this to create missing parent folders. A failed ASSERT returns from this helper
  // only, so the calling test carries on.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  static std::string text_of(const runtime::ToolOutcome& out) { return out ? *out : "error: " + out.error().message; }
  // Gives the path or the error text, so an unexpected refusal shows its message in the failed
  // comparison instead of breaking the parse.
  static std::string path_of(const runtime::ToolOutcome& out) {
    if (!out) return "error: " + out.error().message;
    return nlohmann::json::parse(*out)["path"];
  }

  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  std::unique_ptr<runtime::HostedExecutionContextGuard> guard_;
};

TEST_F(SkillToolTest, ReturnsTheFileAsStoredWithItsDescription) {
  const std::string content = "---\nname: deploy\ndescription: \"Ship it\"\n---\nDeploy $ARGUMENTS now.\n";
  const fs::path file = ws() / ".tarvik" / "skills" / "deploy" / "SKILL.md";
  write(file, content);

  const auto out = run_skill(SkillInput{" /deploy ", std::nullopt});
  // The name is echoed as given, although the lookup used "deploy". The prompt is the whole file,
  // front matter included, with $ARGUMENTS left unfilled. Comparing the dumped text also pins the
  // key order and the two-space indent.
  nlohmann::ordered_json expected{{"skill", " /deploy "},
                                  {"path", file.string()},
                                  {"args", nullptr},
                                  {"description", "\"Ship it\""},
                                  {"prompt", content}};
  EXPECT_EQ(text_of(out), expected.dump(2));
  EXPECT_EQ(nlohmann::json::parse(*run_skill(SkillInput{"deploy", "--fast"}))["args"], "--fast");
}

TEST_F(SkillToolTest, NamesAreTrimmedStrippedAndKeptInsideTheFolders) {
  const fs::path file = ws() / ".tarvik" / "skills" / "deploy" / "SKILL.md";
  write(file, "deploy");
  // Reachable only by climbing out of a skills folder.
  write(ws() / ".tarvik" / "secret" / "SKILL.md", "secret");
  write(ws() / "x" / "SKILL.md", "x");
  struct Case {
    const char* skill;
    std::string expected;
  };
  // Spaces are trimmed, then leading slashes are stripped, then a leading dollar. "/$deploy" thus
  // becomes "deploy", while "$/deploy" leaves "/deploy", which is unknown. The climbing names
  // would reach files that exist: "../secret" from the skills folder is .tarvik/secret, and
  // "../../x" is x in the workspace. Their refusal therefore comes from the name and not from a
  // missing file.
  const Case cases[] = {
      {"deploy", file.string()},
      {"\t$deploy\n", file.string()},
      {"/$deploy", file.string()},
      {"//deploy", file.string()},
      {"$/deploy", "error: unknown skill: /deploy"},
      {"../secret", "error: unknown skill: ../secret"},
      {"../../x", "error: unknown skill: ../../x"},
      {"deploy/../../secret", "error: unknown skill: deploy/../../secret"},
      {"a..b", "error: unknown skill: a..b"},
      {"nope", "error: unknown skill: nope"},
      {"", "error: skill must not be empty"},
      {" /$ ", "error: skill must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    EXPECT_EQ(path_of(run_skill(SkillInput{c.skill, std::nullopt})), c.expected);
  }
}

TEST_F(SkillToolTest, FoldersInOrder) {
  const fs::path project = ws() / ".tarvik";
  // The same name in two places: the project's copy must win over the one in the configuration
  // home.
  write(project / "skills" / "both" / "SKILL.md", "project");
  write(config_home() / "skills" / "both" / "SKILL.md", "config home");
  write(project / "commands" / "cmd-skill" / "SKILL.md", "in commands");
  // A lone file in a commands folder is not a skill; only a folder holding a SKILL.md counts.
  write(project / "commands" / "flat.md", "a command file");
  write(config_home() / "commands" / "home-cmd" / "SKILL.md", "home commands");
  write(project / "user-skills" / "listed-only" / "SKILL.md", "not searched here");
  write(project / "skills" / "skill" / "SKILL.md", "lower");
  write(config_home() / "skills" / "SKILL" / "SKILL.md", "exact in a later folder");
  write(home() / ".pilcrow" / "skills" / "pil" / "SKILL.md", "pilcrow");
  write(dir_->path() / "rorez" / "skills" / "ror" / "SKILL.md", "rorez");
  // The variable names the folder that contains `skills`, not the skills folder itself.
  env_.set("ROREZ_EZID", (dir_->path() / "rorez").string());

  struct Case {
    const char* skill;
    std::string expected;
  };
  const Case cases[] = {
      {"both", (project / "skills" / "both" / "SKILL.md").string()},
      {"cmd-skill", (project / "commands" / "cmd-skill" / "SKILL.md").string()},
      {"home-cmd", (config_home() / "commands" / "home-cmd" / "SKILL.md").string()},
      {"flat", "error: unknown skill: flat"},
      {"listed-only", "error: unknown skill: listed-only"},
      // The scan of the first folder finds "skill" before a later folder's
      // exact "SKILL" is looked at.
      {"SKILL", (project / "skills" / "skill" / "SKILL.md").string()},
      {"pil", (home() / ".pilcrow" / "skills" / "pil" / "SKILL.md").string()},
      {"ror", (dir_->path() / "rorez" / "skills" / "ror" / "SKILL.md").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    EXPECT_EQ(path_of(run_skill(SkillInput{c.skill, std::nullopt})), c.expected);
  }
}

// A turn built from its folder alone (a hosted tenant's) finds no skill of
// the configuration home, HOME or the other assistant's home, whatever the
// context's own home says: a name its folder lacks is unknown, never one of
// the operator's.
TEST_F(SkillToolTest, ATurnBuiltFromItsFolderAloneFindsNoSkillOutsideIt) {
  const fs::path project = ws() / ".tarvik";
  write(project / "skills" / "own" / "SKILL.md", "own");
  write(config_home() / "skills" / "deploy" / "SKILL.md", "operator deploy");
  write(config_home() / "commands" / "home-cmd" / "SKILL.md", "operator command");
  write(home() / ".pilcrow" / "skills" / "pil" / "SKILL.md", "operator pilcrow");
  write(dir_->path() / "rorez" / "skills" / "ror" / "SKILL.md", "operator rorez");
  env_.set("ROREZ_EZID", (dir_->path() / "rorez").string());

  struct Case {
    const char* skill;
    // The path expected when the context carries no roots of its own; the next column is for roots
    // made from the workspace alone.
    std::string users_roots;
    std::string folder_roots;
  };
  const Case cases[] = {
      {"own", (project / "skills" / "own" / "SKILL.md").string(), (project / "skills" / "own" / "SKILL.md").string()},
      {"deploy", (config_home() / "skills" / "deploy" / "SKILL.md").string(), "error: unknown skill: deploy"},
      {"home-cmd", (config_home() / "commands" / "home-cmd" / "SKILL.md").string(), "error: unknown skill: home-cmd"},
      {"pil", (home() / ".pilcrow" / "skills" / "pil" / "SKILL.md").string(), "error: unknown skill: pil"},
      {"ror", (dir_->path() / "rorez" / "skills" / "ror" / "SKILL.md").string(), "error: unknown skill: ror"},
  };
  // The pass with the user's roots comes first and shows that the operator's files can be found,
  // so the unknown skills of the second pass are due to the roots and not to a misplaced file.
  for (const bool folder_only : {false, true}) {
    enter({}, folder_only ? std::optional(runtime::folder_roots(ws())) : std::nullopt);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.skill) + (folder_only ? " (folder alone)" : " (user's roots)"));
      EXPECT_EQ(path_of(run_skill(SkillInput{c.skill, std::nullopt})), folder_only ? c.folder_roots : c.users_roots);
    }
  }
}

TEST_F(SkillToolTest, AHostedTurnsVisibleSkillComesFirst) {
  write(ws() / ".tarvik" / "skills" / "deploy" / "SKILL.md", "workspace");
  // Lies outside the folders that are searched, so only the visible list can lead to it. Its name
  // differs in case from the one asked for, which must still match.
  const fs::path recorded = dir_->path() / "tenant" / "Deploy" / "SKILL.md";
  write(recorded, "tenant");
  runtime::SkillDefinition visible;
  visible.name = "Deploy";
  visible.path = recorded;
  enter({visible});
  EXPECT_EQ(path_of(run_skill(SkillInput{"deploy", std::nullopt})), recorded.string());
  // With an empty visible list the same name falls through to the workspace's own skill.
  enter({});
  EXPECT_EQ(path_of(run_skill(SkillInput{"deploy", std::nullopt})),
            (ws() / ".tarvik" / "skills" / "deploy" / "SKILL.md").string())
      << "the visible list does not restrict the folders";
}

TEST_F(SkillToolTest, ASkillFileThatLinksOutOfItsFolderIsPassedOver) {
  const fs::path skills = ws() / ".tarvik" / "skills";
  const fs::path outside = dir_->path() / "other-tenant";
  write(outside / "secret.txt", "another tenant's file");
  write(outside / "skill" / "SKILL.md", "another tenant's skill");
  write(skills / "deploy" / "SKILL.md", "deploy");
  fs::create_directories(skills / "file-link");
  // Two ways out of the skills folder: here the file itself is the link, and on the next line its
  // parent folder is.
  fs::create_symlink(outside / "secret.txt", skills / "file-link" / "SKILL.md");
  fs::create_directory_symlink(outside / "skill", skills / "folder-link");
  // A relative target is resolved from the folder holding the link, so this one leads to the
  // deploy skill beside it.
  fs::create_directory_symlink("deploy", skills / "alias");
  struct Case {
    const char* skill;
    std::string expected;
  };
  // A link out gives the same message as a missing skill, so the answer does not tell that the
  // file exists. For "alias" the path returned is the one through the link, not the target it
  // resolves to.
  const Case cases[] = {
      {"file-link", "error: unknown skill: file-link"},
      {"FILE-LINK", "error: unknown skill: FILE-LINK"},  // found by the folder scan
      {"folder-link", "error: unknown skill: folder-link"},
      {"alias", (skills / "alias" / "SKILL.md").string()},  // a link that stays inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    EXPECT_EQ(path_of(run_skill(SkillInput{c.skill, std::nullopt})), c.expected);
  }

  // A skill the catalogue listed whose file became a link out since.
  runtime::SkillDefinition visible;
  visible.name = "listed";
  // The folder the file has to stay in. The link below leads to other-tenant, outside it, so being
  // on the visible list does not help.
  visible.skill_dir = dir_->path() / "tenant" / "listed";
  visible.path = *visible.skill_dir / "SKILL.md";
  fs::create_directories(*visible.skill_dir);
  fs::create_symlink(outside / "secret.txt", visible.path);
  enter({visible});
  EXPECT_EQ(text_of(run_skill(SkillInput{"listed", std::nullopt})), "error: unknown skill: listed");
}

// The workspace's skills folder itself is opened beneath the workspace: a
// `.tarvik/skills` that links out brings no skill of another place.
TEST_F(SkillToolTest, ASkillsFolderThatLinksOutOfTheWorkspaceBringsNothing) {
  const fs::path outside = dir_->path() / "other-tenant" / "skills";
  write(outside / "leak" / "SKILL.md", "another tenant's skill");
  fs::create_directories(ws() / ".tarvik");
  // The target is resolved from .tarvik: the first ".." is the workspace, the second the temp
  // folder, which leads to other-tenant/skills.
  fs::create_directory_symlink(fs::path("..") / ".." / "other-tenant" / "skills", ws() / ".tarvik" / "skills");
  const auto out = run_skill(SkillInput{"leak", std::nullopt});
  EXPECT_EQ(text_of(out), "error: unknown skill: leak");

  // The same folder kept inside the workspace, reached by a link, still works.
  fs::remove(ws() / ".tarvik" / "skills");
  write(ws() / "shared-skills" / "kept" / "SKILL.md", "kept skill");
  // From .tarvik a single ".." is the workspace, so this target stays inside it.
  fs::create_directory_symlink(fs::path("..") / "shared-skills", ws() / ".tarvik" / "skills");
  const auto kept = run_skill(SkillInput{"kept", std::nullopt});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_NE(kept->find("kept skill"), std::string::npos);
}

TEST_F(SkillToolTest, ReadFailuresAreTheReadErrors) {
  // SKILL.md is itself a folder here: the name is found, so the failure to read it is reported
  // instead of "unknown skill".
  fs::create_directories(ws() / ".tarvik" / "skills" / "dir" / "SKILL.md");
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8.
  write(ws() / ".tarvik" / "skills" / "bytes" / "SKILL.md", "\xff\xfe");
  EXPECT_EQ(text_of(run_skill(SkillInput{"dir", std::nullopt})), "error: Is a directory (os error 21)");
  EXPECT_EQ(text_of(run_skill(SkillInput{"bytes", std::nullopt})), "error: stream did not contain valid UTF-8");
  // Opening a pipe would wait for a writer that never comes.
  const fs::path pipe = ws() / ".tarvik" / "skills" / "pipe" / "SKILL.md";
  fs::create_directories(pipe.parent_path());
  // The pipe has no writer, so a plain blocking open for reading would hang the test; the refusal
  // has to come from the file's type.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(text_of(run_skill(SkillInput{"pipe", std::nullopt})), "error: read " + pipe.string() + ": not a regular file");
}

TEST(SkillDescription, FirstNonBlankDescriptionLineAnywhere) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  };
  // The value is trimmed, including a carriage return, but quotes are kept. A blank value does not
  // end the search, which goes on past the closing `---` into the body. The key must start the
  // line in lower case: a capital or a leading space rules it out.
  const Case cases[] = {
      {"front matter", "---\ndescription: Ship it\n---\nbody", "Ship it"},
      {"quotes stay", "description: 'quoted'  \r\n", "'quoted'"},
      {"blank one skipped, body used", "---\ndescription:   \n---\ndescription: from the body", "from the body"},
      {"only lowercase at the line start", "Description: no\n description: no\nsummary: no\ndesc: no", std::nullopt},
      {"none", "just text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_description(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tools
