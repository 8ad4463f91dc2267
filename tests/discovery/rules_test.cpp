/*
 * Checks how rules are read from Markdown files in the managed, project and user folders, and how
 * their path patterns decide which rules apply to a file. The loading tests write a tree through
 * the fixture and call load_rules on the workspace. The glob matcher is checked three ways:
 * against a table, against a slow literal matcher on random input, and with patterns that would
 * make naive matching explode. The last tests cover choosing rules for a path and the printed
 * listing.
 */
#include "discovery/rules.hpp"
#include "discovery/definition_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "config_homes.hpp"
#include "processor_time.hpp"
#include "run_unprivileged.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class RulesTest : public testing_support::ConfigHomesTest {
 protected:
  RulesTest() : ConfigHomesTest("tarvik-rules-test") {}
  fs::path project_rules() const { return workspace() / ".tarvik" / "rules"; }
  // Returns the first rule of that name, or null. The pointer refers into the vector passed in, so
  // that vector must outlive it.
  const RuleDefinition* find(const std::vector<RuleDefinition>& rules, std::string_view name) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.name == name; });
    return it == rules.end() ? nullptr : &*it;
  }
};

// A rule without paths is global. Its content is kept with its outer blank lines, while a body
// after front matter is trimmed.
TEST_F(RulesTest, FileWithoutFrontMatterIsGlobalAndKeepsItsBody) {
  write(project_rules() / "style.md", "\n\nUse tabs.\n\n");
  const auto rules = load_rules(workspace());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "style");
  EXPECT_TRUE(rules[0].paths.empty());
  EXPECT_EQ(rules[0].content, "\n\nUse tabs.\n\n");
  EXPECT_EQ(rules[0].source, RuleSource::Project);
  EXPECT_EQ(rules[0].path, project_rules() / "style.md");
}

TEST_F(RulesTest, FrontMatterPathForms) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> paths;
    const char* body;
  };
  // A paths key opens a list that stays open over blank lines, bare hyphens and even a plain
  // value, which itself adds nothing; another key closes it, so the later "- z" is lost. The
  // closing marker is searched as text and not as a line: in "x---y" the front matter ends after
  // the x and the body is "y".
  const Case cases[] = {
      {"list items with quotes", "---\npaths:\n  - \"src/**/*.rs\"\n  - 'docs/*.md'\n---\n\nBody\n",
       {"src/**/*.rs", "docs/*.md"}, "Body"},
      {"inline list", "---\npaths: [src/**, \"tests/*\"]\n---\nB", {"src/**", "tests/*"}, "B"},
      {"inline list, doubled brackets and empty entries", "---\npaths: [[a, , 'b']]\n---\nB", {"a", "b"}, "B"},
      {"plain value gives nothing", "---\npaths: src/**\n---\nB", {}, "B"},
      {"plain value, then items", "---\npaths: src/**\n- a/*\n---\nB", {"a/*"}, "B"},
      {"blank and bare hyphen lines keep the list", "---\npaths:\n\n-\n- x\n---\nB", {"x"}, "B"},
      {"another key ends the list", "---\npaths:\n- x\nname: y\n- z\n---\nB", {"x"}, "B"},
      {"crlf lines", "---\r\npaths:\r\n- \"a/b\"\r\n---\r\nB\r\n", {"a/b"}, "B"},
      {"leading blank text before the marker", "\n  ---\npaths: [q]\n---  B  ", {"q"}, "B"},
      {"closing marker found inside a line", "---\npaths: [a]\nx---y", {"a"}, "y"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files of earlier cases stay in the folder, so every load returns one rule more. That is
    // why the rule is looked up by its file name and not by position.
    const std::string file = "r" + std::to_string(n++);
    write(project_rules() / (file + ".md"), c.text);
    const auto rules = load_rules(workspace());
    const auto* rule = find(rules, file);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->paths, c.paths);
    EXPECT_EQ(rule->content, c.body);
  }
}

TEST_F(RulesTest, UnclosedFrontMatterHidesTheFile) {
  // Unlike a file with no front matter, one that opens it and never closes it gives no rule at
  // all.
  write(project_rules() / "broken.md", "---\npaths: [a]\nnever closed\n");
  write(project_rules() / "fine.md", "ok");
  const auto rules = load_rules(workspace());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "fine");
}

TEST_F(RulesTest, TreeNamesDepthAndFileKinds) {
  write(project_rules() / "frontend" / "react.md", "r");
  // Five folders below the rules folder are still read and the sixth is not. A rule is named by
  // its path from the rules folder, with forward slashes and without the extension.
  write(project_rules() / "1/2/3/4/5" / "deep.md", "d");
  write(project_rules() / "1/2/3/4/5/6" / "too-deep.md", "t");
  write(project_rules() / "notes.txt", "n");
  // The extension is compared case-sensitively, so this file is not a rule. The next one is left
  // out because its bytes are not UTF-8.
  write(project_rules() / "UPPER.MD", "u");
  write(project_rules() / "bad.md", "\xFF\xFE");
  auto rules = load_rules(workspace());
  std::vector<std::string> names;
  for (const auto& r : rules) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1/2/3/4/5/deep", "frontend/react"}));
}

TEST_F(RulesTest, ManagedThenProjectThenUserByName) {
  write(user() / "rules" / "style.md", "user style");
  write(user() / "rules" / "only-user.md", "u");
  write(project_rules() / "style.md", "project style");
  write(project_rules() / "shared.md", "project shared");
  write(managed() / "rules" / "shared.md", "managed shared");
  // Both files are named x/y; managed rules are all kept, even same-named ones.
  write(managed() / "rules" / "x" / "y.md", "one");
  // On POSIX a backslash is an ordinary file name character, so this is a single file directly in
  // the rules folder. Its name becomes x/y once backslashes are read as slashes.
  write(managed() / "rules" / "x\\y.md", "two");
  write(project_rules() / "x" / "y.md", "hidden");

  const auto rules = load_rules(workspace());
  std::vector<std::pair<std::string, RuleSource>> got;
  for (const auto& r : rules) got.emplace_back(r.name, r.source);
  // Within one directory the listing order is the file system's.
  std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // The three managed rules come first after the sort above. Ordering them by name makes the
  // comparison independent of the directory listing.
  std::sort(got.begin(), got.begin() + 3);
  // Seven of the eight files written have a name seen in another file or are managed; the
  // project's "shared" and "x/y" and the user's "style" are hidden by a higher source, which
  // leaves these five.
  const std::vector<std::pair<std::string, RuleSource>> want = {
      {"shared", RuleSource::Managed}, {"x/y", RuleSource::Managed},   {"x/y", RuleSource::Managed},
      {"style", RuleSource::Project},  {"only-user", RuleSource::User},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(find(rules, "style")->content, "project style");
  EXPECT_EQ(find(rules, "shared")->content, "managed shared");
}

TEST_F(RulesTest, MissingDirectoriesGiveNoRules) {
  EXPECT_TRUE(load_rules(workspace()).empty());
  // A folder that does not exist gives an empty result and not an error, whether it is opened on
  // its own or as part of a workspace.
  EXPECT_FALSE(DefinitionFolder::anywhere(root() / "absent", "rules"));
  EXPECT_FALSE(DefinitionFolder::in_workspace(workspace(), root() / "absent", "rules"));
}

// What can't be read (a folder or a file of the workspace's rules, the
// user's rules folder) is left out, each with a line naming it; the rest
// still loads.
TEST_F(RulesTest, UnreadableFoldersAndFilesAreLeftOutWithANotice) {
  write(project_rules() / "open.md", "o");
  write(project_rules() / "closed" / "hidden.md", "h");
  write(project_rules() / "locked.md", "l");
  write(user() / "rules" / "mine.md", "m");
  // The load below runs without privileges and must be able to pass through every parent folder.
  // Otherwise the denial would come from higher up and the notice would name a different path.
  for (const fs::path& open : {root(), workspace(), workspace() / ".tarvik", project_rules(), user()}) {
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  }
  const fs::path closed[] = {project_rules() / "closed", project_rules() / "locked.md", user() / "rules"};
  // Mode 0 denies access to everyone but root, who passes such checks, hence the unprivileged run.
  for (const fs::path& path : closed) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The notices and the names of the loaded rules are joined into one string, which is what the
  // call hands back to be examined here.
  const auto seen = testing_support::run_unprivileged([&]() -> std::string {
    testing::internal::CaptureStderr();
    const auto rules = load_rules(workspace());
    std::string out = testing::internal::GetCapturedStderr();
    for (const auto& rule : rules) out += "rule " + rule.name + "\n";
    return out;
  });
  // The permissions are restored before the first assertion that can end the test, so the temp
  // directory can be emptied whatever the outcome.
  for (const fs::path& path : closed) ::chmod(path.c_str(), 0755);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("rule open\n"), std::string::npos) << *seen;
  EXPECT_EQ(seen->find("rule hidden"), std::string::npos) << *seen;
  EXPECT_EQ(seen->find("rule locked"), std::string::npos) << *seen;
  EXPECT_EQ(seen->find("rule mine"), std::string::npos) << *seen;
  for (const fs::path& path : closed) {
    const auto at = seen->find("[rules] skipped " + path.string() + ": ");
    ASSERT_NE(at, std::string::npos) << path << "\n" << *seen;
    // Cut down to the one line that names this path, so that a "Permission denied" belonging to
    // another path cannot satisfy the check.
    const std::string line = seen->substr(at, seen->find('\n', at) - at);
    EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
  }
}

TEST(RuleMatching, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"src/**", "src/a/b.rs", true},
      {"src/**", "src/", true},
      {"src/**", "src", false},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/a/main.rs", true},
      {"**/*.rs", "main.rs.bak", false},
      {"src/*.rs", "src/main.rs", true},
      {"src/*.rs", "src/a/main.rs", false},
      {"docs/**/*.md", "docs/x.md", true},
      {"docs/**/*.md", "docs/a/b/x.md", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*", "a/b", false},
      {"*/b", "a/b", true},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"**/", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a**", "a", true},
      // A "**" before other text acts as one "*".
      {"**.md", "x.md", true},
      {"**.md", "a/x.md", false},
      {"a/**b", "a/xb", true},
      {"a/**b", "a/x/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(glob_match_recursive(c.pattern, c.path), c.expected);
  }
}

// The matching rules read literally, by backtracking. Exponential, so only for
// short strings.
bool reference_glob(std::string_view p, std::string_view s) {
  auto all_stars = [](std::string_view t) { return t.find_first_not_of('*') == std::string_view::npos; };
  if (p.empty()) return s.empty();
  if (s.empty()) return p.starts_with("**/") ? reference_glob(p.substr(3), s) : all_stars(p);
  if (p.starts_with("**/")) {
    if (reference_glob(p.substr(3), s)) return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '/' && reference_glob(p.substr(3), s.substr(i + 1))) return true;
    }
    return false;
  }
  // Two stars cross slashes only when they are all that is left of the pattern. Before other text
  // they fall through to the single-star case below, where the second star adds nothing.
  if (p == "**") return true;
  if (p[0] == '*') {
    for (std::size_t i = 0;; ++i) {
      if (reference_glob(p.substr(1), s.substr(i))) return true;
      if (i == s.size() || s[i] == '/') return false;
    }
  }
  // Both texts are non-empty by now, so reading their first characters is valid.
  if (p[0] == '?' ? s[0] == '/' : s[0] != p[0]) return false;
  return reference_glob(p.substr(1), s.substr(1));
}

TEST(RuleMatching, AgreesWithLiteralBacktrackingOnRandomInputs) {
  // std::mt19937 gives the same numbers everywhere for a given seed, so a failure can be repeated.
  std::mt19937 rng(20240531);
  // Tiny alphabets make matches and near misses frequent; over a wide alphabet almost every pair
  // would simply differ.
  const std::string pattern_bytes = "ab/*?";
  const std::string path_bytes = "ab/";
  auto random_text = [&](const std::string& alphabet) {
    // Lengths run from 0 to 8, which covers the empty texts and keeps the exponential reference
    // affordable.
    std::string text(rng() % 9, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    return text;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = random_text(pattern_bytes);
    const std::string path = random_text(path_bytes);
    ASSERT_EQ(glob_match_recursive(pattern, path), reference_glob(pattern, path)) << pattern << " ~ " << path;
  }
}

TEST(RuleMatching, ManyStarsStayCheap) {
  // Plain backtracking would try every split of the path among the stars.
  std::string pattern;
  // The path has no "b", so the answer is false, and a matcher that retries every star would find
  // that out only after trying every way to spread 3000 letters over the stars.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(glob_match_recursive(pattern, std::string(3000, 'a')));

  std::string dirs;
  for (int i = 0; i < 40; ++i) dirs += "**/";
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "a/";
  EXPECT_FALSE(glob_match_recursive(dirs + "x", deep + "y"));
  EXPECT_TRUE(glob_match_recursive(dirs + "y", deep + "y"));
}

// A pattern is read once, not once more for every star in it.
TEST(RuleMatching, HundredsOfThousandsOfStarsAreLinear) {
  const std::string stars(200000, '*');
  // Processor time of this thread is measured, so other load on the machine counts for little.
  const auto took = testing_support::thread_time([&] {
    EXPECT_TRUE(glob_match_recursive(stars, "src/main.rs"));  // its last two stars are a "**"
    EXPECT_TRUE(glob_match_recursive(stars, ""));
    EXPECT_TRUE(glob_match_recursive("src/" + stars, "src/x.rs"));
    // In front of the "x" the stars act as a single "*", which cannot cross the slash in the path.
    EXPECT_FALSE(glob_match_recursive(stars + "x", "src/main.rs"));
  });
  // Milliseconds of processor time; a read per star takes minutes.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(RuleMatching, RulesMatchWithForwardSlashes) {
  RuleDefinition global{.name = "g"};
  // Backslashes count as slashes in the pattern as well as in the path. One matching pattern is
  // enough, so "build.rs" applies although the first pattern does not fit it.
  RuleDefinition rust{.name = "rust", .paths = {"src\\*.rs", "build.rs"}};
  RuleDefinition docs{.name = "docs", .paths = {"docs/**"}};
  EXPECT_TRUE(global.matches_path("anything/at/all"));
  EXPECT_TRUE(rust.matches_path("src/x.rs"));
  EXPECT_TRUE(rust.matches_path("src\\x.rs"));
  EXPECT_TRUE(rust.matches_path("build.rs"));
  EXPECT_FALSE(rust.matches_path("src/a/x.rs"));

  const std::vector<RuleDefinition> rules = {global, rust, docs};
  // The result holds pointers into the rules passed in, in their order, so that vector must stay
  // alive and unchanged while they are used. The global rule is included and "docs" is not.
  const auto matching = rules_for_path(rules, "src/main.rs");
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_EQ(matching[0], &rules[0]);
  EXPECT_EQ(matching[1], &rules[1]);
}

TEST(RuleListing, Formats) {
  EXPECT_EQ(format_rules_list({}),
            "No rules found.\n\nCreate rules by adding .md files to:\n.tarvik/rules/  (project-level)\n"
            "~/.tarvik/rules/ (user-level)\n\nFormat:\n---\npaths:\n- \"src/**/*.rs\"\n---\n"
            "Your rule instructions here.\nRules without paths are always active.");

  // Two of these rules have no paths and count as global, which gives the "2 global, 1
  // path-scoped" in the heading. The patterns of a scoped rule are joined with commas.
  const std::vector<RuleDefinition> rules = {
      {.name = "base", .source = RuleSource::Managed},
      {.name = "frontend/react", .paths = {"src/**/*.tsx", "web/*"}, .source = RuleSource::Project},
      {.name = "mine", .source = RuleSource::User},
  };
  EXPECT_EQ(format_rules_list(rules),
            "Rules (3 total: 2 global, 1 path-scoped):\n\n"
            "  base — global [managed]\n"
            "  frontend/react — src/**/*.tsx, web/* [project]\n"
            "  mine — global [user]\n");
}

}  // namespace
}  // namespace runtime
