/*
 * Checks the texts of the status, configuration and memory reports and the facts they are built
 * from. Most tests make a real folder or repository, have status_context gather its state and pass
 * the result to format_status_report, so the gathering and the wording are tested together. Two
 * tests put a logging script in place of git or bwrap and count the lines it leaves, which keeps a
 * report from starting more processes than it needs. Where a log is used, it has to be cleared
 * after the folder is prepared and before the status is asked for.
 */
#include "repl/reports.hpp"

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"
#include "env_scope.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::run_ok;
using fixtures::write_text;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The input is git's porcelain v2 status, whose header lines start with `# branch.`. The oid
// header tells whether there is a commit yet and the head header gives the name. The older `##
// main...` form yields no branch, and a carriage return at a line's end is not part of the name.
TEST(BranchFromPorcelain, ReadsTheBranchHeaders) {
  using State = StatusBranch::State;
  struct Case {
    const char* status;
    std::optional<State> state;  // none: no branch
    // The defaults let the rows that expect no branch leave out the name and the flag.
    const char* name = "";
    bool initial = false;
  };
  const Case cases[] = {
      {"# branch.oid 1111111111111111111111111111111111111111\n# branch.head main\n"
       "# branch.upstream origin/main\n# branch.ab +1 -0\n1 .M N... 100644 100644 100644 1 1 a.txt\n",
       State::Named, "main"},
      {"# branch.oid (initial)\n# branch.head trunk\n1 A. N... 0 100644 100644 0 1 a.txt\n", State::Named, "trunk",
       true},
      {"# branch.oid 1111111111111111111111111111111111111111\n# branch.head (detached)\n", State::Detached,
       "(detached)"},
      // git read no branch (its file empty or garbled).
      {"# branch.oid (initial)\n# branch.head (unknown)\n", State::Unread, "(unknown)", true},
      {"# branch.oid (initial)\r\n# branch.head it's\r\n", State::Named, "it's", true},
      // A file's entry is no header, whatever its name.
      {"1 A. N... 0 100644 100644 0 1 # branch.head x\n", std::nullopt},
      {"", std::nullopt},
      {"## main...origin/main\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto branch = branch_from_porcelain(c.status);
    // Fatal, because the lines below read both optionals. Past this check they are either both set
    // or both empty.
    ASSERT_EQ(branch.has_value(), c.state.has_value());
    if (!branch) continue;
    EXPECT_EQ(branch->state, *c.state);
    EXPECT_EQ(branch->name, c.name);
    EXPECT_EQ(branch->initial, c.initial);
  }
}

TEST(FormatStatusReport, AddsAllFourCountsInSixtyFourBits) {
  StatusUsage usage;
  usage.latest = {1, 2, 3, 4};
  // The two large counts each fit in 32 bits, but their sum does not: 4000000000 + 4000000000 + 10
  // + 20 is 8000000030, which would wrap to 3705032734. The 10 and 20 show up only in the total,
  // which is how a sum that forgets them would be noticed.
  usage.cumulative = {4'000'000'000u, 4'000'000'000u, 10, 20};
  usage.message_count = 4;
  usage.turns = 2;
  usage.estimated_tokens = 321;
  StatusContext context;
  context.cwd = "/w";
  context.session_path = "/w/.tarvik/sessions/s.json";
  context.loaded_config_files = 1;
  context.discovered_config_files = 5;
  context.memory_file_count = 2;
  // The project root and branch were left unset, so both read `unknown`. The text ends without a
  // line break.
  EXPECT_EQ(format_status_report("tarvik-beta", usage, "workspace-write", context),
            "Status\n  Model            tarvik-beta\n  Permission mode  workspace-write\n  Messages         4\n"
            "  Turns            2\n  Estimated tokens 321\n\n"
            "Usage\n  Latest total     10\n  Cumulative input 4000000000\n  Cumulative output 4000000000\n"
            "  Cumulative total 8000000030\n\n"
            "Workspace\n  Cwd              /w\n  Project root     unknown\n  Git branch       unknown\n"
            "  Session          /w/.tarvik/sessions/s.json\n  Config files     loaded 1/5\n  Memory files     2");
}

class ReportsTest : public fixtures::GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    // Points the configuration folder into the test's own tree, so that the settings of whoever
    // runs the tests cannot change the counts.
    env_.set("TARVIK_CONFIG_HOME", user().string());
  }
  // Only names the folder. It does not create it, so a test that needs a user file has to write
  // one.
  fs::path user() const { return root() / "user"; }
};

TEST_F(ReportsTest, StatusContextInsideAndOutsideARepository) {
  write_text(repo() / "TARVIK.md", "# Rules\n");
  auto inside = status_context("s.json", repo(), user(), "2026-01-02", true);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->git_branch, "main");
  ASSERT_TRUE(inside->git_root);
  // Both sides are made canonical because git may report the top with symbolic links resolved,
  // while repo() may still hold them.
  EXPECT_EQ(fs::canonical(*inside->git_root), fs::canonical(repo()));
  EXPECT_EQ(inside->memory_file_count, 1u);
  // Discovered counts the places looked at, whether or not a file is there: two for the user, two
  // for the project and one local. None of them exists here, hence 5 discovered and 0 loaded.
  EXPECT_EQ(inside->discovered_config_files, 5u);
  EXPECT_EQ(inside->loaded_config_files, 0u);

  fs::create_directories(root() / "plain");
  // Having no repository is an ordinary answer and not an error: the call succeeds and leaves the
  // root and the branch empty.
  auto outside = status_context("s.json", root() / "plain", user(), "2026-01-02", true);
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_FALSE(outside->git_root);
  EXPECT_FALSE(outside->git_branch);
  EXPECT_THAT(format_status_report("m", {}, "prompt", *outside),
              HasSubstr("\n  Project root     unknown\n  Git branch       unknown\n"));
}

// A branch with no commit yet is named as one; a branch git cannot read
// (its file emptied) is said to be broken, never shown as a file's status.
TEST_F(ReportsTest, StatusNamesAnUnbornBranchAndABrokenOne) {
  // `make` fills a folder that already exists, and `branch` is the text expected on the report's
  // git line.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* branch;
  };
  const Case cases[] = {
      {"no commit yet",
       [](const fs::path& folder) {
         run_ok(folder, {"git", "init", "-q", "-b", "trunk"});
         write_text(folder / "a.txt", "one\n");
         run_ok(folder, {"git", "add", "a.txt"});
       },
       "trunk (no commits yet)"},
      {"an empty branch file",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         // The change gives the status a file entry besides its headers, which must not be taken
         // for the branch.
         write_text(folder / "README.md", "changed\n");
         // Opening with trunc empties the file that holds the branch's commit. HEAD still names
         // main, so the name is known while the commit is not.
         std::ofstream(folder / ".git" / "refs" / "heads" / "main", std::ios::trunc).close();
       },
       "main (broken: git reads no commit from it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also its folder's name, so names must be unique. Their spaces also test
    // that paths are passed to git whole.
    const fs::path folder = root() / c.name;
    fs::create_directories(folder);
    c.make(folder);
    auto status = status_context("s.json", folder, user(), "2026-01-02", true);
    ASSERT_TRUE(status) << status.error().message;
    // A broken branch is reported on the branch line. It must not count as git having failed.
    EXPECT_EQ(status->git_failure, std::nullopt);
    EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
                HasSubstr(fmt::format("\n  Git branch       {}\n", c.branch)));
  }
}

// The branch line is read from what git writes the same in every
// language: with git speaking German or French, a branch with no commit
// yet, a detached HEAD, a branch and a broken branch read as in English. A
// test of another language proves nothing where git's messages in it are
// not installed (scripts/install-deps.sh installs them): it fails there.
TEST_F(ReportsTest, StatusNamesTheBranchInEveryLanguageGitSpeaks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* branch;
  };
  const Case cases[] = {
      {"unborn",
       [](const fs::path& folder) {
         run_ok(folder, {"git", "init", "-q", "-b", "trunk"});
         write_text(folder / "a.txt", "one\n");
         run_ok(folder, {"git", "add", "a.txt"});
       },
       "trunk (no commits yet)"},
      {"a quote in its name",
       [](const fs::path& folder) {
         // An apostrophe is a plain character in a branch name and must not be taken for the end
         // of a quoted name.
         run_ok(folder, {"git", "init", "-q", "-b", "it's"});
       },
       "it's (no commits yet)"},
      {"detached",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         // A detached HEAD is on no branch, so the report shows `HEAD` in place of a name.
         run_ok(folder, {"git", "checkout", "-q", "--detach"});
       },
       "HEAD"},
      {"on a branch",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         write_text(folder / "README.md", "changed\n");
       },
       "main"},
      {"an empty branch file",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         std::ofstream(folder / ".git" / "refs" / "heads" / "main", std::ios::trunc).close();
       },
       "main (broken: git reads no commit from it)"},
      // The folder of `x/y` lies where the file of `x` would.
      {"unborn beside a branch below its name",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         run_ok(folder, {"git", "branch", "x/y"});
         // HEAD now names x, which has no commit. The path refs/heads/x exists all the same, as
         // the folder that holds y, so checking only that something is there would wrongly call
         // the branch broken.
         run_ok(folder, {"git", "symbolic-ref", "HEAD", "refs/heads/x"});
       },
       "x (no commits yet)"},
  };
  struct Language {
    const char* language;
    const char* unborn_words;  // git's branch line of an unborn branch
  };
  // These are the lines git prints for people. They serve to prove that the language took effect
  // and are not what the report is read from.
  const Language languages[] = {{"", "## No commits yet on trunk"},
                                {"de", "## Noch keine Commits in trunk"},
                                {"fr", "## Encore aucun commit sur trunk"}};
  // Runs on across languages, cases and trust, so that 3 x 6 x 2 rounds get the folders lang-0 to
  // lang-35. A used folder would already hold a repository.
  int made = 0;
  for (const auto& language : languages) {
    testing_support::EnvScope scope;
    // LC_ALL and LC_MESSAGES outrank LANG, and a LANGUAGE left over from outside would choose the
    // wording in the round that sets none. All three are cleared before the round's own values are
    // set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) scope.unset(name);
    scope.set("LANG", "C.UTF-8");
    if (*language.language) scope.set("LANGUAGE", language.language);
    for (const auto& c : cases) {
      for (const bool trusted : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "LANGUAGE=" << language.language << ": " << c.name
                                          << (trusted ? " (trusted)" : " (untrusted)"));
        const fs::path folder = root() / ("lang-" + std::to_string(made++));
        fs::create_directories(folder);
        c.make(folder);
        // One case per language is enough to show that git speaks it. The comparison goes through
        // string_view to compare the characters and not the pointers.
        if (std::string_view(c.name) == "unborn") {
          const auto said = run_ok(folder, {"git", "status", "--short", "--branch"});
          // Fatal, so a language that is not installed ends the whole test here instead of letting
          // the later checks pass in English.
          ASSERT_THAT(said, ::testing::StartsWith(language.unborn_words)) << "git does not speak it here";
        }
        auto status = status_context("s.json", folder, user(), "2026-01-02", trusted);
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->git_failure, std::nullopt);
        EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
                    HasSubstr(fmt::format("\n  Git branch       {}\n", c.branch)));
      }
    }
  }
}

// One git status answers both whether git reads the repository and its
// branch: /status starts it once, wherever the branch stands.
TEST_F(ReportsTest, StatusRunsGitStatusOnce) {
  // The real path has to be found before the entry is removed. The entry must be a link: were it
  // the program itself, the script would have nothing left to start.
  const auto real = fs::canonical(bin() / "git");
  const fs::path log = root() / "git-calls.txt";
  // Removed first so that writing the script cannot follow the link and overwrite the real git.
  fs::remove(bin() / "git");
  // `$*` joins the arguments so that one call makes one log line, while `$@` hands them on
  // unchanged. With exec the real git takes the script's place, so its output and exit status
  // reach the caller as usual. The paths stand in single quotes and so must not contain one.
  fixtures::write_script(bin() / "git", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" + real.string() +
                                            "' \"$@\"\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* branch;
  };
  const Case cases[] = {
      {"a change on a branch",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         write_text(folder / "README.md", "changed\n");
         write_text(folder / "new.txt", "new\n");
       },
       "main"},
      {"no commit yet",
       [](const fs::path& folder) {
         run_ok(folder, {"git", "init", "-q", "-b", "trunk"});
         write_text(folder / "a.txt", "one\n");
         run_ok(folder, {"git", "add", "a.txt"});
       },
       "trunk (no commits yet)"},
      {"detached",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         run_ok(folder, {"git", "checkout", "-q", "--detach"});
       },
       "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root() / c.name;
    fs::create_directories(folder);
    c.make(folder);
    // Preparing the folder may run git through the same script, so those lines are dropped before
    // the call under test. Removing a log that is not there is no error.
    fs::remove(log);
    auto status = status_context("s.json", folder, user(), "2026-01-02", true);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
                HasSubstr(fmt::format("\n  Git branch       {}\n", c.branch)));
    const auto calls = support::read_file(log);
    // The first part checks that reading did not fail, the second that the log exists, which means
    // that git was called at all.
    ASSERT_TRUE(calls && *calls);
    std::size_t statuses = 0;
    for (const std::string_view line : support::split_lines(**calls)) {
      // The added spaces let the word match at either end of the line too, and only as a whole
      // argument: `--no-optional-locks status --porcelain=v2` counts once, `--status` would not. A
      // folder name with `status` as a separate word would be counted as well, so case names must
      // avoid it.
      statuses += (" " + std::string(line) + " ").find(" status ") != std::string::npos;
    }
    EXPECT_EQ(statuses, 1u) << **calls;
  }
}

// Untrusted, git runs in a sandbox whose start costs more than the git it
// holds: everything /status asks of git (its status, the work tree's top,
// the branch HEAD names where the status cannot say) runs in one, wherever
// the branch stands.
TEST_F(ReportsTest, AnUntrustedStatusStartsOneSandbox) {
  const auto real = fs::canonical(bin() / "bwrap");
  const fs::path log = root() / "sandboxes.txt";
  fs::remove(bin() / "bwrap");
  // Adds one line per start and then becomes the real bwrap, so the number of lines is the number
  // of sandboxes.
  fixtures::write_script(bin() / "bwrap", "echo started >> '" + log.string() + "'\nexec '" + real.string() +
                                              "' \"$@\"\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* branch;
    bool top;  // the work tree's top is the folder
  };
  const Case cases[] = {
      {"a change on a branch",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         write_text(folder / "README.md", "changed\n");
       },
       "main", true},
      {"detached",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         run_ok(folder, {"git", "checkout", "-q", "--detach"});
       },
       "HEAD", true},
      {"a branch named as git names a detached HEAD",
       [this](const fs::path& folder) {
         fs::copy(repo(), folder, fs::copy_options::recursive);
         // Git's status header reads `(detached)` both for this branch and for a HEAD on no
         // branch. The report must still tell them apart, showing `(detached)` here and `HEAD` in
         // the case above, so the header alone cannot decide it.
         run_ok(folder, {"git", "checkout", "-q", "-b", "(detached)"});
       },
       "(detached)", true},
      {"no repository", [](const fs::path&) {}, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root() / "untrusted" / c.name;
    fs::create_directories(folder);
    c.make(folder);
    // Cleared so that the count covers status_context alone.
    fs::remove(log);
    auto status = status_context("s.json", folder, user(), "2026-01-02", false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->git_failure, std::nullopt);
    const std::string report = format_status_report("m", {}, "prompt", *status);
    EXPECT_THAT(report, HasSubstr(fmt::format("\n  Git branch       {}\n", c.branch)));
    // In a repository the expected root is the path exactly as the test wrote it, with no links
    // resolved on either side.
    EXPECT_THAT(report, HasSubstr(fmt::format("\n  Project root     {}\n", c.top ? folder.string() : "unknown")));
    const auto started = support::read_file(log);
    ASSERT_TRUE(started);
    std::size_t sandboxes = 0;
    // No log means that no sandbox was started, which leaves the count at 0 and passes too: the
    // limit is an upper one.
    if (*started) sandboxes = support::split_lines(**started).size();
    EXPECT_LE(sandboxes, 1u);
  }
}

TEST_F(ReportsTest, BrokenConfigurationFailsTheReports) {
  // Both reports read the settings, so text that is not JSON must fail them instead of being
  // counted as a missing file. The error has to name the file so that the user can find it.
  write_text(repo() / ".tarvik" / "settings.json", "{ not json");
  auto status = status_context("s.json", repo(), user(), "2026-01-02", true);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, HasSubstr("settings.json"));
  EXPECT_FALSE(render_config_report(std::nullopt, repo(), user(), runtime::WorkspaceTrust::Trusted));
}

TEST_F(ReportsTest, ConfigReportListsFilesAndSections) {
  write_text(user() / "settings.json", R"({"model":"tarvik-beta","enabledPlugins":{"p":true}})");
  write_text(repo() / ".tarvik" / "settings.json", R"({"env":{"A":"1"}})");

  auto full = render_config_report(std::nullopt, repo(), user(), runtime::WorkspaceTrust::Trusted);
  ASSERT_TRUE(full) << full.error().message;
  // Missing files are listed as well, in a fixed order from user to project to local. The first
  // user file lies beside the user folder and not in it. The three merged keys are model and
  // enabledPlugins from the user's file and env from the project's, printed in alphabetical order.
  EXPECT_EQ(*full, fmt::format("Config\n  Working directory {}\n  Loaded files      2\n  Merged keys       3\n"
                               "Discovered files\n"
                               "  user    missing {}\n"
                               "  user    loaded  {}\n"
                               "  project missing {}\n"
                               "  project loaded  {}\n"
                               "  local   missing {}\n"
                               "Merged JSON\n  {}",
                               repo().string(), (root() / ".tarvik.json").string(), (user() / "settings.json").string(),
                               (repo() / ".tarvik.json").string(), (repo() / ".tarvik" / "settings.json").string(),
                               (repo() / ".tarvik" / "settings.local.json").string(),
                               R"({"enabledPlugins":{"p":true},"env":{"A":"1"},"model":"tarvik-beta"})"));

  struct Case {
    const char* section;
    std::string tail;
  };
  // The section `plugins` shows the key enabledPlugins, and a known section without a value shows
  // `<unset>`. Names are case-sensitive, so `Env` is unsupported. That is said in the report's
  // text, and the call still succeeds.
  const Case cases[] = {
      {"env", "Merged section: env\n  {\"A\":\"1\"}"},
      {"model", "Merged section: model\n  \"tarvik-beta\""},
      {"hooks", "Merged section: hooks\n  <unset>"},
      {"plugins", "Merged section: plugins\n  {\"p\":true}"},
      {"Env", "Merged section: Env\n  Unsupported config section 'Env'. Use env, hooks, model, or plugins."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto report = render_config_report(std::string(c.section), repo(), user(), runtime::WorkspaceTrust::Trusted);
    ASSERT_TRUE(report);
    EXPECT_THAT(*report, EndsWith("\n" + c.tail));
  }
}

TEST_F(ReportsTest, MemoryReportShowsLinesAndPreview) {
  // Asked before any instruction file is written, so the report must say that there are none.
  auto none = render_memory_report(repo(), "2026-01-02");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, fmt::format("Memory\n  Working directory {}\n  Instruction files 0\nDiscovered files\n"
                               "  No Tarvik instruction files discovered in the current directory ancestry.",
                               repo().string()));

  // The preview is the first line with the blanks at both ends cut off. The final line break does
  // not start a third line, hence lines=2.
  write_text(repo() / "TARVIK.md", "  Build with make  \nthen test\n");
  // The first line is empty, and the preview says so instead of moving on to the next line with
  // text.
  write_text(repo() / ".tarvik" / "instructions.md", "\nsecond line has text");
  auto report = render_memory_report(repo(), "2026-01-02");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(*report, HasSubstr("  Instruction files 2\n"));
  EXPECT_THAT(*report, HasSubstr(fmt::format("  1. {}\n     lines=2 preview=Build with make\n",
                                             (repo() / "TARVIK.md").string())));
  EXPECT_THAT(*report, EndsWith(fmt::format("  2. {}\n     lines=2 preview=<empty>",
                                            (repo() / ".tarvik" / "instructions.md").string())));
}

}  // namespace
}  // namespace tarvik
