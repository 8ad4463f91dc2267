/*
 * Checks how output styles are read from Markdown files, ranked between managed, project and user
 * folders, looked up by name and printed. Most tests write files into the fixture's config homes
 * and load the whole workspace; the front matter table reads one folder directly, so that
 * precedence plays no part. The listing test formats values built in memory.
 */
#include "discovery/output_styles.hpp"
#include "discovery/definition_folder.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "config_homes.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class OutputStylesTest : public testing_support::ConfigHomesTest {
 protected:
  OutputStylesTest() : ConfigHomesTest("tarvik-styles-test") {}
  fs::path project_styles() const { return workspace() / ".tarvik" / "output-styles"; }
};

// Without front matter the file's stem becomes the name and the text is kept byte for byte, its
// outer blank lines included.
TEST_F(OutputStylesTest, FileWithoutFrontMatter) {
  write(project_styles() / "concise.md", "\nBe brief.\n\n");
  const auto styles = load_output_styles(workspace());
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0].name, "concise");
  EXPECT_EQ(styles[0].description, "");
  EXPECT_EQ(styles[0].prompt, "\nBe brief.\n\n");
  EXPECT_EQ(styles[0].path, project_styles() / "concise.md");
  EXPECT_EQ(format_output_styles_list(styles), "Output Styles (1):\n\n  concise — (no description) [project]\n");
}

TEST_F(OutputStylesTest, FrontMatterKeys) {
  struct Case {
    const char* name;
    const char* text;
    const char* want_name;
    const char* want_description;
    const char* want_prompt;
  };
  // Case n is written to s<n>.md, so the wanted names "s1" and "s4" are the fallback to the file
  // stem, and moving a row changes them. An empty name key is no reason to fall back. With front
  // matter the body is trimmed, unlike in a file without it.
  const Case cases[] = {
      {"quoted name and desc", "---\nname: \"Brief\"\ndesc: short answers\n---\n\nKeep it short.\n", "Brief",
       "short answers", "Keep it short."},
      {"description key, single quotes", "---\ndescription: 'Plain'\n---\nP", "s1", "Plain", "P"},
      {"later line wins, other keys ignored", "---\nname: a\ncolor: red\nname: b\nno colon here\n---\nP", "b", "", "P"},
      {"empty name is kept", "---\nname:\n---\nP", "", "", "P"},
      {"value keeps later colons", "---\ndesc: a: b\n---\nP", "s4", "a: b", "P"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps earlier files out of the result, which must hold exactly one style.
    const fs::path dir = root() / ("case" + std::to_string(n));
    write(dir / ("s" + std::to_string(n) + ".md"), c.text);
    ++n;
    std::vector<OutputStyleDefinition> styles;
    // The folder has to exist before it can be opened, so the write comes first. Styles are added
    // to the vector passed in, which therefore starts empty for each case.
    load_styles_from(*DefinitionFolder::anywhere(dir, "output-styles"), RuleSource::User, styles);
    ASSERT_EQ(styles.size(), 1u);
    EXPECT_EQ(styles[0].name, c.want_name);
    EXPECT_EQ(styles[0].description, c.want_description);
    EXPECT_EQ(styles[0].prompt, c.want_prompt);
    EXPECT_EQ(styles[0].source, RuleSource::User);
  }
}

TEST_F(OutputStylesTest, SkipsSubDirectoriesOtherFilesAndUnclosedFrontMatter) {
  write(project_styles() / "nested" / "deep.md", "d");
  write(project_styles() / "notes.txt", "n");
  // A file whose front matter is never closed is dropped; it is not read as plain text.
  write(project_styles() / "open.md", "---\nname: open\nnever closed");
  write(project_styles() / "ok.md", "fine");
  const auto styles = load_output_styles(workspace());
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0].name, "ok");
}

TEST_F(OutputStylesTest, PrecedenceAndLookup) {
  write(user() / "output-styles" / "concise.md", "user");
  write(user() / "output-styles" / "mine.md", "mine");
  write(project_styles() / "concise.md", "project");
  write(project_styles() / "fancy.md", "project fancy");
  // Named by front matter, so it hides the project's fancy.md.
  write(managed() / "output-styles" / "company.md", "---\nname: fancy\n---\nmanaged fancy");

  const auto styles = load_output_styles(workspace());
  std::vector<std::pair<std::string, RuleSource>> got;
  for (const auto& s : styles) got.emplace_back(s.name, s.source);
  // Managed comes before project and project before user, and a name is kept once. The user's
  // "concise" and the project's "fancy" are hidden, which leaves one style per source, so listing
  // order cannot disturb this comparison.
  const std::vector<std::pair<std::string, RuleSource>> want = {
      {"fancy", RuleSource::Managed}, {"concise", RuleSource::Project}, {"mine", RuleSource::User}};
  EXPECT_EQ(got, want);

  const auto* concise = find_output_style(styles, "concise");
  ASSERT_NE(concise, nullptr);
  EXPECT_EQ(concise->prompt, "project");
  EXPECT_EQ(find_output_style(styles, "fancy")->prompt, "managed fancy");
  // Lookup is case-sensitive, and an unknown name gives a null pointer.
  EXPECT_EQ(find_output_style(styles, "Concise"), nullptr);
}

TEST(OutputStyleListing, Formats) {
  EXPECT_EQ(format_output_styles_list({}),
            "No output styles found.\n\nCreate output styles by adding .md files to:\n"
            ".tarvik/output-styles/  (project-level)\n~/.tarvik/output-styles/ (user-level)\n\nFormat:\n---\n"
            "name: concise\ndescription: Short, direct responses\n---\nYour formatting instructions here.");
  // The second style has no description, so the listing must show its placeholder text.
  const std::vector<OutputStyleDefinition> styles = {
      {.name = "concise", .description = "Short", .source = RuleSource::Managed},
      {.name = "plain", .source = RuleSource::User},
  };
  EXPECT_EQ(format_output_styles_list(styles),
            "Output Styles (2):\n\n  concise — Short [managed]\n  plain — (no description) [user]\n");
}

}  // namespace
}  // namespace runtime
