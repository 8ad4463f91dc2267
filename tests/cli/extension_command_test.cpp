/*
 * Runs the extension subcommands in-process against a store in a temporary folder and compares
 * each report or error word for word. The fixture writes two source packages, and its runner folds
 * success and failure into one string so that a single table can hold both. The table's steps
 * share one store and depend on their order. A separate table checks which source strings count as
 * git sources.
 */
#include "cli/extension_command.hpp"

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "support/files.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using agent_test::CapturedFile;
using runtime::extension_install::ExtensionStore;

class ExtensionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(source("pkg") / "tarvik-extension.json", R"({"name":"pkg","version":"1.0","description":"Package"})");
    write(source("other") / "tarvik-extension.json", R"({"name":"other","version":"2.1","description":"Other"})");
  }
  fs::path root() const { return dir_.path(); }
  fs::path ext_root() const { return root() / "extensions"; }
  fs::path source(std::string_view name) const { return root() / "src" / name; }
  // ASSERT macros return from the function they stand in, so this must return void; a failed write
  // is recorded but does not stop the caller.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  // The report, or "error: " and the error's text.
  std::string run(std::vector<std::string> words) {
    CapturedFile out;
    const auto status = run_extension_cli(words, ExtensionStore{ext_root(), nullptr}, out.file());
    // A failed command must leave the output empty, so that its message reaches the caller only
    // through the error.
    if (!status) {
      EXPECT_EQ(status.error().kind, CliErrorKind::Failure);
      EXPECT_EQ(out.text(), "");
      return "error: " + status.error().message;
    }
    EXPECT_EQ(*status, 0);
    return out.text();
  }

  support::TempDir dir_ = support::TempDir::create("extension-command-test").value();
};

TEST_F(ExtensionCommandTest, WordsAndReports) {
  const std::string pkg = source("pkg").string();
  const std::string other = source("other").string();
  struct Step {
    std::vector<std::string> words;
    std::string expected;
  };
  // Each step sees what the earlier ones left behind: the second plain install of `pkg` fails
  // because the first succeeded, and the second removal finds nothing. From the extensions folder,
  // `../src` would lead to the folder holding both source packages, so uninstall must refuse the
  // name.
  const Step steps[] = {
      {{}, extension_usage() + "\n"},
      {{"help"}, extension_usage() + "\n"},
      {{"--help"}, extension_usage() + "\n"},
      {{"list"}, "No extensions installed. Use `tarvik extension install <source>`.\n"},
      {{"install"}, "error: missing <path-or-git-url> argument"},
      {{"install", "-f"}, "error: missing <path-or-git-url> argument"},
      {{"install", pkg, other}, "error: unexpected extra argument: " + other},
      {{"install", pkg}, "Installed `pkg` 1.0 at " + (ext_root() / "pkg").string() + "\n"},
      {{"install", pkg},
       "error: extension `pkg` is already installed at `" + (ext_root() / "pkg").string() +
           "`. Use `--force` to overwrite."},
      {{"install", "-f", pkg}, "Installed `pkg` 1.0 at " + (ext_root() / "pkg").string() + "\n"},
      {{"install", other, "--force"}, "Installed `other` 2.1 at " + (ext_root() / "other").string() + "\n"},
      {{"ls"}, "Installed extensions (2):\n  other 2.1\n    Other\n  pkg 1.0\n    Package\n"},
      {{"info", "pkg", "ignored"},
       "Name:    pkg\nVersion: 1.0\nSource:  local\nRoot:    " + (ext_root() / "pkg").string() +
           "\nDescription: Package\n"},
      {{"show", "nope"}, "No installed extension named `nope`.\n"},
      {{"info"}, "error: missing <name> argument"},
      {{"update", "pkg"},
       "error: extension `pkg` was installed from a local path; uninstall and reinstall to update"},
      {{"upgrade"}, "error: missing <name> argument"},
      {{"uninstall", "pkg"}, "Removed `pkg`.\n"},
      {{"remove", "pkg"}, "No installed extension named `pkg`.\n"},
      {{"uninstall", "../src"}, "error: extension name `../src` is not a single directory name"},
      {{"frob"}, "error: unknown extension subcommand: `frob`\n\n" + extension_usage()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.words.empty() ? "(none)" : step.words.front());
    EXPECT_EQ(run(step.words), step.expected);
  }
  // Uninstalling removes the installed copy only; the folder it was installed from must survive.
  EXPECT_TRUE(fs::exists(source("pkg") / "tarvik-extension.json"));
}

TEST(ExtensionSourceKind, GitByPrefixOrSuffix) {
  struct Case {
    const char* source;
    bool git;
  };
  // Either test is enough: `./pkg.git` is a relative path but counts by its suffix. The suffix is
  // case-sensitive, so `pkg.GIT` does not count, and an option-like string matches neither test.
  const Case cases[] = {
      {"https://example.com/ext", true}, {"http://example.com/ext", true}, {"git@host:ext", true},
      {"ssh://host/ext", true},          {"./pkg.git", true},              {"./pkg", false},
      {"pkg.GIT", false},                {"--upload-pack=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(is_git_extension_source(c.source), c.git);
  }
}

}  // namespace
}  // namespace tarvik
