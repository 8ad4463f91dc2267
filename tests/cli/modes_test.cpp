// The entries of this build that do real work: the allowed-tool check
// against the workspace configuration and the system-prompt printout.
#include "cli/modes.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// Calls the mode functions inside the test process, with the environment and working directory
// pointed at a temporary tree, and checks their results and printed text. Output goes to the
// temporary streams `out_` and `err_`, which this helper flushes, rewinds and reads to the end in
// blocks. Since the working directory belongs to the whole process, the fixture saves it and puts
// it back after each test.
std::string stream_text(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
  return out;
}

class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    env_.set("HOME", (dir_.path() / "home").string())
        .set("TARVIK_CONFIG_HOME", (dir_.path() / "home" / ".tarvik").string())
        .unset("USERPROFILE");
    previous_ = fs::current_path();
    // Changed only after `previous_` has been saved, so that `TearDown` can return there.
    fs::current_path(workspace());
  }
  void TearDown() override {
    // Leaves the workspace before `dir_` is destroyed along with the fixture.
    fs::current_path(previous_);
    std::fclose(out_);
    std::fclose(err_);
  }
  fs::path workspace() const { return dir_.path() / "workspace"; }
  void break_workspace_config() {
    // Not valid JSON, so loading the workspace configuration fails.
    ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", "{oops"));
  }

  support::TempDir dir_ = support::TempDir::create("cli-modes-test").value();
  EnvScope env_;
  fs::path previous_;
  std::FILE* out_ = std::tmpfile();
  std::FILE* err_ = std::tmpfile();
};

TEST_F(ModesTest, AllowedToolsWithoutValuesAllowEverything) {
  const auto got = normalize_allowed_tools({});
  ASSERT_TRUE(got);
  // No value means no restriction, which is different from a set that allows nothing.
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(ModesTest, BrokenConfigurationFailsTheCheckEvenWithoutValues) {
  break_workspace_config();
  // The configuration is read even with nothing to check, and the error names the file at fault.
  const auto got = normalize_allowed_tools({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CliErrorKind::Usage);
  EXPECT_NE(got.error().message.find("settings.json"), std::string::npos) << got.error().message;
}

TEST_F(ModesTest, AllowedToolValuesAreCheckedByTheToolRegistry) {
  // Values are split at commas and trimmed, case is ignored and short names are resolved: "Read,
  // glob" gives `read_file` and `glob_search`, so two arguments make three tools.
  const auto got = normalize_allowed_tools({"Read, glob", "bash"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (AllowedToolSet{{"bash", "glob_search", "read_file"}}));

  // One good name does not save the list; the error names only the unknown one.
  const auto unknown = normalize_allowed_tools({"read", "nosuch"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, CliErrorKind::Usage);
  EXPECT_TRUE(unknown.error().message.starts_with(
      "unsupported tool in --allowedTools: nosuch (expected one of: bash, read_file, "))
      << unknown.error().message;
}

TEST_F(ModesTest, SystemPromptSectionsAreJoinedByBlankLines) {
  ASSERT_TRUE(support::write_file_atomic(workspace() / "TARVIK.md", "Project rule: be brief."));
  EXPECT_EQ(print_system_prompt({workspace(), "2030-01-02"}, out_, err_), RunResult(0));
  const std::string text = stream_text(out_);
  EXPECT_NE(text.find("Project rule: be brief."), std::string::npos);
  EXPECT_NE(text.find("2030-01-02"), std::string::npos);
  EXPECT_NE(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(stream_text(err_), "");
}

TEST_F(ModesTest, SystemPromptFailureEndsWithStatusOne) {
  break_workspace_config();
  EXPECT_EQ(print_system_prompt({workspace(), "2030-01-02"}, out_, err_), RunResult(1));
  // A failure leaves no partial prompt on the output stream.
  EXPECT_EQ(stream_text(out_), "");
  EXPECT_TRUE(stream_text(err_).starts_with("failed to build system prompt: "));
}

}  // namespace
}  // namespace tarvik
