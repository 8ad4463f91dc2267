#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deep_tree.hpp"
#include "hosted_workspace.hpp"
#include "run_unprivileged.hpp"
#include "exec/file_ops.hpp"
#include "support/beneath.hpp"
#include "support/json_write.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class GlobSearchTest : public testing_support::HostedWorkspaceTest {
 protected:
  GlobSearchTest() : HostedWorkspaceTest("tarvik-glob-test") {}

  void touch(const std::string& name) { put(name, "x"); }
  std::vector<std::string> under_root(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back((root_ / n).string());
    return out;
  }
  GlobSearchOutput glob(std::string_view pattern, std::optional<std::string> path = std::nullopt) {
    auto r = glob_search(pattern, path);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : GlobSearchOutput{};
  }
};

TEST_F(GlobSearchTest, FindsFilesUnderTheWorkingDirectory) {
  for (const char* f : {"src/main.rs", "src/lib.rs", "src/deep/x/mod.rs", "src/readme.md", ".hidden.rs",
                        "top.rs", "dir.rs/inner.txt"}) {
    touch(f);
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"*.rs", under_root({".hidden.rs", "top.rs"})},  // "*" stays in its directory; the directory "dir.rs" is left out
      {"src/*.rs", under_root({"src/lib.rs", "src/main.rs"})},
      {"**/*.rs", under_root({".hidden.rs", "src/deep/x/mod.rs", "src/lib.rs", "src/main.rs", "top.rs"})},
      {"src/**/mod.rs", under_root({"src/deep/x/mod.rs"})},
      {"src/*/x/*.rs", under_root({"src/deep/x/mod.rs"})},
      {"s?c/[lm]*.rs", under_root({"src/lib.rs", "src/main.rs"})},
      {"src/main.rs", under_root({"src/main.rs"})},
      {"src/**", under_root({"src/deep/x/mod.rs", "src/lib.rs", "src/main.rs", "src/readme.md"})},
      {"src/**/**", under_root({"src/deep/x/mod.rs", "src/lib.rs", "src/main.rs", "src/readme.md"})},
      {"src/deep/**", under_root({"src/deep/x/mod.rs"})},
      {"top.rs/**", {}},  // a file has nothing below it
      {"src/", {}},
      {"nothing*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const GlobSearchOutput out = glob(c.pattern);
    EXPECT_EQ(out.filenames, c.files);
    EXPECT_FALSE(out.truncated);
  }
}

// The grep filter matches whole paths, where "*" crosses separators; with
// "**" as the only wildcard both tools must agree.
TEST_F(GlobSearchTest, ReadsRecursiveWildcardsAsTheGrepFilterDoes) {
  for (const char* f : {"src/a.rs", "src/deep/b.rs", "src/deep/er/c.md", "other/src/d.rs", "top.rs"}) touch(f);
  for (const char* pattern : {"src/**", "**", "src/**/b.rs", "**/src/**", "**/c.md", "src/deep/**"}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> globbed = glob(pattern).filenames;
    GrepSearchInput filter;
    filter.pattern = "x";
    filter.glob = (root_ / pattern).string();
    auto grepped = grep_search(filter);
    ASSERT_TRUE(grepped) << grepped.error().message;
    std::sort(globbed.begin(), globbed.end());
    std::sort(grepped->filenames.begin(), grepped->filenames.end());
    EXPECT_EQ(globbed, grepped->filenames);
    EXPECT_FALSE(globbed.empty());
  }
}

TEST_F(GlobSearchTest, NamesThatAreNotUtf8AreFound) {
  touch("bad\xff.rs");
  touch("dir\xfe/inner.rs");
  const std::string bad = (root_ / "bad\xEF\xBF\xBD.rs").string();
  const std::string inner = (root_ / "dir\xEF\xBF\xBD/inner.rs").string();
  EXPECT_EQ(glob("*.rs").filenames, std::vector<std::string>{bad});
  EXPECT_EQ(glob("bad?.rs").filenames, std::vector<std::string>{bad});
  EXPECT_EQ(glob("*/inner.rs").filenames, std::vector<std::string>{inner});
  EXPECT_EQ(glob("**/*.rs").filenames, (std::vector<std::string>{bad, inner}));
  EXPECT_EQ(glob("**").filenames, (std::vector<std::string>{bad, inner}));
}

TEST_F(GlobSearchTest, SortsByComponentsAndCutsAtOneHundred) {
  touch("a/b");
  touch("a-b");
  EXPECT_EQ(glob("**/*b").filenames, under_root({"a/b", "a-b"}));

  for (int i = 0; i < 101; ++i) touch("many/f" + std::to_string(1000 + i) + ".txt");
  const GlobSearchOutput out = glob("many/*.txt");
  ASSERT_EQ(out.filenames.size(), 100u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.filenames.front(), (root_ / "many/f1000.txt").string());
  EXPECT_EQ(out.filenames.back(), (root_ / "many/f1099.txt").string());
  fs::remove(root_ / "many/f1100.txt");
  EXPECT_FALSE(glob("many/*.txt").truncated);
}

TEST_F(GlobSearchTest, BasePathAndAbsolutePatterns) {
  touch("sub/a.txt");
  touch("b.txt");
  EXPECT_EQ(glob("*.txt", "sub").filenames, under_root({"sub/a.txt"}));
  // An absolute pattern ignores the base path.
  EXPECT_EQ(glob((root_ / "*.txt").string(), "sub").filenames, under_root({"b.txt"}));
  // The base is taken literally even when its name looks like a pattern.
  touch("[draft]/c.txt");
  EXPECT_EQ(glob("*.txt", "[draft]").filenames, under_root({"[draft]/c.txt"}));

  auto missing = glob_search("*", "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(GlobSearchTest, LinksAreFollowedToFilesButNotIntoDirectoriesUnderStars) {
  touch("real/f.txt");
  fs::create_symlink(root_ / "real/f.txt", root_ / "file-link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "dir-link");
  fs::create_directory_symlink(root_, root_ / "real/loop");
  fs::create_symlink(root_ / "gone", root_ / "dangling.txt");
  EXPECT_EQ(glob("*.txt").filenames, under_root({"file-link.txt"}));
  EXPECT_EQ(glob("dir-link/*.txt").filenames, under_root({"dir-link/f.txt"}));
  EXPECT_EQ(glob("**/f.txt").filenames, under_root({"real/f.txt"}));
}

// With a door, what lies beneath its root is looked at beneath it, as the
// file tools open it: a link out of the root (to a file, into a folder, an
// absolute one) matches nothing, one that stays inside still does.
TEST_F(GlobSearchTest, ADoorKeepsLinksOutOfItsRootFromMatching) {
  touch("ws/real/f.txt");
  touch("outside/secret.txt");
  const fs::path ws = root_ / "ws";
  fs::create_symlink(fs::path("real") / "f.txt", ws / "in.txt");
  fs::create_symlink(fs::path("..") / "outside" / "secret.txt", ws / "out.txt");
  fs::create_symlink(ws / "real" / "f.txt", ws / "absolute.txt");
  fs::create_directory_symlink(fs::path("..") / "outside", ws / "out-dir");
  auto door = support::Beneath::open(ws);
  ASSERT_TRUE(door);
  const auto through = [&](std::string_view pattern) {
    auto r = glob_search(pattern, ws.string(), &*door);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->filenames : std::vector<std::string>{};
  };
  EXPECT_EQ(through("*.txt"), under_root({"ws/in.txt"}));
  EXPECT_EQ(through("out-dir/*.txt"), std::vector<std::string>{});
  EXPECT_EQ(through("*/f.txt"), under_root({"ws/real/f.txt"}));
  // Without one, links are followed wherever they lead.
  EXPECT_EQ(glob("out-dir/*.txt", ws.string()).filenames, under_root({"ws/out-dir/secret.txt"}));
}

// The engine's saved conversations under a `.tarvik/sessions` or
// `.tarvik/exports` are passed over wherever a listing meets them (the
// root's own, however the pattern spells its way there; a base that is the
// engine folder itself; a workspace below the base); a pattern that names
// them letter by letter, or a base at or beneath them, reaches them, and
// every other hidden folder is listed.
TEST_F(GlobSearchTest, TheEngineSavedConversationsAreLeftOutWhereverAListingMeetsThem) {
  for (const char* f : {"top.txt", ".tarvik/sessions/s.txt", ".tarvik/sessions/inner/i.txt", ".tarvik/exports/e.txt",
                        ".tarvik/other/o.txt", ".git/h.txt", "sub/.tarvik/sessions/deep.txt",
                        "sub/.tarvik/exports/deep.txt", "sub/plain.txt"}) {
    touch(f);
  }
  const std::vector<std::string> kept =
      under_root({".git/h.txt", ".tarvik/other/o.txt", "sub/plain.txt", "top.txt"});
  const struct {
    std::string pattern;
    std::optional<std::string> path;
    std::vector<std::string> found;
  } rows[] = {
      {"**/*.txt", std::nullopt, kept},
      {"./**/*.txt", std::nullopt, under_root({"./.git/h.txt", "./.tarvik/other/o.txt", "./sub/plain.txt", "./top.txt"})},
      {(root_ / "**" / "*.txt").string(), std::nullopt, kept},
      {".tarvik/*/*.txt", std::nullopt, under_root({".tarvik/other/o.txt"})},
      {".tarvik/./*/*.txt", std::nullopt, under_root({".tarvik/./other/o.txt"})},
      {"sub/.tarvik/*/*.txt", std::nullopt, {}},
      {"**/sessions/*.txt", std::nullopt, {}},
      {"**/*.txt", ".tarvik", under_root({".tarvik/other/o.txt"})},
      {"*/*.txt", ".tarvik", under_root({".tarvik/other/o.txt"})},
      {"**/*.txt", "sub", under_root({"sub/plain.txt"})},
      {".tarvik/sessions/*.txt", std::nullopt, under_root({".tarvik/sessions/s.txt"})},
      {"sub/.tarvik/sessions/*.txt", std::nullopt, under_root({"sub/.tarvik/sessions/deep.txt"})},
      {"**/*.txt", ".tarvik/sessions", under_root({".tarvik/sessions/inner/i.txt", ".tarvik/sessions/s.txt"})},
      {"*.txt", ".tarvik/exports", under_root({".tarvik/exports/e.txt"})},
      {"**/*.txt", "sub/.tarvik/sessions", under_root({"sub/.tarvik/sessions/deep.txt"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern + " in " + row.path.value_or("(no path)"));
    EXPECT_EQ(glob(row.pattern, row.path).filenames, row.found);
  }
}

// The expansion holds a bounded number of descriptors and opens each folder
// from the one above it: a folder chain deeper than the process may open
// descriptors is listed whole under a lowered limit, and a file whose path
// is longer than the kernel takes in one path is found there, by a star and
// by a pattern that names its way.
TEST_F(GlobSearchTest, ATreeDeeperThanTheDescriptorLimitIsListedWhole) {
  const struct {
    const char* what;
    int depth;
    std::string name;
  } rows[] = {{"1,100 folders deep", 1100, "d"}, {"paths past the kernel's limit", 40, std::string(200, 'n')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path top = root_ / "deep";
    fs::create_directories(top);
    const fs::path bottom = testing_support::make_deep_tree(top, row.depth, row.name, "bottom.txt", "x");
    ASSERT_FALSE(HasFailure());
    std::string way;
    for (int i = 0; i < row.depth; ++i) way += row.name + "/";
    std::optional<tl::expected<GlobSearchOutput, support::IoError>> anywhere, named, starred;
    {
      testing_support::DescriptorLimit limit(256);
      ASSERT_TRUE(limit.ok());
      anywhere = glob_search("**/*.txt", std::nullopt);
      named = glob_search(way + "bottom.txt", "deep");
      starred = glob_search(way + "*.txt", "deep");
    }
    for (const auto* found : {&anywhere, &named, &starred}) {
      ASSERT_TRUE(**found) << (*found)->error().message;
      EXPECT_EQ((**found)->filenames, std::vector<std::string>{bottom.string()});
    }
    testing_support::cut_deep_tree(top, row.name, 10);
    fs::remove_all(top);
  }
}

TEST_F(GlobSearchTest, UnreadableDirectoriesAreSkipped) {
  touch("open/a.txt");
  touch("closed/b.txt");
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "closed").c_str(), 0);
  const auto found = testing_support::run_unprivileged([&]() -> std::string {
    auto r = glob_search("**/*.txt", std::nullopt);
    if (!r) return r.error().message;
    std::string out;
    for (const auto& f : r->filenames) out += f + "\n";
    return out;
  });
  ::chmod((root_ / "closed").c_str(), 0755);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (root_ / "open/a.txt").string() + "\n");
}

TEST_F(GlobSearchTest, SyntaxErrorsCountFromTheJoinedPath) {
  const std::size_t base_chars = root_.string().size() + 1;  // ASCII temp path plus "/"
  struct Case {
    const char* pattern;
    std::size_t position;
    const char* reason;
  };
  const Case cases[] = {
      {"a***", 3, "wildcards are either regular `*` or recursive `**`"},
      {"x**/y", 0, "recursive wildcards must form a single path component"},
      {"[oops", 0, "invalid range pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = glob_search(c.pattern, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Pattern syntax error near position " + std::to_string(base_chars + c.position) +
                                     ": " + c.reason);
  }
  auto absolute = glob_search("/x/a***", std::nullopt);
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().message,
            "Pattern syntax error near position 6: wildcards are either regular `*` or recursive `**`");
}

TEST_F(GlobSearchTest, WritesEveryKey) {
  touch("one.txt");
  GlobSearchOutput out = glob("*.txt");
  out.duration_ms = 7;
  EXPECT_EQ(support::to_compact(nlohmann::ordered_json(out)),
            R"({"durationMs":7,"numFiles":1,"filenames":[")" + (root_ / "one.txt").string() +
                R"("],"truncated":false})");
}

}  // namespace
}  // namespace runtime
