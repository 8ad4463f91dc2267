/*
 * Checks how the workspace jail gets its roots from the environment and settings.json, and how it
 * then accepts or refuses paths. Most tests build a JailEnvironment by hand over a temporary tree,
 * resolve a jail from it and call check() with an explicit working directory, so they do not
 * depend on the variables of the test process. The tests of process state override variables,
 * enter a hosted context or, for the global jail, run in a child process. Resolving comes after
 * the settings are written, since a resolved jail keeps the roots it found.
 */
#include "tools/workspace_jail.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using tools::JailEnvironment;
using tools::WorkspaceJail;

// The temporary stream closes at the end of the statement, so the text is on disk before a jail is
// resolved. Opening it truncates the file, which lets a loop replace the settings for each case.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A temp tree: base/ws (the working directory, with ws/sub), base/home (the
// user's home, whose .tarvik holds the settings) and base/outside.
class WorkspaceJailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("jail-test");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    // The temp directory may itself be reached through a symlink. Resolved paths have their links
    // followed, so the expected paths must start from the canonical form or the comparisons would
    // fail.
    base_ = fs::canonical(temp_->path());
    ws_ = base_ / "ws";
    home_ = base_ / "home";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(home_);
    fs::create_directories(base_ / "outside");
  }

  // Only the home and the working directory are filled in. Tests then set or reset single fields
  // on their own copy, so each one varies just the input it is about.
  JailEnvironment env() const {
    JailEnvironment env;
    env.home = home_.string();
    env.current_dir = ws_;
    return env;
  }

  void write_settings(const std::string& json) const { write_text(home_ / ".tarvik" / "settings.json", json); }

  // Optional because the directory is made in SetUp by a factory that can fail, not when the
  // fixture is constructed.
  std::optional<support::TempDir> temp_;
  fs::path base_, ws_, home_;
};

TEST_F(WorkspaceJailTest, DisableSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only an empty value, "0" and "false" in the listed spellings leave the jail on. The value is
  // not trimmed or read as a number: " 0" and "00" both switch it off.
  const Case cases[] = {
      {"1", false},  {"yes", false}, {"true", false}, {"00", false},   {" 0", false}, {"off", false},
      {"", true},    {"0", true},    {"false", true}, {"FALSE", true}, {"False", true}, {std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto e = env();
    e.disable = c.value;
    const auto jail = WorkspaceJail::resolve(e);
    EXPECT_EQ(jail.enabled, c.enabled);
    EXPECT_EQ(jail.roots.empty(), !c.enabled);
  }
}

TEST_F(WorkspaceJailTest, DisableSwitchNotUnicodeCountsAsUnset) {
  runtime::EnvOverride scope;
  // The byte 0xff cannot occur in valid UTF-8, so this value is dropped instead of counting as a
  // non-empty string that would disable the jail.
  scope.set("TARVIK_DISABLE_WORKSPACE_JAIL", "\xff");
  EXPECT_EQ(JailEnvironment::from_process().disable, std::nullopt);
  scope.set("TARVIK_DISABLE_WORKSPACE_JAIL", "1");
  EXPECT_EQ(JailEnvironment::from_process().disable, "1");
}

TEST_F(WorkspaceJailTest, SettingsCanDisableOnlyWithABoolean) {
  struct Case {
    const char* settings;
    bool enabled;
  };
  // Only the JSON value false at workspace_jail.enabled in a top-level object turns the jail off.
  // The string "false", a wrongly shaped parent or a malformed file leaves it on, with the working
  // directory as root.
  const Case cases[] = {
      {R"({"workspace_jail":{"enabled":false}})", false},
      {R"({"workspace_jail":{"enabled":"false"}})", true},
      {R"({"workspace_jail":{"enabled":true}})", true},
      {R"({"workspace_jail":false})", true},
      {R"({"workspace_jail":{"enabled":false})", true},  // not JSON
      {R"([{"workspace_jail":{"enabled":false}}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    const auto jail = WorkspaceJail::resolve(env());
    EXPECT_EQ(jail.enabled, c.enabled);
    if (c.enabled) {
      EXPECT_EQ(jail.roots, std::vector<fs::path>{ws_});
    }
  }
}

TEST_F(WorkspaceJailTest, SettingsComeFromTheFirstSetBaseDirectory) {
  const fs::path config_home = base_ / "config";
  const fs::path profile = base_ / "profile";
  write_text(config_home / ".tarvik" / "settings.json", R"({"workspace_jail":{"enabled":false}})");
  // Both the config base and the home would disable the jail, while the profile directory is never
  // created. An enabled jail therefore shows that the profile was picked, and that a missing file
  // there does not cause a fall back to the home.
  write_settings(R"({"workspace_jail":{"enabled":false}})");

  auto e = env();
  e.config_home = config_home.string();
  e.user_profile = profile.string();
  EXPECT_FALSE(WorkspaceJail::resolve(e).enabled);

  // USERPROFILE comes before HOME, and its base has no settings.
  e.config_home.reset();
  EXPECT_TRUE(WorkspaceJail::resolve(e).enabled);

  e.user_profile.reset();
  EXPECT_FALSE(WorkspaceJail::resolve(e).enabled);
}

TEST_F(WorkspaceJailTest, ChecksAgainstTheWorkingDirectory) {
  fs::create_symlink(base_ / "outside", ws_ / "link");
  const auto jail = WorkspaceJail::resolve(env());
  ASSERT_EQ(jail.roots, std::vector<fs::path>{ws_});

  struct Case {
    std::string path;
    bool accepted;
  };
  // Missing directories still count as steps when ".." is applied. From ws, "nodir/../../ws/f.txt"
  // goes to ws/nodir, back to ws, up to base and into ws again, so it is accepted; "nodir/../../x"
  // ends at base/x and is refused.
  const Case cases[] = {
      {"sub/new.txt", true},             // new file in an existing directory
      {"new/dir/f.txt", true},           // new file in new directories
      {"nodir/../../ws/f.txt", true},    // leaves through a missing directory and comes back
      {"~/f.txt", true},                 // no tilde expansion: a relative name
      {"./sub/./x", true},
      {ws_.string(), true},
      {ws_.string() + "/sub", true},
      {"../x", false},
      {"sub/../../x", false},
      {"nodir/../../x", false},          // climbs above the root through a missing directory
      {"nodir/a/../../../../x", false},
      {"link/secret.txt", false},        // a link inside that points outside
      {"link", false},
      {(base_ / "outside" / "f").string(), false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(jail.check(c.path, ws_).has_value(), c.accepted);
  }
}

// A hosted turn works in its tenant's directory, not the server's: the jail
// built and checked inside it takes relative paths from there.
TEST_F(WorkspaceJailTest, HostedTurnAnchorsAtItsWorkingDirectory) {
  // If the process already ran in ws_, the checks below would pass even if the hosted context were
  // ignored.
  ASSERT_NE(fs::current_path(), ws_);
  runtime::EnvOverride scope;
  scope.set("HOME", home_.string()).unset("USERPROFILE").unset("TARVIK_CONFIG_HOME").unset(
      "TARVIK_DISABLE_WORKSPACE_JAIL");
  // The guard must stay in scope to the end of the test, because check() without a directory
  // argument also takes its anchor from the hosted context.
  const auto guard = runtime::enter_hosted_execution_context({.working_dir = ws_, .config_home = home_ / ".tarvik"});
  EXPECT_EQ(JailEnvironment::from_process().current_dir, ws_);
  const auto jail = WorkspaceJail::resolve();
  ASSERT_EQ(jail.roots, std::vector<fs::path>{ws_});
  EXPECT_TRUE(jail.check("sub/new.txt"));
  EXPECT_FALSE(jail.check("../outside/f"));
}

// Sub-agents leave their results in the agent store, by default two levels
// above the workspace; the model must be able to read them there, and only
// there.
TEST_F(WorkspaceJailTest, TheAgentStoreIsAllowedLikeARoot) {
  // The project sits at ws/sub so that two levels up is base_, inside the temp tree. The default
  // store is then base/.tarvik-agents, and "../../stores/mine" leads to base/stores/mine.
  const fs::path project = ws_ / "sub";
  const fs::path linked = base_ / "linked";
  fs::create_directory_symlink(base_, linked);
  fs::create_directories(base_ / "stores" / "mine");
  struct Case {
    const char* name;
    std::optional<fs::path> current_dir;
    std::optional<fs::path> setting;
    std::optional<fs::path> store;  // where the jail places it
  };
  const Case cases[] = {
      {"beside the workspace, not yet made", project, std::nullopt, base_ / ".tarvik-agents"},
      {"configured, reached through a link", project, linked / "stores" / "mine", base_ / "stores" / "mine"},
      {"configured relative to the workspace", project, fs::path("../../stores/mine"), base_ / "stores" / "mine"},
      {"configured absolute without a working directory", std::nullopt, base_ / "stores" / "mine",
       base_ / "stores" / "mine"},
      {"relative without a working directory", std::nullopt, fs::path("stores"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.current_dir = c.current_dir;
    e.agent_store = c.setting;
    const auto jail = WorkspaceJail::resolve(e);
    EXPECT_EQ(jail.agent_store, c.store);
    // A relative setting with no working directory has nothing to be anchored to, so there is no
    // store and nothing more to check.
    if (!c.store) continue;
    EXPECT_TRUE(jail.check((*c.store / "agent-1.md").string(), c.current_dir));
    // The sibling file shows that allowing the store does not open up its parent directory.
    EXPECT_FALSE(jail.check((c.store->parent_path() / "next-door.md").string(), c.current_dir));
  }
  // A link inside the store that leads out of it is still refused.
  auto e = env();
  e.current_dir = project;
  const auto jail = WorkspaceJail::resolve(e);
  // The store and its link are made after the jail was resolved, so the refusal depends on links
  // being followed at check time.
  fs::create_directories(base_ / ".tarvik-agents");
  fs::create_symlink(base_ / "outside", base_ / ".tarvik-agents" / "escape");
  EXPECT_FALSE(jail.check((base_ / ".tarvik-agents" / "escape" / "f").string(), project));
  EXPECT_TRUE(WorkspaceJail::resolve(env()).agent_store) << "the default env has a working directory";
  e.disable = "1";
  EXPECT_EQ(WorkspaceJail::resolve(e).agent_store, std::nullopt);
}

TEST_F(WorkspaceJailTest, RootsMatchWholeComponents) {
  // Built by hand, so neither settings nor environment play a part. "/ws2/file" begins with the
  // text "/ws" but its first component differs, so a plain string prefix test would wrongly accept
  // it.
  const WorkspaceJail jail{.enabled = true, .roots = {"/ws"}};
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"/ws", true}, {"/ws/", true}, {"/ws/a", true}, {"/ws//a/./b", true},
      {"/ws2/file", false}, {"/wsx", false}, {"/w", false}, {"/ws/../etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(jail.check(c.path, fs::path("/")).has_value(), c.accepted);
  }
}

TEST_F(WorkspaceJailTest, RefusalNamesPathResolvedPathAndRoot) {
  const auto jail = WorkspaceJail::resolve(env());
  // From ws, "../secret" is base/secret, the next ".." returns to base, and the result is
  // base/x.txt. The error keeps the path as typed next to this resolved form.
  const auto result = jail.check("../secret/../x.txt", ws_);
  ASSERT_FALSE(result);
  const auto& error = result.error();
  EXPECT_EQ(error.path, "../secret/../x.txt");
  EXPECT_EQ(error.resolved, base_ / "x.txt");
  EXPECT_EQ(error.roots, jail.roots);
  EXPECT_EQ(error.message, "Path `../secret/../x.txt` is outside the workspace.\nResolved to: `" +
                               (base_ / "x.txt").string() + "`\nWorkspace root: `" + ws_.string() +
                               "`\nThe CLI is configured to refuse file operations outside the workspace folder. "
                               "An admin can disable this by setting TARVIK_DISABLE_WORKSPACE_JAIL=1 before "
                               "starting the server.");
}

TEST_F(WorkspaceJailTest, JailWithoutRootsRefusesEverything) {
  auto e = env();
  // With no working directory and no configured root, the jail stays enabled with an empty root
  // list. A disabled jail has no roots either, so code must look at enabled and not take an empty
  // list to mean that everything is allowed.
  e.current_dir.reset();
  const auto jail = WorkspaceJail::resolve(e);
  EXPECT_TRUE(jail.enabled);
  EXPECT_TRUE(jail.roots.empty());
  const auto result = jail.check((ws_ / "a").string(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("\nWorkspace root: ``\n"), std::string::npos);
  // Without a working directory a relative path stays relative.
  EXPECT_EQ(jail.check("a/../b", std::nullopt).error().resolved, fs::path("b"));
}

TEST_F(WorkspaceJailTest, ConfiguredRootAndExtraPaths) {
  fs::create_directories(home_ / "proj");
  fs::create_directories(home_ / "extra");
  write_settings(R"({
    "workspace_jail": {"root": "~/proj", "allow_paths": ["~/extra", ")" + (home_ / "proj").string() +
                 R"(", "~/extra", 7]},
    "workspace_allow_paths": ["~/extra/", ")" + (base_ / "outside").string() +
                 R"(", "/no/such/dir", "rel/missing", false]
  })");
  const auto jail = WorkspaceJail::resolve(env());
  // The order is the root, then allow_paths, then workspace_allow_paths. Repeats are dropped after
  // expansion, so "~/extra/" equals "~/extra" despite its slash, and the entries 7 and false are
  // skipped because they are not strings. Directories that do not exist are kept.
  EXPECT_EQ(jail.roots, (std::vector<fs::path>{home_ / "proj", home_ / "extra", base_ / "outside", "/no/such/dir",
                                                "rel/missing"}));
  EXPECT_FALSE(jail.check("rel/missing/x", ws_).has_value());  // a relative root never matches
  EXPECT_TRUE(jail.check((home_ / "extra" / "new.txt").string(), ws_).has_value());
  EXPECT_TRUE(jail.check("/no/such/dir/f", ws_).has_value());
  EXPECT_FALSE(jail.check("sub/f", ws_).has_value());  // the working directory is no root now
}

TEST_F(WorkspaceJailTest, RootOfAnotherTypeIsIgnored) {
  // Each key has the wrong type: a number for the root, a string and an object for the lists. All
  // are skipped one by one, and the root falls back to the working directory.
  write_settings(R"({"workspace_jail":{"root":5,"allow_paths":"x"},"workspace_allow_paths":{"a":1}})");
  EXPECT_EQ(WorkspaceJail::resolve(env()).roots, std::vector<fs::path>{ws_});
}

TEST_F(WorkspaceJailTest, TildeRootUsesHomeThenUserProfile) {
  fs::create_directories(base_ / "profile" / "proj");
  write_text(base_ / "profile" / ".tarvik" / "settings.json", R"({"workspace_jail":{"root":"~/proj"}})");
  auto e = env();
  // Without a home, the profile directory supplies both the settings file and the meaning of "~"
  // in it.
  e.home.reset();
  e.user_profile = (base_ / "profile").string();
  EXPECT_EQ(WorkspaceJail::resolve(e).roots, std::vector<fs::path>{base_ / "profile" / "proj"});
}

TEST(ExpandTildeTest, OnlyTildeSlashIsExpanded) {
  struct Case {
    const char* text;
    std::optional<std::string> home;
    const char* expanded;
  };
  // The tilde must be the first character and be followed by a slash. A bare "~" and "~proj" stay
  // as written, and so does "~/proj" when no home is known.
  const Case cases[] = {
      {"~/proj", "/home/u", "/home/u/proj"},
      {"~/", "/home/u", "/home/u/"},
      {"~proj", "/home/u", "~proj"},
      {"~", "/home/u", "~"},
      {"/abs/~/x", "/home/u", "/abs/~/x"},
      {"~/proj", std::nullopt, "~/proj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tools::expand_tilde(c.text, c.home), c.expanded);
  }
}

TEST(ExpandTildeTest, ReadsHomeBeforeUserProfile) {
  runtime::EnvOverride scope;
  // HOME wins here, whereas the search for the settings file tries USERPROFILE before HOME. The
  // two orders differ, so they cannot share one lookup.
  scope.set("HOME", "/h").set("USERPROFILE", "/p");
  EXPECT_EQ(tools::expand_tilde("~/a"), "/h/a");
  scope.unset("HOME");
  EXPECT_EQ(tools::expand_tilde("~/a"), "/p/a");
  scope.unset("USERPROFILE");
  EXPECT_EQ(tools::expand_tilde("~/a"), "~/a");
}

// The process-wide jail is fixed by its first use, so it is exercised in a
// child process with its own environment and working directory.
TEST_F(WorkspaceJailTest, GlobalJailIsResolvedOnce) {
  // Each exit code marks the step that failed: 2 for chdir, 3 to 5 for the first jail, 6 if the
  // second call changed anything, 7 for the anchoring. After the move to base, "outside/f" must be
  // refused; anchored at the old directory it would be ws/outside/f and pass. A forked child
  // inherits a jail already resolved in the parent, so other tests in this process should not call
  // global().
  EXPECT_EXIT(
      {
        support::set_env("HOME", home_.string());
        support::unset_env("USERPROFILE");
        support::unset_env("TARVIK_CONFIG_HOME");
        support::unset_env("TARVIK_DISABLE_WORKSPACE_JAIL");
        if (chdir(ws_.c_str()) != 0) std::_Exit(2);
        const auto& first = WorkspaceJail::global();
        if (!first.enabled || first.roots != std::vector<fs::path>{ws_}) std::_Exit(3);
        if (first.check("../x")) std::_Exit(4);
        if (!first.check("sub/new.txt")) std::_Exit(5);

        support::set_env("TARVIK_DISABLE_WORKSPACE_JAIL", "1");
        if (chdir(base_.c_str()) != 0) std::_Exit(2);
        const auto& second = WorkspaceJail::global();
        if (&second != &first || !second.enabled || second.roots != std::vector<fs::path>{ws_}) std::_Exit(6);
        // The live working directory still anchors relative paths.
        if (!second.check("ws/a") || second.check("outside/f")) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
