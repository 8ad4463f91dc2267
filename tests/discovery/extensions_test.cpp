#include "discovery/extensions.hpp"

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

class ExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-extensions-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    env_.set("TARVIK_CONFIG_HOME", user().string()).set("HOME", (root() / "home").string());
  }
  fs::path root() const { return dir_->path(); }
  fs::path user() const { return root() / "user"; }
  fs::path workspace() const { return root() / "ws"; }
  fs::path project_ext() const { return workspace() / ".tarvik" / "extensions"; }
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }

  EnvScope env_;
  std::optional<support::TempDir> dir_;
};

TEST_F(ExtensionsTest, ProjectFirstAndTheFirstOfANameWins) {
  write(project_ext() / "b-dir" / "tarvik-extension.json", R"({"name":"brand","contextFiles":["p.md"]})");
  write(project_ext() / "a-dir" / "tarvik-extension.json", R"({"name":"alpha","version":"1"})");
  write(user() / "extensions" / "x" / "tarvik-extension.json", R"({"name":"brand","contextFiles":["u.md"]})");
  write(user() / "extensions" / "y" / "tarvik-extension.json", R"({"name":"user-only","contextFiles":[]})");

  const auto loaded = load_extensions_verbose(workspace());
  EXPECT_TRUE(loaded.warnings.empty());
  ASSERT_EQ(loaded.extensions.size(), 3u);
  EXPECT_EQ(loaded.extensions[0].directory, project_ext() / "a-dir");
  EXPECT_EQ(loaded.extensions[0].manifest.name, "alpha");
  EXPECT_TRUE(loaded.extensions[0].manifest.context_files.empty());
  EXPECT_EQ(loaded.extensions[1].directory, project_ext() / "b-dir");
  EXPECT_EQ(loaded.extensions[1].manifest.context_files, std::vector<std::string>{"p.md"});
  EXPECT_EQ(loaded.extensions[2].manifest.name, "user-only");
}

TEST_F(ExtensionsTest, BadManifestsAreSkippedAndANamelessOneWarns) {
  const struct {
    const char* dir;
    const char* manifest;
  } cases[] = {
      {"not-json", "{"},
      {"not-object", "[]"},
      {"name-not-text", R"({"name":7})"},
      {"files-not-list", R"({"name":"f","contextFiles":"a.md"})"},
      {"file-not-text", R"({"name":"g","contextFiles":[1]})"},
      {"no-name", R"({"contextFiles":["a.md"]})"},
      {"empty-name", R"({"name":""})"},
  };
  for (const auto& c : cases) write(project_ext() / c.dir / "tarvik-extension.json", c.manifest);
  fs::create_directories(project_ext() / "no-manifest");
  write(project_ext() / "stray-file.json", "{}");

  const auto loaded = load_extensions_verbose(workspace());
  EXPECT_TRUE(loaded.extensions.empty());
  EXPECT_EQ(loaded.warnings,
            (std::vector<std::string>{
                "extension at `" + (project_ext() / "empty-name").string() + "` has no name; skipping",
                "extension at `" + (project_ext() / "no-name").string() + "` has no name; skipping"}));
}

TEST_F(ExtensionsTest, NothingInstalled) {
  const auto loaded = load_extensions_verbose(workspace());
  EXPECT_TRUE(loaded.warnings.empty());
  EXPECT_TRUE(loaded.extensions.empty());
}

TEST(ResolvePath, AbsoluteStandsRelativeJoins) {
  EXPECT_EQ(resolve_path("/ext/brand", "/etc/voice.md"), fs::path("/etc/voice.md"));
  EXPECT_EQ(resolve_path("/ext/brand", "docs/voice.md"), fs::path("/ext/brand/docs/voice.md"));
  EXPECT_EQ(resolve_path("/ext/brand", "../shared.md"), fs::path("/ext/brand/../shared.md"));
}

}  // namespace
}  // namespace runtime
