/*
 * Runs the explore command on real git repositories and checks both of its products: the summary
 * on the captured output and the prompt recorded in turns_. A target is taken as a local
 * directory, as a repository on the host, or refused. Host data comes from a gh script in bin()
 * or, failing that, from a bare clone out of a directory that stands in for the host. Repositories
 * and scripts must exist before explore() is called.
 */
#include "repl/explore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::commit_all;
using fixtures::run_ok;
using fixtures::write_script;
using fixtures::write_text;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ExploreTest : public fixtures::GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    // Collects prompts in turns_, so tests can count them and read their text.
    record_turns();
    // A file URL makes clones read from a directory under root() instead of the network.
    host_.base_url = "file://" + (root() / "remote").string();
  }

  std::string explore(const std::string& target) {
    auto done = run_explore(ctx_, target, host_);
    // Refused targets and failed clones also pass here: the command prints them and still returns
    // success.
    EXPECT_TRUE(done) << done.error().message;
    return out_.take();
  }

  ExploreHost host_;
};

TEST_F(ExploreTest, TargetsGoLocalOrToTheHost) {
  fs::create_directories(repo() / "nested" / "dir");
  struct Case {
    const char* target;
    std::string first_line;
  };
  // An existing directory wins over the owner/repo form, so "nested/dir" is local while
  // "owner/name" goes to the host. The https form loses its prefix, the trailing slash and ".git";
  // without a scheme "github.com/" stays in the name.
  const Case cases[] = {
      {".", "  \x1b[38;5;45m[>]\x1b[0m Exploring local repository: .\n"},
      {"nested", "  \x1b[38;5;45m[>]\x1b[0m Exploring local repository: nested\n"},
      {"nested/dir", "  \x1b[38;5;45m[>]\x1b[0m Exploring local repository: nested/dir\n"},
      {"README.md", "  \x1b[31m[x]\x1b[0m Not a valid GitHub URL, owner/repo, or local path: README.md\n"},
      {"owner/name", "  \x1b[38;5;45m[>]\x1b[0m Exploring GitHub repository: owner/name\n"},
      {"https://github.com/owner/name.git/", "  \x1b[38;5;45m[>]\x1b[0m Exploring GitHub repository: owner/name\n"},
      {"github.com/owner/name", "  \x1b[38;5;45m[>]\x1b[0m Exploring GitHub repository: github.com/owner/name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_THAT(explore(c.target), StartsWith(c.first_line));
  }
  EXPECT_THAT(explore(""), HasSubstr("Not a valid GitHub URL"));
}

TEST_F(ExploreTest, UsageWithoutATarget) {
  // No target at all prints the usage, unlike the empty string above, which is refused as invalid.
  ASSERT_TRUE(run_explore(ctx_, std::nullopt));
  const std::string text = out_.take();
  EXPECT_THAT(text, StartsWith("  \x1b[1mSmart Repo Explorer\x1b[0m\n\n  Usage: /explore <github-url-or-local-path>\n"
                               "  Examples:\n    /explore https://github.com/"));
  EXPECT_THAT(text, EndsWith("    - File change heatmap & module structure\n"));
}

TEST_F(ExploreTest, LocalSummaryAndPrompt) {
  // "a.RS" and "b.rs" are counted together because case is folded. The very long extension is left
  // out of the table.
  for (const char* name : {"Makefile", "a.RS", "b.rs", "archive.tarballfile", "notes."}) write_text(repo() / name, "x\n");
  commit_all(repo(), "add files");
  // Six branches and the one already there make 7; the list shows five and sums up the rest as "2
  // more".
  for (int i = 0; i < 6; ++i) run_ok(repo(), {"git", "branch", "b" + std::to_string(i)});

  const std::string text = explore(".");
  EXPECT_THAT(text, HasSubstr("    Total commits: 2\n\n"));
  EXPECT_THAT(text, HasSubstr("  \x1b[1mTech Stack (by file count):\x1b[0m\n          rs  ## (2)\n"));
  EXPECT_THAT(text, HasSubstr("\n              # (1)\n"));  // "notes." counts an empty extension
  EXPECT_THAT(text, HasSubstr("\n          md  # (1)\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("tarballfile")));
  EXPECT_THAT(text, HasSubstr("  \x1b[1mTop Contributors:\x1b[0m\n    2\tTest\n\n"));
  EXPECT_THAT(text, HasSubstr("  \x1b[1mBranches:\x1b[0m 7\n    b0\n"));
  EXPECT_THAT(text, EndsWith("    ... and 2 more\n\n"));

  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_THAT(turns_[0], StartsWith("You are analyzing a repository. Based on the following data, provide:\n"
                                    "1. **Architecture Overview** \u2014 key modules"));
  EXPECT_THAT(turns_[0], HasSubstr("Be concise and specific. No generic filler.\n\n--- RECENT COMMITS (newest first) "
                                   "---\n```\n"));
  // The prompt keeps git's own padding before the count, while the screen shows the line with a
  // four-blank indent.
  EXPECT_THAT(turns_[0], EndsWith("--- CONTRIBUTORS ---\n```\n     2\tTest\n\n```"));
}

TEST_F(ExploreTest, HostFactsThroughGh) {
  // The script chooses its answer by the second argument, the API path. A request it doesn't list,
  // such as releases, prints nothing and succeeds, so that section of the prompt stays empty. The
  // sizes add up to 100, so each one is also its percentage.
  write_script(bin() / "gh",
               "case \"$2\" in\n"
               "  repos/o/n) printf 'o/n\\tA repo\\n' ;;\n"
               "  repos/o/n/languages) printf '{\"Zig\":0,\"C\":50,\"Rust\":30,\"a\":5,\"b\":5,\"c\":5,\"d\":5,"
               "\"e\":0,\"f\":0}' ;;\n"
               "  repos/o/n/git/trees/HEAD) printf 'blob README.md\\ntree src\\n' ;;\n"
               "  repos/o/n/commits*) printf 'abc1234 first\\n' ;;\n"
               "esac\n");
  // gh runs only in a trusted workspace.
  ctx_.workspace_trusted = true;
  const std::string text = explore("o/n");
  // Rows follow the byte order of the names, not the size: capitals come first, so Zig with 0
  // stands before "a" with 5. The bars fit one mark per full three percent: 50 gives 16 and 30
  // gives 10.
  EXPECT_THAT(text, HasSubstr("  \x1b[2mFetched repo metadata via GitHub API\x1b[0m\n"
                              "  \x1b[1;38;5;45m== Repository Analysis: o/n ==\x1b[0m\n\n"
                              "  \x1b[1mLanguages:\x1b[0m\n"
                              "               C  ################ (50.0%)\n"
                              "            Rust  ########## (30.0%)\n"
                              "             Zig   (0.0%)\n"));
  EXPECT_THAT(text, HasSubstr("               e   (0.0%)\n\n"));
  // Eight rows are shown, C, Rust, Zig and a to e; "f" would be the ninth.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("               f ")));
  EXPECT_THAT(text, EndsWith("  \x1b[1mRoot Structure:\x1b[0m\n      README.md\n    + src\n\n"));
  ASSERT_EQ(turns_.size(), 1u);
  // The prompt gets the language data as gh sent it, with Zig still first.
  EXPECT_THAT(turns_[0], HasSubstr("--- REPO METADATA ---\no/n\tA repo\n\n--- LANGUAGES ---\n{\"Zig\""));
  EXPECT_THAT(turns_[0], HasSubstr("--- RECENT COMMITS (last 50) ---\n```\nabc1234 first\n\n```"));
  EXPECT_THAT(turns_[0], EndsWith("\n--- RELEASES ---\n"));
}

TEST_F(ExploreTest, CloneFallbackWithoutGh) {
  fs::create_directories(root() / "remote" / "owner");
  // The path under remote must match what the command appends to base_url: "/owner/name.git".
  run_ok(root(), {"git", "clone", "-q", "--bare", repo().string(), (root() / "remote" / "owner" / "name.git").string()});
  const std::string text = explore("owner/name");
  EXPECT_THAT(text, HasSubstr("  \x1b[33m[!]\x1b[0m gh CLI not available or repo not found. Trying git clone...\n"
                              "  Cloning (bare) " + host_.base_url + "/owner/name.git...\n"));
  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_THAT(turns_[0], StartsWith("You are analyzing the GitHub repository **owner/name** from its commit history."));
  EXPECT_THAT(turns_[0], HasSubstr(" initial commit\n\n```\n\n--- CONTRIBUTORS ---\n```\n     1\tTest\n"));

  // A clone that fails prints git's message and sends no prompt.
  EXPECT_THAT(explore("owner/missing"), HasSubstr("  \x1b[31m[x]\x1b[0m Clone failed: "));
  // Still the one turn from the clone that worked.
  EXPECT_EQ(turns_.size(), 1u);
}

}  // namespace
}  // namespace tarvik
